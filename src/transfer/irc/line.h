// The IRC line helpers: a tolerant splitter, the nick of a prefix, the formatting stripper, the
// ban-notice detector and the request line sent to a bot. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "instruction/instruction.h"

namespace pellomira::transfer {

struct IRCLine {
  std::string Prefix;    // without the leading ":"; empty when the line has none
  std::string Command;   // upper-cased
  std::string Trailing;  // text after the first " :" of the parameters, trimmed
};

// Splits a raw line. Middle parameters (such as the target of a PRIVMSG) are not returned.
// A line of only ":word" gives an empty prefix and ":WORD" as its command.
IRCLine ParseIRCLine(std::string_view line);

// The nick of a prefix: the text before the first "!" or "@", trimmed and lower-cased.
std::string IRCPrefixNick(std::string_view prefix);

// Removes the IRC formatting characters 2, 3, 15, 22, 29 and 31 (colour digits stay); invalid
// UTF-8 bytes become U+FFFD.
std::string StripIRCFormatting(std::string_view text);

// A G-line or K-line notice ("g-lined", "g:line", or "banned" with "closing link") as an
// IRCGLineError wrapping kErrIRCGLine, with RetryAfter from a field such as "3days" or
// "(24hours)". Success (empty) for every other line.
Error ParseIRCGLine(std::string_view line);

// The request to the bot: "PRIVMSG <target> :<command>" for irc_command, otherwise
// "PRIVMSG <bot> :XDCC SEND <pack>".
std::string IRCRequestLine(const instruction::IRCInstruction& instruction);

// True when `value` holds CR, LF or NUL, which would end or corrupt an outgoing IRC line.
bool HasLineBreak(std::string_view value);

}  // namespace pellomira::transfer
