// A token-bucket reader that holds at most one second of budget.
#pragma once

#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "transfer/http/io.h"

namespace pellomira::transfer {

// Limits reads from `r` to `bytesPerSec` on average. The allowance starts full (one second of
// budget), refills continuously, never exceeds one second of budget, and no single read asks
// the underlying reader for more than the current allowance. Waits end early, with the
// context's error, when `ctx` ends. Not thread-safe.
class RateLimitedReader : public Reader {
 public:
  // `r` may be null for push-style use through Reserve/Consume. bytesPerSec must be positive.
  RateLimitedReader(Reader* r, int64_t bytesPerSec, Context ctx = Context::Background(),
                    Clock* clock = &SystemClock());

  // Reads once from `r`, at most the current allowance (at least one byte). Returns what the
  // underlying read returned, or {0, ctx.Err()} when the context ended while waiting.
  IOResult Read(std::span<char> buf) override;

  // Push-style halves of Read: Reserve waits until min(max, quantum) bytes (at least one) may
  // pass and returns how many may pass now (never more than max or the allowance; 0 when max is
  // 0), or ctx.Err(); Consume then charges the bytes actually passed on. A quantum above one
  // byte keeps a writer that always has data from spinning on a trickle of budget.
  IOResult Reserve(size_t max, size_t quantum = 1);
  void Consume(size_t n);

 private:
  Reader* r_;
  int64_t bytes_per_sec_;
  double allowance_;
  Clock::time_point last_;
  Context ctx_;
  Clock* clock_;
};

}  // namespace pellomira::transfer
