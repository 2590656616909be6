/*
 * Runs a byte-rate limiter and a counting writer through their public calls, mostly on a fake
 * clock that records each wait. The limiter sits between the test's oversized buffer and a source
 * that logs request sizes, so the allowance shows in those sizes and the waiting shows in the
 * clock's sleep list. A read spends budget and an empty bucket forces a wait, so the order of
 * reads, clock advances and cancellation decides each expected number.
 */
#include "transfer/http/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "transfer/http/progress.h"

namespace pellomira::transfer {
namespace {

using namespace std::chrono_literals;

// An endless source that records how much each read asked for.
class Source : public Reader {
 public:
  // The size is logged before any clamping, so asked holds the allowance the limiter passed down,
  // including on the read that reports the end.
  IOResult Read(std::span<char> buf) override {
    asked.push_back(buf.size());
    size_t n = std::min(buf.size(), per_read);
    std::memset(buf.data(), 'x', n);
    // A finite source reports the end in a read of its own: with 10 bytes left, a request for 64
    // yields 10 and no error, and the next yields kEOF with no bytes.
    if (remaining >= 0) {
      n = std::min(n, static_cast<size_t>(remaining));
      remaining -= static_cast<int64_t>(n);
      if (n == 0) return {.err = kEOF};
    }
    return {.n = n};
  }
  size_t per_read = SIZE_MAX;
  int64_t remaining = -1;  // -1: endless
  std::vector<size_t> asked;
};

TEST(RateLimitedReaderTest, ReadsStayWithinAllowanceAndAverageHoldsTheRate) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  RateLimitedReader reader(&src, 1000, Context::Background(), &clock);
  std::vector<char> buf(64 * 1024);
  const auto start = clock.Monotonic();
  int64_t total = 0;
  // Nothing in the test advances the clock, so this loop ends only because the reader's own waits
  // move it.
  while (clock.Monotonic() - start < 5s) {
    IOResult r = reader.Read(buf);
    ASSERT_FALSE(r.err);
    total += static_cast<int64_t>(r.n);
  }
  ASSERT_FALSE(src.asked.empty());
  EXPECT_EQ(src.asked.front(), 1000u) << "the bucket starts with one second of budget";
  EXPECT_LE(*std::max_element(src.asked.begin(), src.asked.end()), 1000u);
  double seconds = std::chrono::duration<double>(clock.Monotonic() - start).count();
  // One second of budget up front, then exactly the rate.
  EXPECT_LE(total, static_cast<int64_t>(1000 + 1000 * seconds));
  // After exactly 5 s the two bounds would be 5000 and 6000 bytes.
  EXPECT_GE(total, static_cast<int64_t>(1000 * seconds));
}

TEST(RateLimitedReaderTest, IdleTimeNeverBanksMoreThanOneSecond) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  RateLimitedReader reader(&src, 1000, Context::Background(), &clock);
  std::vector<char> buf(64 * 1024);
  ASSERT_EQ(reader.Read(buf).n, 1000u);
  // Ten idle seconds at 1000 bytes per second would be worth 10000 bytes, yet the next read gets a
  // single second's worth.
  clock.Advance(10s);
  EXPECT_EQ(reader.Read(buf).n, 1000u);
  // Drained again: the next read waits for the refill of a single byte.
  EXPECT_EQ(reader.Read(buf).n, 1u);
  // The two full reads needed no wait. The third waited for one byte, which takes 1/1000 s at this
  // rate.
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(clock.Sleeps()[0], 1ms);
}

TEST(RateLimitedReaderTest, SleepsAtLeastOneMillisecondAtHighRates) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  RateLimitedReader reader(&src, 1'000'000, Context::Background(), &clock);
  std::vector<char> buf(2'000'000);
  ASSERT_EQ(reader.Read(buf).n, 1'000'000u);
  // One byte accrues in 1 µs here, but the wait lasts 1 ms. By then 1000 bytes have accrued, and
  // the read takes them all.
  IOResult r = reader.Read(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(clock.Sleeps()[0], 1ms) << "a 1 µs wait is rounded up";
  EXPECT_EQ(r.n, 1000u);
}

