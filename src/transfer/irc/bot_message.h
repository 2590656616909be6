// Which lines come from the selected bot to us: the bot's direct messages and its DCC offers.
// Pure functions, thread-safe.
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

}  // namespace pellomira::transfer
