// Which lines come from the selected bot to us (its direct messages and DCC offers), and which
// lines may speak for the network or the bot at all. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomira::transfer {

// The text of a NOTICE or PRIVMSG from `bot` to `nick` (both ignoring case), formatting stripped
// and trimmed; none for any other line.
std::optional<std::string> SelectedBotDirectMessage(std::string_view line, std::string_view bot,
                                                    std::string_view nick);

// True for a PRIVMSG (never a NOTICE) from `bot` to `nick`, ignoring case: the only lines
// whose DCC offers and DCC ACCEPTs count.
bool IsSelectedDCCOffer(std::string_view line, std::string_view bot, std::string_view nick);

// True when `line` may speak for the network, its services or the bot: a line of the server (no
// prefix, or a bare prefix without "!" and "@": servers relay users' messages with the full
// mask), one from our own `nick` (the server relays our own changes, such as the mode +r), one
// from NickServ, or a NOTICE or PRIVMSG from `bot` to `nick`; names ignoring case. Channel chatter
// and other users' messages are not: ban, identification and wait phrases in them count for
// nothing.
bool IsFromServerBotOrNickServ(std::string_view line, std::string_view bot, std::string_view nick);

}  // namespace pellomira::transfer
