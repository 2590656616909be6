// Randomness: a cryptographically secure source and a clock-seeded pseudo-random source.
#pragma once

#include <cstdint>
#include <string>

namespace pellomira {

// `n` bytes from the operating system's secure source (aborts only if the source is broken).
std::string RandomBytes(size_t n);
// Lower-case hexadecimal of `n` secure random bytes.
std::string RandomHex(size_t n);
// A pseudo-random integer in [0, n) from a clock-seeded generator (thread-safe). n > 0.
int64_t PseudoRandomInt(int64_t n);

}  // namespace pellomira
