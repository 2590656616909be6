/*
 * Logs in to NickServ by sending one IDENTIFY message and reading lines until one settles the
 * outcome. Each line passes the PING answer, the sender filter and then the success, prompt and
 * failure tests in that order. A line that settles nothing leads to the next read, which ends with
 * an error at the deadline.
 */
#include "transfer/irc/nickserv_identify.h"

#include "base/log.h"
#include "base/strings.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/nickserv.h"

namespace pellomira::transfer {

Error PerformNickServIdentifyHandshake(const Context& ctx, IRCConn& conn, std::string_view label,
                                       std::string_view password,
                                       SteadyClock::time_point* deadline_to_extend,
                                       Duration timeout, Duration slice, std::string_view nick) {
  Logf("attempting nickserv identify for {}", label);
  Error err = WriteIRCPrivmsg(conn, "NickServ", fmt::format("IDENTIFY {}", password));
  if (err) return err;
  SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  if (deadline_to_extend != nullptr && *deadline_to_extend < deadline) {
    *deadline_to_extend = deadline;
  }
  for (;;) {
    auto line = ReadIRCLineWithDeadline(ctx, conn, deadline, slice);
    if (!line.ok()) return line.error();
    // Answered ahead of the sender filter, so a PING gets its reply whatever its prefix; "PING
    // :abc" becomes "PONG :abc".
    if (StartsWith(*line, "PING ")) {
      Error pong = WriteIRCLine(conn, "PONG " + line->substr(5));
      if (pong) return pong;
      continue;
    }
    if (!IsFromServerBotOrNickServ(*line, {}, nick)) continue;
    std::string text = NickServText(*line);
    if (IsNickServSource(*line)) IRCDebugf("nickserv handshake line from {}: {}", label, text);
    if (IsNickServIdentifySuccess(*line)) {
      Logf("nickserv identify acknowledged for {}", label);
      return {};
    }
    if (text == "+r") {
      Logf("nickserv marked nick as identified for {}", label);
      return {};
    }
    // Tested before failure: a line that matches both keeps the wait going, since a prompt can
    // still arrive after IDENTIFY was sent.
    if (IsNickServPromptToIdentify(*line)) continue;
    if (IsNickServIdentifyFailure(*line)) {
      return Errorf("nickserv identify failed: {}", Trim(*line));
    }
  }
}

}  // namespace pellomira::transfer
