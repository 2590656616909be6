// Lease-error backoff: doubling delays with jitter.
#pragma once

#include <functional>

#include "base/timefmt.h"

namespace pellomira::worker {

// Not thread-safe; owned by the worker loop.
class Backoff {
 public:
  // `jitter` returns a factor in [0.8, 1.2); null uses the clock-seeded pseudo-random source.
  Backoff(Duration base, Duration max, std::function<double()> jitter = nullptr);

  // base on the first call, then double the previous delay up to max; returned jittered, while
  // the stored delay stays unjittered.
  Duration Next();
  void Reset() { current_ = Duration(0); }

 private:
  Duration base_;
  Duration max_;
  Duration current_{0};
  std::function<double()> jitter_;
};

}  // namespace pellomira::worker
