/*
 * Converts wire times between text and optional time points, with one fixed text reserved for the
 * zero time, and hands that parser to the shared field reader through a dialect.
 */
#include "api/wire_json.h"

#include "base/strings.h"

namespace pellomira::api::wire {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Result<std::optional<SysTime>> parseFieldTime(std::string_view text, std::string_view,
                                              std::string_view) {
  return ParseTime(text);
}

}  // namespace

const JsonDialect kWireJson{.null_is_object = true, .parse_time = parseFieldTime};

std::string TimeText(const Time& t) { return t ? FormatRFC3339UTC(*t) : std::string(kZeroTime); }

Result<Time> ParseTime(std::string_view text) {
  // Checked first, so this text yields nullopt and not a parsed year-1 instant.
  if (text == kZeroTime) return Time{};
  auto t = ParseRFC3339(text);
  if (!t) return Error::New("parsing time " + Quote(text) + ": not an RFC 3339 time");
  return Time{*t};
}

}  // namespace pellomira::api::wire
