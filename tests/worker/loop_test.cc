// The lease loop's waits end with the worker's context.
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

class LoopTest : public RunnerTest {
 protected:
  pellomira::testing::FakeClock worker_clock_;
};

TEST_F(LoopTest, StopEndsTheWaitAfterALeaseError) {
  Force({{"endpoint", "lease"}, {"status", 500}});
  StartRun([this](RunnerOptions& r) {
    r.Time = &worker_clock_;
    r.Timing.backoff_base = r.Timing.backoff_max = 1h;
  });
  ASSERT_TRUE(worker_clock_.AwaitSleepers(1)) << "the worker waits out the backoff";
  EXPECT_EQ(LogCount("lease error: "), 1);
  EXPECT_FALSE(RunEnded(0s));
  cancel_();
  ASSERT_TRUE(RunEnded(30s)) << "the hour-long backoff must not hold the stop";
  Error err = run_.get();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  EXPECT_EQ(observer_->Count("poll failed"), 1);
}

}  // namespace
}  // namespace pellomira::worker::testing
