/*
 * Pins the jitter factor to check the exact delays, their cap and the reset, then bounds the
 * default random jitter.
 */
#include "worker/backoff.h"

#include <gtest/gtest.h>

namespace pellomira::worker {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, DoublesToMaxAndResets) {
  Backoff b(500ms, 30s, [] { return 1.0; });
  // 16 s doubled would be 32 s, so the cap makes it 30 s.
  std::vector<Duration> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (Duration d : want) EXPECT_EQ(b.Next(), d);
  b.Reset();
  EXPECT_EQ(b.Next(), 500ms);
}

TEST(BackoffTest, JitterDoesNotAccumulate) {
  Backoff b(1s, 30s, [] { return 0.8; });
  EXPECT_EQ(b.Next(), 800ms);
  // Storing the jittered 800 ms instead would give 1280 ms here.
  EXPECT_EQ(b.Next(), 1600ms);  // 2 s stored, jittered on return only
  Backoff random(1s, 30s);
  for (int i = 0; i < 100; ++i) {
    random.Reset();
    Duration d = random.Next();
    EXPECT_GE(d, 800ms);
    EXPECT_LT(d, 1200ms);
  }
}

}  // namespace
}  // namespace pellomira::worker
