// Time texts of state files: RFC 3339 in UTC, with a representable "zero time".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace pellomira {

// The zero time of the files (written 0001-01-01T00:00:00Z). Times before the clock's range
// read as this value and times after it as SysTime::max(), so hostile files cannot overflow.
inline constexpr SysTime kZeroTime = SysTime::min();

// RFC 3339 in UTC with the fraction trimmed; kZeroTime gives 0001-01-01T00:00:00Z.
std::string FormatStateTime(SysTime t);

// Parses an RFC 3339 text; nullopt when malformed.
std::optional<SysTime> ParseStateTime(std::string_view text);

}  // namespace pellomira
