// Rules for the local web interface password.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pellomira::config {

// Checks, first failure wins:
// - 12 to 256 bytes: "WebUI password must be 12 to 256 bytes";
// - valid UTF-8 without leading or trailing white space (Unicode white space):
//   "WebUI password must have valid UTF-8 and no surrounding whitespace";
// - no U+0000..U+001F or U+007F..U+009F: "WebUI password cannot contain control characters".
Error ValidateWebUIPassword(std::string_view password);

}  // namespace pellomira::config
