/*
 * Checks the rules for range requests directly, with no server or file involved. One table feeds a
 * Range header and a file size to EvaluateRange and expects a part, the whole file or a refusal.
 * The other gives IfRangeMatches a validator, the file's tag and time, and the current time, which
 * is passed in so that the result does not depend on when the test runs.
 */
#include "jobserver/http_ranges.h"

#include <gtest/gtest.h>

namespace pellomira::jobserver {
namespace {

using std::chrono::seconds;

// A header that is malformed, overflows 64 bits, names another unit or lists several ranges is
// ignored and yields the whole file. A well-formed range with no byte in the file is
// unsatisfiable. For the row past 32 bits, 5000000000 - 4294967296 leaves 705032704 bytes.
TEST(HttpRangesTest, EvaluateRange) {
  constexpr auto kWhole = RangeOutcome::kWhole;
  constexpr auto kPartial = RangeOutcome::kPartial;
  constexpr auto kUnsatisfiable = RangeOutcome::kUnsatisfiable;
  struct Case {
    const char* header;
    uint64_t size;
    RangeOutcome outcome;
    uint64_t first;
    uint64_t length;
  } cases[] = {
      {"bytes=0-0", 10, kPartial, 0, 1},
      {"bytes=2-5", 10, kPartial, 2, 4},
      {"bytes=2-", 10, kPartial, 2, 8},
      {"bytes=5-100", 10, kPartial, 5, 5},
      {"bytes=-3", 10, kPartial, 7, 3},
      {"bytes=-30", 10, kPartial, 0, 10},
      {" Bytes=9-9 ", 10, kPartial, 9, 1},
      {"bytes = 9-9", 10, kWhole, 0, 0},
      {"bytes=4294967296-", 5000000000ULL, kPartial, 4294967296ULL, 705032704ULL},
      {"bytes=10-", 10, kUnsatisfiable, 0, 0},
      {"bytes=10-20", 10, kUnsatisfiable, 0, 0},
      {"bytes=-0", 10, kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, kUnsatisfiable, 0, 0},
      {"bytes=-5", 0, kUnsatisfiable, 0, 0},
      {"", 10, kWhole, 0, 0},
      {"bytes=5-2", 10, kWhole, 0, 0},
      {"bytes=0-1,4-5", 10, kWhole, 0, 0},
      {"bytes=a-", 10, kWhole, 0, 0},
      {"bytes=+1-2", 10, kWhole, 0, 0},
      {"bytes=-", 10, kWhole, 0, 0},
      {"items=0-1", 10, kWhole, 0, 0},
      {"bytes=99999999999999999999-", 10, kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    RangeDecision d = EvaluateRange(c.header, c.size);
    EXPECT_EQ(d.outcome, c.outcome) << c.header;
    // The other outcomes carry no position, so the zeros in their rows are fillers.
    if (c.outcome == kPartial) {
      EXPECT_EQ(d.first, c.first) << c.header;
      EXPECT_EQ(d.length, c.length) << c.header;
    }
  }
}

TEST(HttpRangesTest, IfRangeNeedsAStrongMatch) {
  // The extra 250 ms show that the fraction is dropped, as an HTTP date holds whole seconds.
  SysTime modified = std::chrono::sys_days(std::chrono::year(2026) / 3 / 7) + seconds(3600) +
                     std::chrono::milliseconds(250);
  SysTime later = modified + seconds(10);
  std::string date = HttpDate(modified);
  EXPECT_EQ(date, "Sat, 07 Mar 2026 01:00:00 GMT");
  struct Case {
    std::string validator;
    SysTime now;
    bool match;
  } cases[] = {
      {"\"a-1\"", later, true},
      {" \"a-1\" ", later, true},
      {"\"a-2\"", later, false},
      {"W/\"a-1\"", later, false},
      {date, later, true},
      {HttpDate(modified + seconds(1)), later, false},
      {date, modified + std::chrono::milliseconds(500), false},  // modified within this second
      {"yesterday", later, false},
      {"", later, false},
  };
  for (const auto& c : cases) {
    // A date is trusted only once the second it names is over: at 01:00:00.750 a file changed at
    // 01:00:00.250 could change again under the same date.
    EXPECT_EQ(IfRangeMatches(c.validator, "\"a-1\"", modified, c.now), c.match) << c.validator;
  }
  EXPECT_EQ(ParseHttpDate(date), std::chrono::floor<seconds>(modified));
  // The older date form with a full weekday and a two-digit year is not accepted.
  EXPECT_FALSE(ParseHttpDate("Saturday, 07-Mar-26 01:00:00 GMT"));
}

}  // namespace
}  // namespace pellomira::jobserver
