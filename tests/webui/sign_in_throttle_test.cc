/*
 * Drives a sign-in throttle through a fake clock, so locks of up to 15 minutes are checked without
 * waiting. Failed() counts a wrong password and returns the lock it causes, while LockedFor()
 * reads the time left. Each test builds its own clock and throttle, so no counts carry over
 * between tests.
 */
#include "webui/sign_in_throttle.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace pellomira::webui {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(SignInThrottleTest, LocksAnAddressAfterFiveWrongPasswordsAndLongerEachTime) {
  testing::FakeClock clock;
  SignInThrottle t(&clock);
  const std::string lan = "192.168.1.7";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.Failed(lan), Clock::duration::zero()) << i;
    EXPECT_EQ(t.LockedFor(lan), Clock::duration::zero());
  }
  EXPECT_EQ(t.Failed(lan), seconds(60));
  EXPECT_EQ(t.LockedFor(lan), seconds(60));
  EXPECT_EQ(t.LockedFor("192.168.1.8"), Clock::duration::zero()) << "other addresses may try";
  clock.Advance(seconds(59));
  EXPECT_EQ(t.LockedFor(lan), seconds(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(t.LockedFor(lan), Clock::duration::zero());
  // The lock has run out but the count has not: a single further failure locks again, for twice as
  // long.
  EXPECT_EQ(t.Failed(lan), seconds(120));
  clock.Advance(seconds(120));
  EXPECT_EQ(t.Failed(lan), seconds(240));
  for (int i = 0; i < 10; ++i) {
    // Waiting out each lock first makes every failure a new attempt. Doubling from 240 s gives
    // 480, then 960, which is held at 900.
    clock.Advance(t.LockedFor(lan));
    t.Failed(lan);
  }
  EXPECT_EQ(t.LockedFor(lan), minutes(15)) << "capped";

  // A correct password forgets the failures.
  clock.Advance(minutes(15));
  t.Succeeded(lan);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Failed(lan), Clock::duration::zero());
}

TEST(SignInThrottleTest, OldFailuresAreForgotten) {
  testing::FakeClock clock;
  SignInThrottle t(&clock);
  for (int i = 0; i < 4; ++i) t.Failed("10.0.0.2");
  // Without the gap this fifth failure would lock for 60 s.
  clock.Advance(minutes(61));
  EXPECT_EQ(t.Failed("10.0.0.2"), Clock::duration::zero()) << "counted afresh";
}

TEST(SignInThrottleTest, LoopbackIsNeverLockedOut) {
  testing::FakeClock clock;
  SignInThrottle t(&clock);
  for (const char* ip : {"127.0.0.1", "127.3.4.5", "::1"}) {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(t.Failed(ip), Clock::duration::zero()) << ip;
    EXPECT_EQ(t.LockedFor(ip), Clock::duration::zero()) << ip;
  }
}

TEST(SignInThrottleTest, BoundedNumberOfAddresses) {
  testing::FakeClock clock;
  SignInThrottle::Policy p;
  p.max_addresses = 3;
  SignInThrottle t(&clock, p);
  for (int i = 0; i < 5; ++i) t.Failed("10.0.0.1");
  ASSERT_GT(t.LockedFor("10.0.0.1"), Clock::duration::zero());
  clock.Advance(seconds(1));
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) t.Failed(ip);
  EXPECT_EQ(t.LockedFor("10.0.0.1"), Clock::duration::zero()) << "the quietest record made room";
}

}  // namespace
}  // namespace pellomira::webui
