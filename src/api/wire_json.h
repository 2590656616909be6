// The wire's dialect of the shared field reader: the zero-time convention and the wire's
// wording of object and time errors.
#pragma once

#include <string>
#include <string_view>

#include "api/types.h"
#include "base/json_fields.h"

namespace pellomira::api::wire {

// Text of a wire time; the zero time is "0001-01-01T00:00:00Z".
std::string TimeText(const Time& t);
// Parses a wire time; "0001-01-01T00:00:00Z" gives the zero time.
Result<Time> ParseTime(std::string_view text);

// Wire records: null reads as an empty object, the zero time as no time.
extern const JsonDialect kWireJson;

}  // namespace pellomira::api::wire
