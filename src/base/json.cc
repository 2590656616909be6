/*
 * Writes Json values as text with its own writer and wraps the library's parser with a depth limit
 * and UTF-8 repair. Write recurses over a value and appends to one shared string, leaving texts to
 * WriteString and floating-point numbers to WriteFloat. SortKeys and NormalizeAny return rebuilt
 * copies and leave their input alone. The JsonString, JsonInt and JsonBool lookups fall back to an
 * empty or zero value instead of failing.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "base/strings.h"

namespace pellomira {
namespace {

// Thrown by the parser callback to abandon a parse, and caught in ParseJson, so it never reaches
// callers.
struct TooDeep {};

// ASCII written without an escape: bit 0 when <, > and & stay as they are, bit 1 when they
// are escaped.
constexpr std::array<uint8_t, 256> kPlainBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    if (b == '"' || b == '\\') continue;
    // Ordinary characters get both bits (3), while <, > and & get bit 0 alone. Control bytes,
    // quote, backslash and all bytes from 0x80 stay 0, which ends a run in WriteString.
    t[static_cast<size_t>(b)] = static_cast<uint8_t>(b == '<' || b == '>' || b == '&' ? 1 : 3);
  }
  return t;
}();

void WriteString(std::string& out, std::string_view s, bool escape_html) {
  static const char* kHex = "0123456789abcdef";
  // Selects the bit of kPlainBytes to test: 2 when HTML characters are escaped, otherwise 1.
  const uint8_t need = escape_html ? 2 : 1;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes in one append: byte-wise appends made long texts (the status page's
    // log lines) the main cost of writing them.
    size_t run = i;
    while (run < s.size() && (kPlainBytes[static_cast<unsigned char>(s[run])] & need)) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // Multi-byte: validate, keep valid runes, replace invalid bytes with U+FFFD.
    int n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // A length of 0 means the byte cannot start a sequence, as with a stray continuation byte; a
    // sequence cut off by the end of the text is invalid too.
    bool valid = n > 0 && i + static_cast<size_t>(n) <= s.size();
    // The mask strips the length marker from the first byte, and each further byte adds six bits.
    // For E2 80 A8 the value goes from 2 to 0x80 to 0x2028.
    uint32_t r = valid ? (b & (0xFFu >> (n + 1))) : 0;
    for (int k = 1; valid && k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (c & 0x3F);
    }
    // Rejects values written with more bytes than they need, values beyond Unicode's range and
    // surrogate halves. Two-byte sequences need no such length check, since their first byte
    // starts at 0xC2.
    if (valid && ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
                  (r >= 0xD800 && r <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are valid in JSON but were long line ends in JavaScript source, so they
    // are escaped whatever escape_html says.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double abs = std::fabs(f);
  char buf[64];
  std::to_chars_result res;
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    // Go writes e-07 as e-07 → e-7 (no zero padding of the exponent).
    size_t e = text.find('e');
    // The exponent has a sign and at least two digits, so one leading zero at most needs removing:
    // 1e-07 becomes 1e-7, while 1e+21 stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
    out += text;
    return;
  }
  if (abs >= 1e16) {
    // Fixed notation would print every digit of the binary value (12345678901234567168); the
    // shortest round-trip digits padded with zeros (12345678901234567000) are what Go writes.
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    size_t e = text.find('e');
    int exp = std::stoi(text.substr(e + 1));
    std::string digits = text.substr(0, e);
    std::string sign = digits[0] == '-' ? "-" : "";
    if (!sign.empty()) digits.erase(0, 1);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
    // An exponent of 19 means 20 digits before the point, so the 17 digits of
    // 1.2345678901234567e+19 get three zeros. The count cannot go negative: the exponent is at
    // least 16 here, and the shortest form has at most 17 digits.
    out += sign + digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void Write(std::string& out, const Json& v, const JsonStyle& style, int depth) {
  // Starts a new line with two spaces per level, or does nothing in compact style, so the callers
  // below need not tell the styles apart.
  auto newline = [&](int d) {
    if (!style.indent) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<long long>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      break;
    case Json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>(), style.escape_html);
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // Empty containers are written without an inner line break, even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, style, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Members keep the object's own iteration order; a caller who needs sorted keys applies
      // SortKeys first.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, key, style.escape_html);
        out += style.indent ? ": " : ":";
        Write(out, item, style, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Both walks stop at kMaxJsonDepth, which no parsed value exceeds, so a value built deeper in
// code cannot exhaust the stack; what lies below reads as null.
Json sortKeys(const Json& v, int depth) {
  if (depth > kMaxJsonDepth) return Json();
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    // The map orders the keys and holds pointers into v, which avoids copying each subtree before
    // it is rebuilt.
    for (const auto& [k, item] : v.items()) sorted[k] = &item;
    Json out = Json::object();
    for (const auto& [k, item] : sorted) out[k] = sortKeys(*item, depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sortKeys(item, depth + 1));
    return out;
  }
  return v;
}

Json normalizeAny(const Json& v, int depth) {
  if (depth > kMaxJsonDepth) return Json();
  // Every number becomes a double, so 1 and 1.0 end up alike; integers beyond 2^53 may be rounded,
  // as 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, item] : v.items()) sorted[k] = &item;
    Json out = Json::object();
    for (const auto& [k, item] : sorted) out[k] = normalizeAny(*item, depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(normalizeAny(item, depth + 1));
    return out;
  }
  return v;
}

}  // namespace

std::string WriteJson(const Json& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text, JsonParseOptions options) {
  // Declared outside the branch because text may point into it until parsing ends.
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ReplaceInvalidUTF8(text);
    text = repaired;
  }
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container has depth 0, so exactly kMaxJsonDepth nested levels pass. Returning
    // false would just discard the value and parse on, hence the exception.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep();
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const TooDeep&) {
    return Errorf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message can quote the input, so with hide_content just the position is given.
    // It counts bytes in the repaired text if a repair took place.
    if (options.hide_content) return Errorf("invalid JSON at byte {}", e.byte);
    return Error::New(std::string("invalid JSON: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    // Other library errors end up here, such as a number too large for a double (1e999). This
    // handler must follow the one for parse_error, which derives from the same base.
    if (options.hide_content) return Error::New("invalid JSON");
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

Json SortKeys(const Json& v) { return sortKeys(v, 0); }

Json NormalizeAny(const Json& v) { return normalizeAny(v, 0); }

std::string JsonString(const Json& obj, const char* key) {
  // find returns end() for a value that is not an object, so such input also yields the empty
  // text.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

long long JsonInt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // A floating-point member is converted with its fraction cut off: 3.7 gives 3.
  return it->get<long long>();
}

bool JsonBool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // No conversion takes place: the number 1 and the text "true" both read as false.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace pellomira
