// Reading and writing IRC lines: deadlines in 2-second slices that also poll for cancellation,
// errors that name the dialogue phase, and the debug log of relevant lines.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "transfer/irc/conn.h"

namespace pellomira::transfer {

// Every expired deadline of an IRC dialogue, whatever the dialogue.
inline const Error kErrNickServHandshakeTimeout = Error::Sentinel("nickserv_handshake_timeout");

inline constexpr const char* kPhaseHandshake = "handshake";
inline constexpr const char* kPhaseChannelJoin = "channel_join";
inline constexpr const char* kPhaseWaitingForOffer = "waiting_for_offer";

// The longest single blocking read; cancellation is polled between reads.
inline constexpr Duration kIRCReadSlice = std::chrono::seconds(2);

// Writes `line` + "\r\n" at once. A line holding CR, LF or NUL is refused unsent:
// "irc_line_invalid: line contains CR, LF or NUL".
// With a deadline also kErrIOTimeout when the server does not take the line in time.
Error WriteIRCLine(IRCConn& conn, std::string_view line,
                   SteadyClock::time_point deadline = SteadyClock::time_point::max());
// "PRIVMSG <target> :<text>" the same way.
Error WriteIRCPrivmsg(IRCConn& conn, std::string_view target, std::string_view text);

// The next line, trimmed. Errors: ctx.Err() when cancelled (also when the cancellation closed the
// connection under a read), kErrNickServHandshakeTimeout once `deadline` passed, or the read
// error. Partial lines survive the slices.
pellomira::Result<std::string> ReadIRCLineWithDeadline(const Context& ctx, IRCConn& conn,
                                                       SteadyClock::time_point deadline,
                                                       Duration slice = kIRCReadSlice);

// ReadIRCLineWithDeadline, remembering each non-empty line in `last_message` (may be null).
// Errors: "irc_connection_closed_during_<phase>: [last_message=\"...\": ]<err>" at end of
// stream or on a closed connection; kErrIRCDCCOfferTimeout for an expired deadline while
// "waiting_for_offer"; "irc_<phase>_failed: <err>" otherwise. Each wraps its cause.
pellomira::Result<std::string> ReadIRCLineForPhase(const Context& ctx, IRCConn& conn,
                                                   SteadyClock::time_point deadline,
                                                   std::string_view phase,
                                                   std::string* last_message,
                                                   Duration slice = kIRCReadSlice);

// True when PELLOMIRA_IRC_DEBUG (trimmed, lower-cased) is 1, true, yes or debug; read each call.
bool IRCDebugEnabled();

template <typename... Args>
void IRCDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (IRCDebugEnabled()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Debug lines for NOTICEs, the bot's PRIVMSGs and numerics; ERROR lines always.
void LogRelevantIRCLine(std::string_view phase, std::string_view line, std::string_view bot);

}  // namespace pellomira::transfer
