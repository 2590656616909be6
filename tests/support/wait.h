// Waiting for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace pellomira::testing {

// Polls `done` every 10 ms until it holds (true) or `limit` passes (false). The limit is
// generous: it only ends a test that would otherwise hang.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace pellomira::testing
