/*
 * Polls a condition against a steady-clock deadline, testing it before the clock, so even a zero
 * limit tries it once.
 */
#include "support/wait.h"

#include <thread>

namespace pellomira::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pellomira::testing
