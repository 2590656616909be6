/*
 * Validates a password by byte length first, then decodes it into code points and tests those for
 * surrounding white space and control characters. Working on code points lets multi-byte spaces
 * such as U+3000 be recognised.
 */
#include "config/webui_password.h"

#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace pellomira::config {
namespace {

// Decodes the rune starting at s[i] of a valid UTF-8 text and advances i past it.
uint32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and the mask drops its length bits: for C3 A9, n is 2 and the
  // mask 0x1F, so the result is (3 << 6) | 0x29 = 0xE9.
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t r = n == 1 ? b : (b & (0xFFu >> (n + 1)));
  for (int k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += static_cast<size_t>(n);
  return r;
}

// Unicode White_Space, as Go's strings.TrimSpace trims.
bool IsSpaceRune(uint32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

}  // namespace

Error ValidateWebUIPassword(std::string_view password) {
  if (password.size() < 12 || password.size() > 256) {
    return Error::New("WebUI password must be 12 to 256 bytes");
  }
  std::vector<uint32_t> runes;
  // Invalid text leaves runes empty, which the next test reports; NextRune does no bounds checks
  // and relies on this guard.
  if (ValidUTF8(password)) {
    for (size_t i = 0; i < password.size();) runes.push_back(NextRune(password, i));
  }
  if (runes.empty() || IsSpaceRune(runes.front()) || IsSpaceRune(runes.back())) {
    return Error::New("WebUI password must have valid UTF-8 and no surrounding whitespace");
  }
  for (uint32_t r : runes) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      return Error::New("WebUI password cannot contain control characters");
    }
  }
  return {};
}

}  // namespace pellomira::config
