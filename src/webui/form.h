// Form bodies and query texts of the web pages: strict decoding, field look-up, encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::webui {

// Decoded key/value pairs of an application/x-www-form-urlencoded text, in their order.
using FormValues = std::multimap<std::string, std::string>;

// Decodes "a=1&b=%20x+y". Errors: `invalid URL escape "%zz"` for a bad escape, "invalid
// semicolon separator in query" for a ";" in a pair. An empty text gives no values.
Result<FormValues> ParseForm(std::string_view text);

// The first value of `key`, or the empty text.
std::string FormValue(const FormValues& form, std::string_view key);
// Whether `key` was sent at all (a checkbox is present only when ticked).
bool FormHas(const FormValues& form, std::string_view key);

// Query encoding: unreserved bytes stay, a blank becomes "+", the rest "%XX".
std::string QueryEscape(std::string_view s);

}  // namespace pellomira::webui
