/*
 * Writes and reads state-file times, with a fixed text for kZeroTime, which would otherwise print
 * as the clock's earliest date.
 */
#include "base/state_time.h"

namespace pellomira {
std::string FormatStateTime(SysTime t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return FormatRFC3339UTC(t);
}

std::optional<SysTime> ParseStateTime(std::string_view text) { return ParseRFC3339(text); }

}  // namespace pellomira
