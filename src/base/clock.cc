/*
 * Implements Clock with the standard system and steady clocks and shares one stateless instance.
 */
#include "base/clock.h"

namespace pellomira {
namespace {

class RealClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  time_point Monotonic() override { return SteadyClock::now(); }
  Error Sleep(const Context& ctx, duration d) override { return SleepFor(ctx, d); }
};

}  // namespace

Clock& SystemClock() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static RealClock clock;
  return clock;
}

}  // namespace pellomira