TEST(RateLimitedReaderTest, ChargesOnlyWhatTheUnderlyingReadReturned) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  src.per_read = 300;
  RateLimitedReader reader(&src, 1000, Context::Background(), &clock);
  std::vector<char> buf(4096);
  EXPECT_EQ(reader.Read(buf).n, 300u);
  EXPECT_EQ(reader.Read(buf).n, 300u);
  // The first read was offered 1000 and returned 300, leaving 700 for the second. Charging the
  // requested size would have emptied the bucket and forced a sleep.
  EXPECT_EQ(src.asked, (std::vector<size_t>{1000, 700}));
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(RateLimitedReaderTest, PassesEndOfStreamThrough) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  src.remaining = 10;
  RateLimitedReader reader(&src, 1000, Context::Background(), &clock);
  std::vector<char> buf(64);
  // The 64-byte buffer is far below the budget, so the count of 10 comes from the source and not
  // from the limiter.
  EXPECT_EQ(reader.Read(buf).n, 10u);
  IOResult end = reader.Read(buf);
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(Is(end.err, kEOF));
}

TEST(RateLimitedReaderTest, CancellationEndsTheWait) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  Source src;
  auto [ctx, cancel] = WithCancel(Context::Background());
  RateLimitedReader reader(&src, 1000, ctx, &clock);
  std::vector<char> buf(4096);
  ASSERT_EQ(reader.Read(buf).n, 1000u);
  // The bucket is empty at this point, so the next read cannot succeed without a wait.
  cancel();
  IOResult r = reader.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, kErrCanceled));
  EXPECT_EQ(src.asked.size(), 1u) << "nothing is read once the context has ended";
}

TEST(RateLimitedReaderTest, RealClockWaitEndsOnCancel) {
  Source src;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // One byte per second: after the first byte the next wait would last about a second.
  RateLimitedReader reader(&src, 1, ctx);
  std::vector<char> buf(16);
  ASSERT_EQ(reader.Read(buf).n, 1u);
  // The cancel may land before the second read starts or during its wait, and both orders must
  // give kErrCanceled. The thread owns its own copy of the function.
  std::thread canceller([cancel = cancel] { cancel(); });
  IOResult r = reader.Read(buf);
  canceller.join();
  EXPECT_TRUE(Is(r.err, kErrCanceled));
}

// Reserve reports how much may be sent and Consume charges it, so the pair works without a source.
// The wait is for the smallest of the request, the quantum and the rate.
TEST(RateLimitedReaderTest, ReserveWaitsForAQuantumButNeverPastTheAllowance) {
  testing::FakeClock clock(testing::FakeClock::Mode::kAuto);
  RateLimitedReader bucket(nullptr, 10000, Context::Background(), &clock);
  IOResult first = bucket.Reserve(64 * 1024, 100);
  EXPECT_EQ(first.n, 10000u);
  bucket.Consume(first.n);
  // Drained: wait for the whole quantum at once instead of a byte at a time.
  IOResult next = bucket.Reserve(64 * 1024, 100);
  EXPECT_EQ(next.n, 100u);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  // 100 bytes at 10000 bytes per second take 10 ms.
  EXPECT_EQ(clock.Sleeps()[0], 10ms);
  bucket.Consume(next.n);
  // A smaller request needs only itself; a quantum above the rate is capped at the rate.
  EXPECT_EQ(bucket.Reserve(5, 100).n, 5u);
  EXPECT_EQ(clock.Sleeps().size(), 2u);
  // At a rate of 50 the bucket never holds 100 bytes, so waiting for the full quantum would not
  // end.
  RateLimitedReader slow(nullptr, 50, Context::Background(), &clock);
  slow.Consume(50);
  EXPECT_EQ(slow.Reserve(1000, 100).n, 50u);
}

// Each thread has its own writer, but all share one Progress, so a lost update would leave the
// total below 120005. The starting value of 5 shows that writers add to the count and do not reset
// it.
TEST(CountingWriterTest, CountsConcurrentWritesAtomically) {
  auto progress = std::make_shared<Progress>();
  progress->Downloaded = 5;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([progress] {
      CountingWriter w(progress);
      for (int k = 0; k < 10000; ++k) {
        IOResult r = w.Write("abc");
        ASSERT_EQ(r.n, 3u);
        ASSERT_FALSE(r.err);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(progress->Downloaded.load(), 5 + 4 * 10000 * 3);
}

}  // namespace
}  // namespace pellomira::transfer
