#include "base/random.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/strings.h"

namespace pellomira {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no secure randomness: nothing safe can continue
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

int64_t PseudoRandomInt(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
}

}  // namespace pellomira
