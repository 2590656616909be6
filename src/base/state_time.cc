#include "base/state_time.h"

#include <cctype>

namespace pellomira {
namespace {

// The nanosecond clock covers 1677..2262; stay well inside so offsets cannot overflow.
constexpr int kMinYear = 1700;
constexpr int kMaxYear = 2200;

}  // namespace

std::string FormatStateTime(SysTime t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return FormatRFC3339UTC(t);
}

std::optional<SysTime> ParseStateTime(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  if (year >= kMinYear && year <= kMaxYear) return ParseRFC3339(text);
  // Check the shape with an in-range year, then clamp.
  std::string probe(text);
  probe.replace(0, 4, "2000");
  if (!ParseRFC3339(probe)) return std::nullopt;
  return year < kMinYear ? kZeroTime : SysTime::max();
}

}  // namespace pellomira
