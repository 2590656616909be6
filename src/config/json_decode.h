// The configuration files' dialect of the shared field reader: a value of the wrong JSON type
// fails the whole file, as the loader treats such a file as malformed. Error texts never quote
// file content, because the files hold credentials.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace pellomira::config {

// Parses JSON text. Error: "invalid JSON at byte N" (no content quoted).
Result<Json> ParseConfigJSON(std::string_view text);

// Configuration objects: null reads as an empty object; "json: cannot unmarshal array into irc
// of type object" for any other non-object.
extern const JsonDialect kConfigJson;

}  // namespace pellomira::config
