/*
 * Splits raw IRC lines into prefix, command and trailing text, cleans message text, recognises ban
 * notices and builds the line that asks a bot for a pack. ParseIRCGLine strips formatting first,
 * then searches a lower-cased copy while its error keeps the original case. The functions share no
 * state, and the parsers return strings of their own, so results outlive the view passed in.
 */
#include "transfer/irc/line.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

bool isFormattingByte(unsigned char c) {
  return c == 2 || c == 3 || c == 15 || c == 22 || c == 29 || c == 31;
}

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
size_t utf8Length(unsigned char c) {
  // C0, C1 and F5 to FF are left out because valid UTF-8 cannot start a sequence with them; 80 to
  // BF are continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// "3days" -> 72h; "24hours" -> 24h; anything else -> 0.
Duration banLength(std::string_view field) {
  size_t digits = 0;
  while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9') ++digits;
  if (digits == 0) return Duration(0);
  std::string_view unit = field.substr(digits);
  long long n = 0;
  if (!ParseInt64(field.substr(0, digits), n) || n <= 0) return Duration(0);
  // Beyond a century the exact length no longer matters, and it must not overflow.
  constexpr long long kMaxHours = 24LL * 366 * 100;
  // The cap is applied before the multiplication: kMaxHours is 878400, so at most 36600 days are
  // turned into hours.
  if (unit == "days" || unit == "day") return std::chrono::hours(std::min(n, kMaxHours / 24) * 24);
  if (unit == "hours" || unit == "hour") return std::chrono::hours(std::min(n, kMaxHours));
  return Duration(0);
}

// Trims both ends and leaves inner characters alone, so "(24hours)," becomes "24hours". The result
// is a view into `s`.
std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

IRCLine ParseIRCLine(std::string_view raw) {
  IRCLine out;
  std::string_view line = TrimView(raw);
  std::string_view rest = line;
  if (StartsWith(line, ":")) {
    size_t space = line.find(' ');
    if (space != std::string_view::npos && space > 0) {
      out.Prefix = std::string(line.substr(1, space - 1));
      rest = TrimView(line.substr(space + 1));
    }
  }
  std::string_view params;
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    out.Command = ToUpper(TrimView(rest));
  } else {
    out.Command = ToUpper(TrimView(rest.substr(0, space)));
    params = TrimView(rest.substr(space + 1));
  }
  size_t colon = params.find(" :");
  if (colon != std::string_view::npos) {
    out.Trailing = Trim(params.substr(colon + 2));
  } else if (StartsWith(params, ":")) {
    // A trailing text that is the first parameter has no space before its colon: "PING :abc"
    // leaves ":abc" in params and gives "abc".
    out.Trailing = Trim(params.substr(1));
  }
  return out;
}

std::string IRCPrefixNick(std::string_view prefix) {
  if (prefix.empty()) return "";
  // Without "!" or "@" the cut is npos and substr keeps the whole prefix, so a server name comes
  // back entire.
  size_t cut = prefix.find_first_of("!@");
  return ToLower(TrimView(prefix.substr(0, cut)));
}

std::string StripIRCFormatting(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!isFormattingByte(c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = utf8Length(c);
    if (n > 0 && i + n <= text.size() && ValidUTF8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // Skipping one byte keeps the text after a broken sequence: E2 followed by "(" gives U+FFFD
      // and then "(".
      ++i;
    }
  }
  return out;
}

Error ParseIRCGLine(std::string_view line) {
  std::string text = Trim(StripIRCFormatting(line));
  std::string low = ToLower(text);
  bool ban = Contains(low, "g-lined") || Contains(low, "g:line") ||
             (Contains(low, "banned") && Contains(low, "closing link"));
  if (!ban) return {};
  IRCGLineError e{text, Duration(0)};
  for (const std::string& field : Fields(low)) {
    // Number and unit must stand in one field: "(3days)" gives 72 h, while "3" and "days" as
    // separate fields both give 0. The first positive length wins.
    Duration d = banLength(trimChars(field, "()[]{}.,;:!?"));
    if (d.count() > 0) {
      e.RetryAfter = d;
      break;
    }
  }
  return NewIRCGLineError(std::move(e));
}

std::string IRCRequestLine(const instruction::IRCInstruction& instruction) {
  if (instruction.DownloadMethod == instruction::kMethodIRCCommand) {
    return "PRIVMSG " + instruction.CommandTarget + " :" + instruction.DownloadCommand;
  }
  return fmt::format("PRIVMSG {} :XDCC SEND {}", instruction.Bot, instruction.Package);
}

bool HasLineBreak(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace pellomira::transfer
