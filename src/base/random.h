// Randomness: a cryptographically secure source and a clock-seeded pseudo-random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellomira {

// The secure source could not deliver: nothing that needs secret values can go on.
inline const Error kErrSecureRandom = Error::Sentinel("secure random source failed");

// `n` bytes from the secure source, or kErrSecureRandom when the source fails. Thread-safe.
Result<std::string> RandomBytes(size_t n);
// Lower-case hexadecimal of `n` secure random bytes, or kErrSecureRandom.
Result<std::string> RandomHex(size_t n);
// A pseudo-random integer in [0, n) from a clock-seeded generator (thread-safe). n > 0.
int64_t PseudoRandomInt(int64_t n);

// Fills `n` bytes at `out`; false when no secure bytes can be had.
using SecureRandomSource = bool (*)(unsigned char* out, size_t n);
// Replaces the secure source for the whole process (tests inject a failing one); nullptr
// restores the operating system's source. Returns the previous one. Thread-safe.
SecureRandomSource SetSecureRandomSource(SecureRandomSource source);

}  // namespace pellomira
