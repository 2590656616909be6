#include "transfer/irc/bot_message.h"

#include <vector>

#include "base/strings.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {
namespace {

// The line split at single spaces into at most four parts, when it is from `bot` to `nick`.
std::optional<std::vector<std::string_view>> fromBotToNick(std::string_view line,
                                                           std::string_view bot,
                                                           std::string_view nick) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  parts.push_back(line);
  if (parts.size() != 4 || !parts[0].starts_with(':')) return std::nullopt;
  if (!EqualFold(IRCPrefixNick(parts[0].substr(1)), TrimView(bot))) return std::nullopt;
  if (!EqualFold(parts[2], TrimView(nick))) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::string> SelectedBotDirectMessage(std::string_view line, std::string_view bot,
                                                    std::string_view nick) {
  auto parts = fromBotToNick(line, bot, nick);
  if (!parts) return std::nullopt;
  if (!EqualFold((*parts)[1], "NOTICE") && !EqualFold((*parts)[1], "PRIVMSG")) {
    return std::nullopt;
  }
  return std::string(TrimView(StripIRCFormatting(ParseIRCLine(line).Trailing)));
}

bool IsSelectedDCCOffer(std::string_view line, std::string_view bot, std::string_view nick) {
  auto parts = fromBotToNick(line, bot, nick);
  return parts && EqualFold((*parts)[1], "PRIVMSG");
}

}  // namespace pellomira::transfer
