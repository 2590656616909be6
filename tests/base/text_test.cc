/*
 * Runs tables of inputs through the duration, timestamp and string helpers and compares the exact
 * text or value. Durations and one local timestamp are also parsed back, so formatter and parser
 * must agree on the notation.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timefmt.h"

namespace pellomira {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, GoNotation) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {250ms, "250ms"},   {1500ms, "1.5s"},  {30s, "30s"},
      {2min, "2m0s"},      {90min, "1h30m0s"}, {1500ns, "1.5µs"}, {-2s, "-2s"},
      {3h + 1s, "3h0m1s"}, {999ns, "999ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
  // Rejected in turn: empty text, a number without a unit, an unknown unit, a unit without a
  // number, and a second decimal point.
  for (const char* bad : {"", "5", "1x", "s", "1.5.5s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(RFC3339Test, FormatAndParse) {
  auto t = ParseRFC3339("2026-03-07T17:04:05.500Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction go, so .500 becomes .5; the seconds form drops the fraction
  // altogether.
  EXPECT_EQ(FormatRFC3339UTC(*t), "2026-03-07T17:04:05.5Z");
  EXPECT_EQ(FormatRFC3339UTCSeconds(*t), "2026-03-07T17:04:05Z");
  auto offset = ParseRFC3339("2026-03-07T18:04:05+01:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatRFC3339UTC(*offset), "2026-03-07T17:04:05Z");
  // 30 February has the right shape but is no date. The others lack a time or a zone, write the
  // offset without a colon, or use a blank for the T.
  for (const char* bad : {"", "2026-03-07", "2026-02-30T00:00:00Z", "2026-03-07T17:04:05",
                          "2026-03-07T17:04:05+0100", "2026-03-07 17:04:05Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // Local form carries a numeric offset (or Z) and parses back to the same second.
  std::string local = FormatRFC3339Local(*offset);
  auto back = ParseRFC3339(local);
  ASSERT_TRUE(back) << local;
  EXPECT_EQ(*back, *offset);
}

// Every year RFC 3339 can write parses; instants the nanosecond clock cannot hold become its
// first or last one instead of wrapping around.
TEST(RFC3339Test, TimesBeyondTheClockAreClamped) {
  struct Case {
    const char* text;
    SysTime want;
  } cases[] = {
      {"0000-01-01T00:00:00Z", SysTime::min()},
      {"0001-01-01T00:00:00Z", SysTime::min()},
      {"1677-09-21T00:12:43Z", SysTime::min()},
      {"1700-01-01T00:00:00Z", SysTime(-8520336000s)},
      {"2250-01-01T00:00:00-23:59", SysTime(8836041540s)},
      {"2262-04-12T00:00:00Z", SysTime::max()},
      {"2300-01-01T00:00:00Z", SysTime::max()},
      {"9999-12-31T23:59:59.999999999Z", SysTime::max()},
  };
  // The clock starts at 00:12:43.145224192 on 1677-09-21, so the plain second 00:12:43 is already
  // too early and is clamped. An offset is applied first: midnight at -23:59 is 23:59 UTC on the
  // same day.
  for (const auto& tc : cases) {
    auto t = ParseRFC3339(tc.text);
    ASSERT_TRUE(t) << tc.text;
    EXPECT_EQ(*t, tc.want) << tc.text;
  }
  EXPECT_EQ(FormatRFC3339UTC(SysTime::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339UTC(SysTime::min()), "1677-09-21T00:12:43.145224192Z");
}

TEST(StringsTest, QuoteLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""}, {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"line\r\n\t", "\"line\\r\\n\\t\""},
      {"\x01", "\"\\x01\""},  {"grüße", "\"grüße\""},         {"bad\xff", "\"bad\\xff\""},
  };
  // Valid UTF-8 such as "grüße" passes unchanged, while the lone byte 0xff is not valid UTF-8 and
  // is escaped as \xff.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimSplitFields) {
  EXPECT_EQ(Trim("\t a b \n"), "a b");
  // The bytes c2 a0 are a no-break space, so trimming goes beyond ASCII blanks.
  EXPECT_EQ(Trim("\xc2\xa0x\xc2\xa0"), "x");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Split keeps empty pieces, even for empty input; Fields drops them.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b  "), (std::vector<std::string>{"a", "b"}));
  long long n = 0;
  EXPECT_TRUE(ParseInt64("-12", n));
  EXPECT_EQ(n, -12);
  // The whole text must be the number: neither a leading blank nor a trailing letter is skipped.
  EXPECT_FALSE(ParseInt64(" 1", n));
  EXPECT_FALSE(ParseInt64("1a", n));
}

}  // namespace
}  // namespace pellomira
