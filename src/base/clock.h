// The time the program reads and the waits it makes, behind one small interface so that tests
// can drive long timers without waiting for them.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira {

// Implementations are thread-safe.
class Clock {
 public:
  using duration = SteadyClock::duration;
  using time_point = SteadyClock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time, for records, reports and times sent to the server.
  virtual SysTime Now() = 0;
  // Monotonic time, for intervals.
  virtual time_point Monotonic() = 0;
  // Waits `d` of this clock's time unless `ctx` ends first; returns ctx.Err() in that case, else
  // success. A zero or negative `d` does not wait.
  virtual Error Sleep(const Context& ctx, duration d) = 0;
};

// The real clock: system_clock, steady_clock and SleepFor. Lives as long as the process.
Clock& SystemClock();

}  // namespace pellomira
