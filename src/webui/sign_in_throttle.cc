/*
 * Counts wrong passwords per address and turns them into growing lockouts. A caller asks LockedFor
 * before it checks credentials, then reports the outcome through Failed or Succeeded. The records
 * are shared between requests behind one mutex, and loopback addresses never get one.
 */
#include "webui/sign_in_throttle.h"

#include <algorithm>

#include "webui/access.h"

namespace pellomira::webui {

SignInThrottle::SignInThrottle(Clock* clock, Policy policy)
    : clock_(clock != nullptr ? clock : &SystemClock()), policy_(policy) {}

Clock::duration SignInThrottle::LockedFor(std::string_view ip) {
  if (IsLoopbackIP(ip)) return {};
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end()) return {};
  Clock::duration left = it->second.locked_until - clock_->Monotonic();
  return std::max(left, Clock::duration::zero());
}

Clock::duration SignInThrottle::Failed(std::string_view ip) {
  if (IsLoopbackIP(ip)) return {};
  std::lock_guard lock(mu_);
  Clock::time_point now = clock_->Monotonic();
  ForgetOld(now);
  auto it = records_.find(ip);
  if (it == records_.end()) {
    if (records_.size() >= policy_.max_addresses) {
      // Full: the address quiet for longest makes room.
      auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.last_failure < b.second.last_failure;
      });
      records_.erase(oldest);
    }
    it = records_.emplace(std::string(ip), Record{}).first;
  }
  Record& r = it->second;
  r.last_failure = now;
  // A failure during a running lockout refreshes last_failure but is not counted and does not
  // lengthen the lock.
  if (now < r.locked_until) return {};
  // With the default policy failures 1 to 4 return zero, the 5th locks for 60 s, the 6th for 120
  // s, and the 9th would give 960 s but is cut to 900. Capping the doublings at 20 keeps the shift
  // in range.
  if (++r.failures < policy_.free_failures) return {};
  // The lock doubles with every failure past the free ones, up to the maximum.
  int doublings = std::min(r.failures - policy_.free_failures, 20);
  Clock::duration lock_for =
      std::min<Clock::duration>(policy_.first_lock * (1LL << doublings), policy_.max_lock);
  r.locked_until = now + lock_for;
  return lock_for;
}

void SignInThrottle::Succeeded(std::string_view ip) {
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it != records_.end()) records_.erase(it);
}

void SignInThrottle::ForgetOld(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    bool quiet = now - it->second.last_failure >= policy_.forget_after;
    // A quiet record stays while its lockout runs, so a max_lock longer than forget_after still
    // holds.
    it = quiet && now >= it->second.locked_until ? records_.erase(it) : std::next(it);
  }
}

}  // namespace pellomira::webui
