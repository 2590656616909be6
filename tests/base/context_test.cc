/*
 * Exercises cancellation, deadlines and callbacks on a tree of contexts. Ending a parent ends its
 * children with the same reason, and that end runs registered callbacks and wakes waiters. The
 * object returned by OnDone controls how long a callback stays registered, so the tests keep it in
 * a variable for as long as the callback should count.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellomira {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The child hangs below a value context, so the cancel has to pass through that layer too.
  auto [child, child_cancel] = WithCancel(WithValue(parent, "k", 5));
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_TRUE(child.Err().ok());
  cancel();
  // A repeated cancel has no effect: the count below stays at 1.
  cancel();
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(std::any_cast<int>(child.Value("k")), 5);
  EXPECT_FALSE(child.Value("missing").has_value());
}

TEST(ContextTest, DeadlineExpiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  // True means the context ended during the wait; the 50 ms deadline comes well before the 10 s
  // limit.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // A child of an expired context reports the parent's reason.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the cancel function, and jthread joins when the test leaves
  // its scope.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(Is(SleepFor(ctx, 60s), kErrCanceled));
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
}

TEST(ContextTest, ReleasedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration dies at the closing brace, which removes the callback before the cancel.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pellomira
