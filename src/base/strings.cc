/*
 * Trims, splits, joins, folds, escapes and parses text held as bytes, without using a locale. A
 * single UTF-8 decoder serves validation, repair and quoting, so those three agree on which bytes
 * are malformed, and trimming and field splitting share one test for ASCII blanks. Functions that
 * build text return new strings, while TrimView returns a window into the caller's text and must
 * not outlive it.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdint>

namespace pellomira {
namespace {

bool IsSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or -1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Stays 1 on every failure, so callers can step over a single bad byte and resume at the next.
  len = 1;
  if (b < 0x80) return b;
  // Bytes 0x80 to 0xC1 get 0: they are continuation bytes or could only begin an overlong two-byte
  // form.
  int n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) return -1;
  // Keeps the payload bits of the lead byte, to which each continuation byte adds six: for C3 A9,
  // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9.
  int32_t r = b & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return -1;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, below the
  // 0x800 a three-byte form needs.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return -1;
  }
  len = static_cast<size_t>(n);
  return r;
}

// Leading/trailing white space including U+0085 and U+00A0 as Go's unicode.IsSpace.
size_t SpaceAt(std::string_view s, size_t i) {
  if (IsSpaceByte(static_cast<unsigned char>(s[i]))) return 1;
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2) {
    auto c = static_cast<unsigned char>(s[i + 1]);
    if (c == 0x85 || c == 0xA0) return 2;
  }
  return 0;
}

std::string EscapeU4(int32_t r) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\\u";
  // Takes four bits at a time from the top; four digits suffice, as Quote passes nothing above
  // 0xFEFF.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
  return out;
}

}  // namespace

std::string_view TrimView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  // Going backwards, 0x85 or 0xA0 counts only after 0xC2, since the same byte can end another
  // character: à is C3 A0. The length test keeps the two-byte step from passing start.
  while (end > start) {
    if (IsSpaceByte(static_cast<unsigned char>(s[end - 1]))) {
      --end;
    } else if (end - start >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xC2 &&
               (static_cast<unsigned char>(s[end - 1]) == 0x85 ||
                static_cast<unsigned char>(s[end - 1]) == 0xA0)) {
      end -= 2;
    } else {
      break;
    }
  }
  return s.substr(start, end - start);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool ContainsFold(std::string_view s, std::string_view part) {
  return Contains(ToLower(s), ToLower(part));
}
bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match without advancing the search below, so this case gives one
  // piece per byte instead.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
  // The rest after the last separator is kept even when empty, so "a," split at "," gives "a" and
  // "".
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Searching for an empty text would never advance.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    // Resumes after the match and does not rescan what was inserted: replacing "aa" by "a" in
    // "aaa" gives "aa".
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    // Tests for below zero because a NUL byte decodes to the valid rune 0.
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (DecodeRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
      // Each bad byte gets its own replacement: a cut-off E2 82 yields two.
      i += 1;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of an inserted entity is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      // A malformed byte is shown by value, so a stray 0x80 becomes \x80, and decoding resumes at
      // the next byte.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          out += EscapeU4(r);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned first: a negative char would shift to a negative index.
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ParseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  // from_chars accepts a minus sign but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Leftover text such as the x in "12x" fails, though out has then already been set to 12.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace pellomira
