// Time and duration texts in the notations the wire, the files and the log use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellomira {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Go's duration notation: 0s, 250ms, 1.5s, 30s, 2m0s, 1h30m0s.
std::string FormatDuration(Duration d);
// Parses Go's duration notation ("1h30m", "250ms", "1.5s", "-2s"); nullopt when malformed.
std::optional<Duration> ParseDuration(std::string_view s);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros (2026-03-07T17:04:05.5Z).
std::string FormatRFC3339UTC(SysTime t);
// RFC 3339 in UTC with whole seconds (2026-03-07T17:04:05Z).
std::string FormatRFC3339UTCSeconds(SysTime t);
// RFC 3339 in the local zone with whole seconds and a numeric offset, Z for UTC.
std::string FormatRFC3339Local(SysTime t);
// Parses RFC 3339 with an optional fraction and Z or a numeric offset; nullopt when malformed.
// Years 0000 to 9999 are accepted: instants beyond the clock's range (about 1678 to 2262) read
// as SysTime::min() or SysTime::max().
std::optional<SysTime> ParseRFC3339(std::string_view s);

// Local time as used by log lines: 2026/03/07 18:04:05.
std::string FormatLogTime(SysTime t);
// Local time with a layout of strftime conversions.
std::string FormatLocal(SysTime t, const char* strftime_layout);

}  // namespace pellomira
