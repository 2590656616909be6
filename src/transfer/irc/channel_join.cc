/*
 * Joins channels one at a time, sending JOIN and reading lines until one confirms, refuses or
 * breaks off the join. JoinRequiredChannels() removes blanks and repeats and stops at the first
 * error, so later channels are then not tried. WaitForChannelJoins() handles each line in a fixed
 * order: G-line, PING, confirmation, refusal, ERROR; anything else is read past.
 */
#include "transfer/irc/channel_join.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {
namespace {

// A numeric added here ends the wait with an error.
bool isRefusal(const std::string& cmd) {
  static const std::set<std::string> kRefusals = {"403", "405", "471", "473",
                                                  "474", "475", "477", "486"};
  return kRefusals.count(cmd) > 0;
}

}  // namespace

// The line is lower-cased before the search, so new phrases must be in lower case to match.
bool IsAuthRequiredMessage(std::string_view line) {
  std::string low = ToLower(Trim(line));
  static const char* kPhrases[] = {
      "registered nick",          "must be identified",        "identify with nickserv",
      "only identified users",    "you need to be identified", "you are not identified",
      "this channel requires",    "you must be logged in",     "identify to a registered nick",
      "private message this user"};
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](const char* p) { return Contains(low, p); });
}

Error JoinAuthRequiredError(std::string_view line) {
  return Wrapf(kErrIRCRegisteredNickRequired, "{}: {}", Trim(line));
}

Error WaitForChannelJoins(const Context& ctx, IRCConn& conn, std::string_view nick,
                          std::string_view channel, SteadyClock::time_point deadline,
                          std::string_view bot, Duration slice) {
  IRCDebugf("Joining channel: {}", channel);
  Error err = WriteIRCLine(conn, fmt::format("JOIN {}", channel));
  if (err) return Wrapf(err, "irc_join_send_failed: channel={1}: {0}", channel);
  // Lower-cased once, to be compared with the lower-cased line below.
  const std::string pending = ToLower(channel);
  std::string last;
  for (;;) {
    // The deadline is a fixed point in time, so PINGs and channel chatter do not extend the wait.
    auto line = ReadIRCLineForPhase(ctx, conn, deadline, kPhaseChannelJoin, &last, slice);
    if (!line.ok()) return line.error();
    // Without this check, a user quoting a G-line notice in a channel could end the join.
    if (IsFromServerBotOrNickServ(*line, bot, nick)) {
      if (Error ban = ParseIRCGLine(*line)) return ban;
    }
    if (StartsWith(*line, "PING ")) {
      // Returns what followed "PING " unchanged, as the server expects its own token back.
      Error pong = WriteIRCLine(conn, "PONG " + line->substr(5));
      if (pong) return pong;
      continue;
    }
    LogRelevantIRCLine(kPhaseChannelJoin, *line, bot);
    IRCLine parsed = ParseIRCLine(*line);
    const std::string low = ToLower(*line);
    bool own_join = parsed.Command == "JOIN" && EqualFold(IRCPrefixNick(parsed.Prefix), nick);
    // 366 ends the list of names a server sends after a join, so it confirms one even if our JOIN
    // line was not recognised.
    if (own_join || parsed.Command == "366") {
      if (Contains(low, pending)) {
        IRCDebugf("Joined channel: {}", channel);
        return {};
      }
      continue;
    }
    if (isRefusal(parsed.Command)) {
      // 477 and 486 count as a demand for identification only when the wording agrees; otherwise
      // they are plain rejections.
      if ((parsed.Command == "477" || parsed.Command == "486") && IsAuthRequiredMessage(*line)) {
        Error auth = JoinAuthRequiredError(*line);
        if (Contains(low, pending)) return Wrapf(auth, "{}; channel={}", channel);
        return auth;
      }
      return Errorf("irc_join_rejected: {}", *line);
    }
    if (parsed.Command == "ERROR") return Errorf("irc_error_during_channel_join: {}", *line);
  }
}

Error JoinRequiredChannels(const Context& ctx, IRCConn& conn, std::string_view nick,
                           const std::vector<std::string>& channels, Duration timeout,
                           std::string_view bot, Duration slice) {
  std::set<std::string> handled;
  for (const std::string& raw : channels) {
    std::string channel = Trim(raw);
    // The name is noted before joining: " #A" and "#a" lead to a single "JOIN #A".
    if (channel.empty() || !handled.insert(ToLower(channel)).second) continue;
    // Computed inside the loop, so a slow channel does not use up the time of the next.
    SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
    Error err = WaitForChannelJoins(ctx, conn, nick, channel, deadline, bot, slice);
    if (err) return err;
  }
  return {};
}

}  // namespace pellomira::transfer
