// A clock that moves only when the test moves it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"

namespace pellomira::testing {

// Manual mode: a Sleep blocks until Advance() carries the clock past its end or its context ends;
// AwaitSleepers() lets the test see that the code is parked in a wait before it moves time.
// Auto mode: every Sleep moves the clock by its duration and returns at once, so time passes
// only through the waits of the code under test. Every Sleep's duration is recorded, except that
// of a Sleep on a context that has already ended, which returns the context's error at once.
class FakeClock : public Clock {
 public:
  enum class Mode { kManual, kAuto };
  // Starts at 2026-03-07T12:00:00Z unless given another start.
  explicit FakeClock(Mode mode = Mode::kManual);
  explicit FakeClock(SysTime start, Mode mode = Mode::kManual);

  SysTime Now() override;
  time_point Monotonic() override;
  Error Sleep(const Context& ctx, duration d) override;

  // Moves the clock by `d`; a negative `d` moves it back (tests that write records in the past).
  void Advance(duration d);
  // Moves the clock to the end of the earliest blocked sleep; false, and no move, when none is.
  bool AdvanceToNextWake();
  // Waits (in real time, up to `limit`) until at least `n` sleeps are blocked. A sleep whose end
  // the clock has reached no longer counts, even before its thread has woken, so a test that
  // moved time waits here for the next sleep rather than the one it just ended.
  bool AwaitSleepers(int n, duration limit = std::chrono::seconds(60));
  // The durations of every Sleep so far, in call order.
  std::vector<duration> Sleeps();
  // The clock's time since it was made.
  duration Elapsed();

 private:
  int BlockedLocked() const;

  const Mode mode_;
  const SysTime wall_start_;
  std::mutex mu_;
  std::condition_variable cv_;
  duration elapsed_{};
  std::multiset<duration> parked_ends_;  // of the sleeps still inside Sleep
  std::vector<duration> sleeps_;
};

}  // namespace pellomira::testing
