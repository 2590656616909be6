/*
 * Checks the percentage HeartbeatPercent derives from bytes done, expected size and the last
 * value.
 */
#include "worker/heartbeat_percent.h"

#include <gtest/gtest.h>

#include <limits>

namespace pellomira::worker {
namespace {

// Without a positive size, received bytes raise the last value by one, up to 95: 94 becomes 95,
// and 95 stays. No bytes leave it unchanged.
TEST(HeartbeatPercentTest, KnownAndUnknownSizes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t done;
    int64_t expected;
    int last;
    int want;
  } cases[] = {
      {0, 1000, 0, 0},      {999, 1000, 0, 99}, {1000, 1000, 99, 100},
      {500, 1000, 70, 70},   // never goes back
      {2000, 1000, 0, 100},  // a source larger than announced
      {kMax, 1, 0, 100},     // far beyond the int range
      {-5, 1000, 0, 0},     {0, 0, 7, 7},       {10, 0, 7, 8},
      {10, -1, 94, 95},     {10, 0, 95, 95},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeartbeatPercent(c.done, c.expected, c.last), c.want)
        << c.done << "/" << c.expected << " after " << c.last;
  }
}

}  // namespace
}  // namespace pellomira::worker
