/*
 * Reads and writes single IRC lines under a deadline, and logs the ones worth seeing. Both write
 * functions end in WriteIRCLine, which checks the text and adds the line ending.
 * ReadIRCLineWithDeadline does the waiting, and ReadIRCLineForPhase wraps it to turn its errors
 * into ones that name the phase of the session.
 */
#include "transfer/irc/reader.h"

#include <cstdlib>

#include "base/strings.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {

Error WriteIRCLine(IRCConn& conn, std::string_view line, SteadyClock::time_point deadline) {
  // A line break inside the text would start a second command, so the whole line is refused and
  // nothing is written.
  if (HasLineBreak(line)) return Error::New("irc_line_invalid: line contains CR, LF or NUL");
  std::string data(line);
  data += "\r\n";
  return conn.Write(data, deadline);
}

Error WriteIRCPrivmsg(IRCConn& conn, std::string_view target, std::string_view text) {
  return WriteIRCLine(conn, fmt::format("PRIVMSG {} :{}", target, text));
}

pellomira::Result<std::string> ReadIRCLineWithDeadline(const Context& ctx, IRCConn& conn,
                                                       SteadyClock::time_point deadline,
                                                       Duration slice) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    SteadyClock::time_point now = SteadyClock::now();
    if (deadline <= now) return kErrNickServHandshakeTimeout;
    // Short reads let ctx be checked in between: with 12 s left and a slice of 5 s, the reads last
    // up to 5, 5 and 2 s.
    SteadyClock::time_point until = deadline - now > slice ? now + slice : deadline;
    auto line = conn.ReadLine(until);
    if (line.ok()) return Trim(*line);
    // Only the slice has run out; the top of the loop decides whether the deadline has too.
    if (Is(line.error(), kErrIOTimeout)) continue;
    // With ctx done, a closed connection is reported as the cancellation and not as a network
    // error.
    if (Is(line.error(), kErrNetClosed) && ctx.Done()) return ctx.Err();
    return line.error();
  }
}

pellomira::Result<std::string> ReadIRCLineForPhase(const Context& ctx, IRCConn& conn,
                                                   SteadyClock::time_point deadline,
                                                   std::string_view phase,
                                                   std::string* last_message, Duration slice) {
  auto line = ReadIRCLineWithDeadline(ctx, conn, deadline, slice);
  if (line.ok()) {
    // Blank lines are skipped, so the error below quotes a line that says something.
    if (last_message != nullptr && !line->empty()) *last_message = *line;
    return line;
  }
  const Error& err = line.error();
  if (Is(err, kErrEOF) || Is(err, kErrNetClosed)) {
    std::string last = last_message != nullptr ? Trim(*last_message) : "";
    if (!last.empty()) {
      return Wrapf(err, "irc_connection_closed_during_{1}: last_message={2}: {0}", phase,
                   Quote(last));
    }
    return Wrapf(err, "irc_connection_closed_during_{1}: {0}", phase);
  }
  // The shared reader reports each passed deadline as a NickServ timeout; in this phase it means
  // that no offer came. RequestAndReceiveXDCC relies on this error to go round its loop again.
  if (phase == kPhaseWaitingForOffer && Contains(err.message(), "nickserv_handshake_timeout")) {
    return kErrIRCDCCOfferTimeout;
  }
  return Wrapf(err, "irc_{1}_failed: {0}", phase);
}

bool IRCDebugEnabled() {
  const char* value = std::getenv("PELLOMIRA_IRC_DEBUG");
  if (value == nullptr) return false;
  std::string v = ToLower(Trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "debug";
}

void LogRelevantIRCLine(std::string_view phase, std::string_view line, std::string_view bot) {
  IRCLine parsed = ParseIRCLine(line);
  std::string sender = IRCPrefixNick(parsed.Prefix);
  const std::string& cmd = parsed.Command;
  if (cmd == "NOTICE") {
    IRCDebugf("IRC NOTICE during {} from {}: {}", phase, sender, parsed.Trailing);
  } else if (cmd == "PRIVMSG") {
    // Messages from other senders are left out, which keeps channel talk out of the log.
    if (sender == ToLower(Trim(bot))) {
      IRCDebugf("IRC PRIVMSG during {} from {}: {}", phase, sender, parsed.Trailing);
    }
  } else if (cmd == "ERROR") {
    Logf("IRC ERROR during {}: {}", phase, parsed.Trailing);
  } else if (cmd.size() == 3 && cmd[0] >= '0' && cmd[0] <= '9') {
    IRCDebugf("IRC numeric during {}: {}", phase, Trim(line));
  }
}

}  // namespace pellomira::transfer
