// The short error code stored with a journal attempt.
#pragma once

#include <string>
#include <string_view>

namespace pellomira::journal {

// Trims `text`, cuts it before the first colon, space, tab, CR or LF and keeps at most 80 bytes.
// The rest is returned when it is made only of ASCII letters, digits, "_" and "-", otherwise
// "error"; an empty text gives "". "download_size_mismatch: received=1" ->
// "download_size_mismatch".
std::string CompactErrorCode(std::string_view text);

}  // namespace pellomira::journal
