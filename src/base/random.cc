/*
 * Hands out random bytes and integers. Secure requests go through one process-wide source pointer,
 * where null stands for OpenSSL's generator, and the pseudo-random integers come from a separate
 * generator under its own lock.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <random>

#include "base/strings.h"

namespace pellomira {
namespace {

bool systemSource(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::atomic<SecureRandomSource> g_source{nullptr};

}  // namespace

SecureRandomSource SetSecureRandomSource(SecureRandomSource source) {
  return g_source.exchange(source);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Loaded once, so the null test and the call see the same source.
  SecureRandomSource source = g_source.load();
  if (source == nullptr) source = systemSource;
  if (n > 0 && !source(reinterpret_cast<unsigned char*>(out.data()), n)) return kErrSecureRandom;
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes.ok()) return bytes.error();
  return HexEncode(*bytes);
}

int64_t PseudoRandomInt(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // Each draw changes the generator's state.
  std::lock_guard lock(mu);
  return static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
}

}  // namespace pellomira
