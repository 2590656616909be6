/*
 * Binds the shared JSON reader to configuration files: the dialect constant hands it a time
 * parser, and text enters through one wrapper that fixes the parse options.
 */
#include "config/json_decode.h"

namespace pellomira::config {
namespace {

Result<std::optional<SysTime>> parseFieldTime(std::string_view text, std::string_view where,
                                              std::string_view key) {
  auto t = ParseRFC3339(text);
  // Names only the field; the rejected text came from a file that holds credentials.
  if (!t) return Errorf("parsing time of field {}.{}: not RFC 3339", where, key);
  return std::optional<SysTime>(*t);
}

}  // namespace

const JsonDialect kConfigJson{.null_is_object = true,
                              .not_object = "json: cannot unmarshal {0} into {1} of type object",
                              .int32_name = "int",
                              .parse_time = parseFieldTime};

Result<Json> ParseConfigJSON(std::string_view text) {
  return ParseJson(text, {.hide_content = true});
}

}  // namespace pellomira::config
