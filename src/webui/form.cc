/*
 * Turns URL-encoded text into decoded key/value pairs and encodes text for use in a query. Parsing
 * cuts the raw text at "&" and then at the first "=", and only then decodes each half, so an
 * escaped separator stays part of its key or value. One bad pair fails the whole text; no partial
 * result comes back.
 */
#include "webui/form.h"

#include <cctype>

#include "base/strings.h"

namespace pellomira::webui {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" needs two hex digits after it, so a trailing "%4" fails just as "%zz" does. The decoded
// bytes are not checked further: "%00" gives a NUL byte.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Errorf("invalid URL escape {}",
                      Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<FormValues> ParseForm(std::string_view text) {
  FormValues out;
  for (const std::string& pair : Split(text, "&")) {
    if (pair.empty()) continue;
    if (pair.find(';') != std::string::npos) {
      return Error::New("invalid semicolon separator in query");
    }
    size_t eq = pair.find('=');
    std::string_view raw(pair);
    // Without "=", eq is npos and the whole pair becomes the key; "a=b=c" gives key "a" and value
    // "b=c".
    auto key = unescape(raw.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = unescape(eq == std::string::npos ? "" : raw.substr(eq + 1));
    if (!value.ok()) return value.error();
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string FormValue(const FormValues& form, std::string_view key) {
  auto it = form.find(std::string(key));
  return it == form.end() ? std::string() : it->second;
}

bool FormHas(const FormValues& form, std::string_view key) {
  return form.find(std::string(key)) != form.end();
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below indexes
  // kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pellomira::webui
