/*
 * Decides which file names count as archives and which entry names may be created, and builds keys
 * for comparing names without regard to case. ValidName refuses a bad name instead of repairing
 * it, removing only leading "./" and one trailing "/". FoldKey decodes UTF-8, lowers each
 * character and encodes it again, falling back to plain bytes where decoding fails.
 */
#include "archive/names.h"

#include <locale.h>
#include <wctype.h>

#include "archive/errors.h"
#include "archive/volume.h"
#include "base/files.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// Only the part before the first dot counts, so "nul.tar.gz" is reserved, while "COM0" and "COM10"
// are not.
bool reservedDeviceName(std::string_view component) {
  std::string stem = ToUpper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (StartsWith(stem, "COM") || StartsWith(stem, "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool unsafeComponent(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > 220) return true;
  if (c.back() == '.' || c.back() == ' ' || c.find(':') != std::string_view::npos) return true;
  return reservedDeviceName(c);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by sequence length and rejects overlong forms: the bytes C0 AF would decode to
  // 2F, a slash, which is below the minimum of 0x80. Surrogates are refused too.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  out = r;
  return len;
}

// Expects a valid code point; U+00E9, for example, becomes the bytes C3 A9.
void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Created once on first use and then kept; null when the system lacks the locale, in which case
// FoldKey lowers ASCII letters only.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool Supported(std::string_view path) {
  std::string base = BaseName(path);
  if (VolumeLeader(base)) return true;
  // Tested before the extensions, so that a later part ending in .rar is not taken as an archive
  // of its own.
  if (LaterVolume(base)) return false;
  std::string lower = ToLower(base);
  for (std::string_view ext : {".zip", ".tar", ".tar.gz", ".tgz", ".rar", ".7z"}) {
    if (EndsWith(lower, ext)) return true;
  }
  return false;
}

Result<std::string> ValidName(std::string_view name) {
  // A zero byte would cut the path short once it is passed on as a C string, so the path created
  // would differ from the one checked.
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name[0] == '/') {
    return kErrUnsafePath;
  }
  while (StartsWith(name, "./")) name.remove_prefix(2);
  if (EndsWith(name, "/")) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::string();
  if (name.size() > 4096) return kErrUnsafePath;
  for (const std::string& c : Split(name, "/")) {
    if (unsafeComponent(c)) return kErrUnsafePath;
  }
  if (CleanPath(name) != name) return kErrUnsafePath;
  return std::string(name);
}

std::string FoldKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < name.size();) {
    char32_t r = 0;
    size_t len = decodeRune(name, i, r);
    if (len == 0) {  // not UTF-8: the byte stands for itself
      out += name[i++];
      continue;
    }
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else {
      encodeRune(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r, out);
    }
    i += len;
  }
  return out;
}

}  // namespace pellomira::archive
