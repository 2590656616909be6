// The lease loop's waits end with the worker's context.
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

using LoopTest = RunnerTest;

TEST_F(LoopTest, StopEndsTheWaitAfterALeaseError) {
  Force({{"endpoint", "lease"}, {"status", 500}});
  // The test never moves the clock, so an hour's backoff cannot run out and only the cancel can
  // end it.
  StartRun([](RunnerOptions& r) { r.Timing.backoff_base = r.Timing.backoff_max = 1h; });
  ASSERT_TRUE(clock_.AwaitSleepers(1)) << "the worker waits out the backoff";
  EXPECT_EQ(LogCount("lease error: "), 1);
  EXPECT_FALSE(RunEnded(0s));
  cancel_();
  // This limit is real time, unlike the backoff, which runs on the fake clock.
  ASSERT_TRUE(RunEnded(30s)) << "the hour-long backoff must not hold the stop";
  Error err = run_.get();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  EXPECT_EQ(observer_->Count("poll failed"), 1);
}

}  // namespace
}  // namespace pellomira::worker::testing
