/*
 * Sends the download request and reads IRC lines until the bot's DCC offer arrives, a refusal or
 * server error ends the wait, or the deadline passes. IRCOfferWait holds the state and the
 * deadline; the read loop feeds it the bot's messages and moves the deadline itself for
 * channel-time demands. The loop filters by sender first, then tests for bans, identification
 * demands, channel time, refusals, progress and finally the offer, and a line handled by one step
 * does not reach the later ones. An accepted offer goes through the name, address and reverse-DCC
 * checks before the receive starts.
 */
#include "transfer/irc/offer_wait.h"

#include <re2/re2.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/bot_refusal.h"
#include "transfer/irc/channel_join.h"
#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/dcc_receive.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/filename_match.h"
#include "transfer/irc/line.h"
#include "transfer/irc/nickserv_identify.h"

namespace pellomira::transfer {
namespace {

using std::chrono::seconds;

constexpr Duration kDefaultChannelWait = seconds(120);
// Places the deadline this far behind the repeated request, so that the bot has time to answer it.
constexpr Duration kChannelWaitMargin = seconds(15);
// Others' lines that look like a ban or a demand are logged this often per wait, not more.
constexpr int kMaxIgnoredLogged = 5;

// Repeats the ban, identification and channel-time tests that the read loop runs on lines from
// accepted senders, so the two must be kept in step. The result only decides whether an ignored
// line is logged.
bool wouldChangeTheWait(const std::string& line) {
  return static_cast<bool>(ParseIRCGLine(line)) || IsAuthRequiredMessage(line) ||
         Contains(line, " 477 ") || Contains(line, " 486 ") ||
         Contains(ToLower(line), "must be in the channel for at least");
}

bool isCommandMethod(const XDCCOptions& o) { return o.DownloadMethod == "irc_command"; }

// The same text serves the first request and each repeat. An irc_command request goes to
// CommandTarget, which need not be the bot; the numeric form with package 12 ends in "XDCC SEND
// 12".
std::string requestLine(const XDCCOptions& o) {
  if (isCommandMethod(o)) return "PRIVMSG " + o.CommandTarget + " :" + o.DownloadCommand;
  return fmt::format("PRIVMSG {} :XDCC SEND {}", o.Bot, o.Package);
}

// Clipped at zero first, because a deadline may already have passed when it is logged.
std::string roundedSeconds(Duration d) {
  return FormatDuration(std::chrono::round<seconds>(std::max(d, Duration::zero())));
}

// iroffer, the most common bot, says "All Slots Full, Added you to the main queue in position
// 1", which none of the generic phrases matches.
bool isQueuedPhrase(std::string_view norm) {
  for (std::string_view phrase :
       {"you are queued", "you have been queued", "you are in queue", "your pack is queued",
        "added to queue", "queue position", "all slots are full", "added you to the main queue"}) {
    if (Contains(norm, phrase)) return true;
  }
  return false;
}

// "... in position 2", "queue position 3": the number after "position"; 0 when there is none.
int queuePositionIn(std::string_view norm) {
  // At most six digits, so the number fits an int. "position #12" gives 12, while a seven-digit
  // number fails the closing word boundary and gives 0.
  static const RE2 kPosition(R"(\bposition\s+#?(\d{1,6})\b)");
  int position = 0;
  return RE2::PartialMatch(norm, kPosition, &position) ? position : 0;
}

// A message that names a pack confirms a numeric request only when the number equals Package:
// "Sending you pack #7" does not confirm a request for pack 8. It never confirms an irc_command
// request, which instead needs "sending you" and the exact file name. The name is looked up in the
// original text because `norm` is lower-cased.
bool confirmsRequest(const std::string& text, std::string_view norm, const XDCCOptions& o) {
  static const RE2 kSendingPack(R"((?i)\bsending\s+you\s+pack\s+#(\d+)\b)");
  std::string number;
  if (RE2::PartialMatch(text, kSendingPack, &number)) {
    long long pack = 0;
    return !isCommandMethod(o) && ParseInt64(number, pack) && pack == o.Package;
  }
  return isCommandMethod(o) && Contains(norm, "sending you") && !o.Filename.empty() &&
         Contains(text, o.Filename);
}

// The cancel is a courtesy to the bot; whether it could be written does not change the timeout
// returned.
pellomira::Result<DownloadResult> offerTimeout(XDCCSession& s, const IRCOfferWait& wait) {
  Logf("XDCC offer timeout: bot={} state={} waited={}", s.options->Bot, wait.State(),
       roundedSeconds(SteadyClock::now() - wait.Start()));
  (void)CancelRejectedXDCCOffer(*s.options, *s.conn);
  return kErrIRCDCCOfferTimeout;
}

pellomira::Result<DownloadResult> takeOffer(XDCCSession& s, const DCCOffer& offer) {
  const XDCCOptions& o = *s.options;
  std::string expected = Trim(o.Filename);
  std::string offered = Trim(offer.Filename);
  // For irc_command the untrimmed names must be equal, as NormalizeXDCCOptions leaves that file
  // name untrimmed. Numeric requests go through the matcher, which may accept a name by a looser
  // rule.
  FilenameMatch match =
      isCommandMethod(o) ? FilenameMatch{.Matched = o.Filename == offer.Filename, .Rule = "exact"}
                         : FilenameMatchDetailed(expected, offered);
  if (!match.Matched) {
    return NewXDCCFilenameMismatchError({.Expected = expected, .Offered = offered});
  }
  if (match.Rule != "exact") {
    Logf("XDCC filename accepted via fuzzy match: expected={} offered={} rule={}", Quote(expected),
         Quote(offered), match.Rule);
  }
  if (!o.AllowPrivateDCC) {
    if (Error err = ValidateDCCDestination(&offer)) {
      // A failed cancel is only logged, so the caller still gets the address error that caused the
      // rejection.
      if (Error cancel = CancelRejectedXDCCOffer(o, *s.conn)) {
        Logf("XDCC CANCEL not sent to {}: {}", o.Bot, cancel.message());
      }
      return err;
    }
  }
  if (offer.Reverse() && !o.ReverseDCCEnabled) {
    Logf("reverse dcc offer from {} on {} rejected: reverse dcc is disabled", o.Bot,
         s.address.Host);
    return Error::Wrap(kErrReverseDCCDisabled, "reverse_dcc_disabled: reverse_dcc_disabled");
  }
  if (!s.progress) s.progress = std::make_shared<Progress>();
  s.progress->SetStage(TransferStage::kNone);
  s.progress->Expected.store(offer.Size);
  // A start time already set is kept; only the zero value counts as not started.
  if (s.progress->Start.load() == SysTime{}) s.progress->Start.store(SystemClock().Now());
  s.progress->Resume(0);
  return DCCDownload(s, offer);
}

}  // namespace

// Clears the state along with the deadline, since a new request has not been confirmed or queued
// yet. Extensions are later counted from this start, not from the moment the bot speaks.
void IRCOfferWait::Restart(SteadyClock::time_point now, Duration timeout) {
  start_ = now;
  deadline_ = now + timeout;
  timeout_ = timeout;
  accepted_ = false;
  queued_ = false;
  queue_position_ = 0;
}

std::optional<std::string> IRCOfferWait::Observe(std::string_view line, const XDCCOptions& o,
                                                 std::string_view nick) {
  auto text = SelectedBotDirectMessage(line, o.Bot, nick);
  if (!text) return std::nullopt;
  // Runs of white space become single spaces, so that the phrases match however the bot pads its
  // text.
  std::string norm = ToLower(Join(Fields(*text), " "));
  // Also runs on later messages once queued, so the position follows the bot's updates. A message
  // without a number leaves the last position in place.
  if (queued_ || isQueuedPhrase(norm)) {
    if (int position = queuePositionIn(norm); position > 0) queue_position_ = position;
  }
  // Tested before the confirmation, so a message that says both counts as queued.
  if (!queued_ && isQueuedPhrase(norm)) {
    queued_ = true;
    // Multiplied before dividing: 120 s gives start + 900 s, whereas a factor written as 15 / 2
    // would be cut to 7 and give 840 s.
    ExtendTo(start_ + timeout_ * 15 / 2);
    return State();
  }
  if (!accepted_ && !queued_ && confirmsRequest(*text, norm, o)) {
    accepted_ = true;
    // With a timeout of 120 s this is start + 180 s.
    ExtendTo(start_ + timeout_ * 3 / 2);
    return State();
  }
  return std::nullopt;
}

std::string IRCOfferWait::State() const {
  // Comes first because accepted_ stays set when an accepted request is queued later.
  if (queued_) return "queued";
  return accepted_ ? "accepted" : "unconfirmed";
}

// An irc_command request is no XDCC SEND, so there is nothing for XDCC CANCEL to withdraw.
Error CancelRejectedXDCCOffer(const XDCCOptions& o, IRCConn& conn) {
  if (isCommandMethod(o) || Trim(o.Bot).empty()) return {};
  return WriteIRCLine(conn, fmt::format("PRIVMSG {} :XDCC CANCEL", o.Bot));
}

pellomira::Result<DownloadResult> RequestAndReceiveXDCC(XDCCSession& s,
                                                        const XDCCOfferWaitTimings& timings) {
  const XDCCOptions& o = *s.options;
  IRCConn& conn = *s.conn;
  std::string request = requestLine(o);
  if (Error err = WriteIRCLine(conn, request)) {
    return Wrapf(err, "xdcc_request_send_failed: {}");
  }
  IRCDebugf("IRC download request sent: bot={} method={} target={} package={}", o.Bot,
            o.DownloadMethod, o.CommandTarget, o.Package);
  Duration timeout = o.OfferTimeout > Duration::zero() ? o.OfferTimeout : kDefaultOfferTimeout;
  IRCOfferWait wait(SteadyClock::now(), timeout);
  if (s.progress) s.progress->SetStage(TransferStage::kWaitingForOffer);
  IRCDebugf("XDCC request sent: awaiting DCC offer (timeout={}, state={})", FormatDuration(timeout),
            wait.State());
  // Kept across reads so that the error for a closed connection can quote the last non-empty line.
  std::string last_message;
  // Set while the bot wants us in the channel for a while: the request goes out again then.
  std::optional<SteadyClock::time_point> resend_at;
  int ignored_logged = 0;
  for (;;) {
    SteadyClock::time_point now = SteadyClock::now();
    // Checked ahead of the repeat: when both times have passed, the wait ends and no new request
    // goes out.
    if (now >= wait.Deadline()) return offerTimeout(s, wait);
    if (resend_at && now >= *resend_at) {
      resend_at.reset();
      Logf("XDCC channel time waited: bot={} asking again", o.Bot);
      (void)WriteIRCLine(conn, request);
    }
    SteadyClock::time_point until = wait.Deadline();
    // The read must also end at the repeat time, or a silent connection would delay the repeat
    // until the deadline.
    if (resend_at) until = std::min(until, *resend_at);
    auto line = ReadIRCLineForPhase(s.ctx, conn, until, kPhaseWaitingForOffer, &last_message,
                                    timings.read_slice);
    if (!line.ok()) {
      // The read ends at the re-send time too; the loop's top tells the two apart.
      if (Is(line.error(), kErrIRCDCCOfferTimeout)) continue;
      return line.error();
    }
    LogRelevantIRCLine(kPhaseWaitingForOffer, *line, o.Bot);
    if (line->starts_with("PING ")) {
      (void)WriteIRCLine(conn, "PONG " + line->substr(5));
      continue;
    }
    // Only the server, NickServ and the bot speaking to us can end, fail or stretch the wait.
    if (!IsFromServerBotOrNickServ(*line, o.Bot, s.nick)) {
      if (ignored_logged < kMaxIgnoredLogged && wouldChangeTheWait(*line)) {
        ++ignored_logged;
        Logf("IRC line ignored during waiting_for_offer: not from the server, NickServ or {}: {}",
             o.Bot, *line);
      }
      continue;
    }
    if (Error ban = ParseIRCGLine(*line)) return ban;
    if (IsAuthRequiredMessage(*line) || Contains(*line, " 477 ") || Contains(*line, " 486 ")) {
      // One more identify only makes sense with a password and without SASL; otherwise the
      // server's line is returned as the error at once.
      if (Trim(o.NickServPassword).empty() || o.SASLEnabled) return JoinAuthRequiredError(*line);
      Logf("bot requires identified nick on {}; retrying nickserv identify", s.address.Host);
      if (PerformNickServIdentifyHandshake(s.ctx, conn, s.address.Host, o.NickServPassword, nullptr,
                                           timings.identify_timeout, timings.read_slice, s.nick)) {
        return JoinAuthRequiredError(*line);
      }
      // The request is sent anew, so it gets the full timeout and loses any queued or accepted
      // state. A pending repeat is dropped because it would send the request a second time.
      wait.Restart(SteadyClock::now(), timeout);
      resend_at.reset();
      Logf("retrying xdcc request after successful identification on {}", s.address.Host);
      (void)WriteIRCLine(conn, request);
      continue;
    }
    std::string lower = ToLower(*line);
    if (Contains(lower, "must be in the channel for at least")) {
      Duration demanded = ParseWaitDuration(lower, kDefaultChannelWait);
      Duration stay = timings.channel_wait ? timings.channel_wait(demanded) : demanded;
      stay = std::max(stay, Duration::zero());
      // Taken again because the read may have blocked since the loop's top; the older time would
      // put the repeat too early.
      now = SteadyClock::now();
      // The wait grows at most as far as a queued request's; a longer demand ends at the
      // deadline instead of holding the job for hours.
      SteadyClock::time_point cap = std::max(wait.Deadline(), wait.Start() + timeout * 15 / 2);
      // With a 120 s timeout and a demand of 300 s made 10 s after the start, the repeat is due at
      // 310 s and the deadline moves to 325 s. A demand of 3600 s stops at the cap of 900 s, so
      // the wait times out before its repeat.
      wait.ExtendTo(std::min(now + stay + kChannelWaitMargin, cap));
      resend_at = now + stay;
      Logf("XDCC channel time required: bot={} wait={} (deadline in {})", o.Bot,
           FormatDuration(demanded), roundedSeconds(wait.Deadline() - now));
      continue;
    }
    if (auto text = SelectedBotDirectMessage(*line, o.Bot, s.nick)) {
      // A reminder while queued may be about an older offer; the queue still serves us.
      auto refusal = ClassifyBotRefusal(*text);
      // Runs before Observe, so a refusal cannot first extend the wait. Other kinds of refusal end
      // the request even when it is queued.
      if (refusal && !(refusal->Kind == BotRefusalKind::kReminder && wait.State() == "queued")) {
        Logf("XDCC request refused: bot={} state={} message={}", o.Bot, wait.State(), Quote(*text));
        return BotRefusalError(*refusal, *text, timeout);
      }
    }
    auto label = wait.Observe(*line, o, s.nick);
    // Done for each message that gets here while queued, not just on a change of state, because
    // the position can change later.
    if (s.progress && wait.State() == "queued") {
      s.progress->SetStage(TransferStage::kQueued, wait.QueuePosition());
    }
    if (label) {
      Logf("XDCC request {}: bot={} waiting for DCC offer (deadline in {})", *label, o.Bot,
           roundedSeconds(wait.Deadline() - SteadyClock::now()));
      continue;
    }
    // An offer that does not parse is passed over and the wait goes on; the first one that parses
    // decides the result, even if takeOffer rejects it.
    if (Contains(*line, "DCC SEND") && IsSelectedDCCOffer(*line, o.Bot, s.nick)) {
      auto offer = ParseDCCSendLine(*line);
      if (offer.ok()) return takeOffer(s, *offer);
    }
  }
}

// The stage owns its timings, so the caller's object need not outlive it.
XDCCRequestStage XDCCRequest(XDCCOfferWaitTimings timings) {
  return [timings = std::move(timings)](XDCCSession& session) {
    return RequestAndReceiveXDCC(session, timings);
  };
}

}  // namespace pellomira::transfer
