// Test file contents that differ from file to file but are the same in every run.
#pragma once

#include <cstddef>
#include <string>

namespace pellomira::testing {

// `size` pseudo-random bytes determined by `seed`.
std::string RandomContent(size_t size, unsigned seed);

}  // namespace pellomira::testing
