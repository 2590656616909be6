/*
 * Keeps simulated time as one elapsed duration from which both the wall and the monotonic clock
 * are derived, so they move together. Blocked sleeps store their end times in a sorted set; one
 * condition variable wakes sleepers when time moves or a context ends, and wakes the test when a
 * sleeper parks.
 */
#include "support/fake_clock.h"

#include <iterator>

namespace pellomira::testing {

FakeClock::FakeClock(Mode mode) : FakeClock(*ParseRFC3339("2026-03-07T12:00:00Z"), mode) {}

FakeClock::FakeClock(SysTime start, Mode mode) : mode_(mode), wall_start_(start) {}

SysTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<SysTime::duration>(elapsed_);
}

SteadyClock::time_point FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return time_point{} + std::chrono::hours(1) + elapsed_;
}

Error FakeClock::Sleep(const Context& ctx, duration d) {
  if (Error err = ctx.Err()) return err;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (mode_ == Mode::kAuto && d > duration::zero()) elapsed_ += d;
  }
  if (mode_ == Mode::kAuto || d <= duration::zero()) return ctx.Err();
  // Registered before the lock is taken: it runs at once when the context has already ended.
  DoneRegistration wake = ctx.OnDone([this] {
    // Taking the lock keeps the notification from falling between a sleeper's check of the context
    // and its wait.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The end is fixed on the elapsed scale: a 10 s sleep begun at 5 s ends at 15 s, however many
  // advances lead there.
  const duration end = elapsed_ + d;
  auto parked = parked_ends_.insert(end);
  cv_.notify_all();
  cv_.wait(lock, [&] { return ctx.Done() || elapsed_ >= end; });
  parked_ends_.erase(parked);
  lock.unlock();
  return ctx.Err();
}

void FakeClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

bool FakeClock::AdvanceToNextWake() {
  std::lock_guard lock(mu_);
  // Skips ends equal to the current time: those sleepers are due but may not have removed their
  // entry yet.
  auto next = parked_ends_.upper_bound(elapsed_);
  if (next == parked_ends_.end()) return false;
  elapsed_ = *next;
  cv_.notify_all();
  return true;
}

int FakeClock::BlockedLocked() const {
  return static_cast<int>(std::distance(parked_ends_.upper_bound(elapsed_), parked_ends_.end()));
}

bool FakeClock::AwaitSleepers(int n, duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return BlockedLocked() >= n; });
}

std::vector<SteadyClock::duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

SteadyClock::duration FakeClock::Elapsed() {
  std::lock_guard lock(mu_);
  return elapsed_;
}

}  // namespace pellomira::testing
