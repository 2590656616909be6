// JSON text in Go's encoding: compact or two-space indented, keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool indent = false;      // two-space indentation, as MarshalIndent(v, "", "  ")
  bool escape_html = true;  // < > & written as \u003c \u003e \u0026
};

// Writes `v` as Go's encoder does: invalid UTF-8 becomes U+FFFD, U+2028/U+2029 are escaped,
// floats in their shortest form. No trailing line feed.
std::string WriteJson(const Json& v, JsonStyle style = {});

// Deepest nesting of arrays and objects ParseJson accepts; deeper text is refused before it
// can exhaust the stack of any code that walks the value.
inline constexpr int kMaxJsonDepth = 500;

struct JsonParseOptions {
  // Errors give only the byte offset ("invalid JSON at byte N"), never content.
  bool hide_content = false;
};

// Parses JSON text (never throws). Invalid UTF-8 inside strings becomes U+FFFD; nesting deeper
// than kMaxJsonDepth is an error.
Result<Json> ParseJson(std::string_view text, JsonParseOptions options = {});

// A free-form value as written: object keys sorted at every level.
Json SortKeys(const Json& v);
// A free-form value as read: numbers become doubles, object keys sorted at every level.
Json NormalizeAny(const Json& v);

// Typed readers that give the zero value for a missing key or a null.
std::string JsonString(const Json& obj, const char* key);
long long JsonInt(const Json& obj, const char* key);
bool JsonBool(const Json& obj, const char* key);

}  // namespace pellomira
