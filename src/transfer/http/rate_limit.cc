/*
 * Paces reads with a bucket of byte tokens that refills with time. Read calls Reserve to learn how
 * many bytes may pass, asks the source for no more, then has Consume charge the bytes that
 * arrived. Reserve alone takes nothing from the bucket, so push-style callers must follow it with
 * Consume.
 */
#include "transfer/http/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pellomira::transfer {
RateLimitedReader::RateLimitedReader(Reader* r, int64_t bytesPerSec, Context ctx, Clock* clock)
    : r_(r),
      bytes_per_sec_(bytesPerSec),
      allowance_(static_cast<double>(bytesPerSec)),
      last_(clock->Monotonic()),
      ctx_(std::move(ctx)),
      clock_(clock) {}

IOResult RateLimitedReader::Reserve(size_t max, size_t quantum) {
  const double rate = static_cast<double>(bytes_per_sec_);
  // The bucket never holds more than `rate`, so never wait for more than that.
  const double need =
      std::min(std::max(1.0, static_cast<double>(std::min(max, quantum))), std::max(1.0, rate));
  for (;;) {
    Clock::time_point now = clock_->Monotonic();
    std::chrono::duration<double> elapsed = now - last_;
    // Moving last_ on at each pass credits an interval only once, sleeps included.
    last_ = now;
    allowance_ = std::min(allowance_ + elapsed.count() * rate, rate);
    if (allowance_ >= need) break;
    // At rate 1000 with 200 tokens and a need of 500, the wait is 0.3 s. The 1 ms floor keeps a
    // tiny shortfall from becoming a zero sleep and a busy loop.
    std::chrono::duration<double> wait((need - allowance_) / rate);
    Clock::duration d = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait),
                                                  std::chrono::milliseconds(1));
    if (Error err = clock_->Sleep(ctx_, d)) return {.err = err};
  }
  // The fraction of a token stays in the bucket for later calls.
  double whole = std::floor(allowance_);
  size_t n = whole >= static_cast<double>(max) ? max : static_cast<size_t>(whole);
  return {.n = n};
}

void RateLimitedReader::Consume(size_t n) {
  allowance_ = std::max(0.0, allowance_ - static_cast<double>(n));
}

IOResult RateLimitedReader::Read(std::span<char> buf) {
  IOResult allowed = Reserve(buf.size());
  if (allowed.err) return allowed;
  IOResult got = r_->Read(buf.first(allowed.n));
  Consume(got.n);
  return got;
}

}  // namespace pellomira::transfer
