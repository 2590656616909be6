/*
 * Fills a string from a seeded 64-bit generator, eight bytes per draw.
 */
#include "support/random_content.h"

#include <cstdint>
#include <random>

namespace pellomira::testing {

std::string RandomContent(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    // Low byte first, on any host; size 10 takes two draws and uses two bytes of the second.
    for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

}  // namespace pellomira::testing
