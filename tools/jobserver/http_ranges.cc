/*
 * Decides which bytes of a file a range request gets, and whether its If-Range validator still
 * holds. The functions work purely on their arguments, including the file size and the current
 * time, so they touch neither files nor clock. Header text that cannot be read leads to the whole
 * file, not to an error.
 */
#include "jobserver/http_ranges.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "base/strings.h"

namespace pellomira::jobserver {
namespace {

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars takes no leading space or plus sign but stops quietly at the first non-digit, so
  // the end position must be checked to reject "12a".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

RangeDecision Partial(uint64_t first, uint64_t last) {
  // Both ends are inclusive: 0 to 499 is 500 bytes.
  return {RangeOutcome::kPartial, first, last - first + 1};
}

}  // namespace

RangeDecision EvaluateRange(std::string_view header, uint64_t size) {
  constexpr RangeDecision kWhole{};
  constexpr RangeDecision kUnsatisfiable{RangeOutcome::kUnsatisfiable};
  std::string_view value = TrimView(header);
  if (value.size() < 6 || !EqualFold(value.substr(0, 6), "bytes=")) return kWhole;
  std::string_view range_set = TrimView(value.substr(6));
  size_t dash = range_set.find('-');
  if (dash == std::string_view::npos || range_set.find(',') != std::string_view::npos)
    return kWhole;
  std::string_view first_text = range_set.substr(0, dash);
  std::string_view last_text = range_set.substr(dash + 1);

  if (first_text.empty()) {
    auto suffix = ParseDigits(last_text);
    if (!suffix) return kWhole;
    // An empty file has no last byte, and size - 1 would wrap around.
    if (*suffix == 0 || size == 0) return kUnsatisfiable;
    // "bytes=-300" of 1000 bytes starts at 700; a suffix longer than the file starts at 0.
    return Partial(size - std::min(*suffix, size), size - 1);
  }
  auto first = ParseDigits(first_text);
  if (!first) return kWhole;
  // Used for an open end such as "bytes=200-". The zero case avoids unsigned wrap-around; the size
  // check below then refuses the range.
  std::optional<uint64_t> last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    last = ParseDigits(last_text);
    if (!last || *last < *first) return kWhole;
  }
  if (*first >= size) return kUnsatisfiable;
  return Partial(*first, std::min(*last, size - 1));
}

bool IfRangeMatches(std::string_view validator, std::string_view etag, SysTime last_modified,
                    SysTime now) {
  validator = TrimView(validator);
  if (StartsWith(validator, "W/")) return false;
  if (StartsWith(validator, "\"")) return validator == etag;
  auto date = ParseHttpDate(validator);
  if (!date) return false;
  // HTTP dates have whole seconds, so a file modified within the last second could change again
  // under the same date.
  bool strong = last_modified + std::chrono::seconds(1) <= now;
  // Rounded down to match what HttpDate prints: a time of 10.7 s equals the date for 10 s.
  return strong && *date == std::chrono::floor<std::chrono::seconds>(last_modified);
}

std::string HttpDate(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<SysTime> ParseHttpDate(std::string_view text) {
  std::string s(TrimView(text));
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace pellomira::jobserver
