/*
 * Reduces an error text to a short token for compact storage or display: "timeout: no reply"
 * becomes "timeout". A token with characters outside ASCII letters, digits, "_" and "-" becomes
 * "error".
 */
#include "journal/error_code.h"

#include "base/strings.h"

namespace pellomira::journal {

std::string CompactErrorCode(std::string_view text) {
  constexpr size_t kMaxLen = 80;
  std::string_view code = TrimView(text);
  if (code.empty()) return {};
  size_t cut = code.find_first_of(": \t\r\n");
  if (cut != std::string_view::npos) code = code.substr(0, cut);
  // Cutting by bytes may split a UTF-8 character, but such bytes fail the test below anyway.
  if (code.size() > kMaxLen) code = code.substr(0, kMaxLen);
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return "error";
  }
  return std::string(code);
}

}  // namespace pellomira::journal
