/*
 * Produces growing retry delays: Next doubles a stored delay up to a limit and applies jitter to
 * the returned value alone, so random factors do not build up.
 */
#include "worker/backoff.h"

#include <algorithm>

#include "base/random.h"

namespace pellomira::worker {

Backoff::Backoff(Duration base, Duration max, std::function<double()> jitter)
    : base_(base.count() > 0 ? base : std::chrono::milliseconds(500)),
      max_(max.count() > 0 ? max : std::chrono::seconds(30)),
      jitter_(std::move(jitter)) {
  if (!jitter_) {
    jitter_ = [] { return 0.8 + 0.4 * static_cast<double>(PseudoRandomInt(1000000)) / 1e6; };
  }
}

Duration Backoff::Next() {
  // With 500 ms and 30 s the stored delay runs 0.5, 1, 2, 4, 8, 16, 30 s. Jitter comes after the
  // limit, so a returned delay can reach almost 36 s.
  current_ = current_.count() == 0 ? base_ : std::min(current_ * 2, max_);
  return std::chrono::duration_cast<Duration>(current_ * jitter_());
}

}  // namespace pellomira::worker
