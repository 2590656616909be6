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

bool IsFromServerBotOrNickServ(std::string_view line, std::string_view bot, std::string_view nick) {
  line = TrimView(line);
  if (!line.starts_with(':')) return true;  // PING, ERROR, NOTICE AUTH: the server's own
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view prefix = line.substr(1, sp - 1);
  // Servers relay every user's message with the full nick!user@host mask; a bare prefix is
  // the server's own (a server name, or our nick in the server's notes on our own modes).
  if (prefix.find_first_of("!@") == std::string_view::npos) return !prefix.empty();
  std::string sender = IRCPrefixNick(prefix);
  if (sender.empty()) return false;
  if (sender == "nickserv") return true;
  if (!TrimView(nick).empty() && EqualFold(sender, TrimView(nick))) return true;
  return !TrimView(bot).empty() && SelectedBotDirectMessage(line, bot, nick).has_value();
}

}  // namespace pellomira::transfer
