// Asking the bot for the file and waiting for its DCC offer: the request, a deadline that grows
// with what the bot says, the checks an offer must pass, and the hand-over to the DCC receive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/options.h"
#include "transfer/irc/reader.h"
#include "transfer/irc/session.h"

namespace pellomira::transfer {

// How long to wait for the offer, moved later (never earlier) by the bot's confirmation
// (to start + 1.5 x timeout) and queueing (start + 7.5 x timeout). A queued wait cannot become
// accepted; an accepted one can still become queued.
class IRCOfferWait {
 public:
  IRCOfferWait(SteadyClock::time_point now, Duration timeout) { Restart(now, timeout); }
  // A new request: unconfirmed, deadline = now + timeout.
  void Restart(SteadyClock::time_point now, Duration timeout);
  // Updates the wait from one line; the new state label when the line changed the state.
  std::optional<std::string> Observe(std::string_view line, const XDCCOptions& options,
                                     std::string_view nick);
  // "queued", "accepted" or "unconfirmed".
  std::string State() const;
  // The place in the bot's queue as the bot last named it ("... in position 2"); 0 until then.
  int QueuePosition() const { return queue_position_; }
  void ExtendTo(SteadyClock::time_point at) { deadline_ = std::max(deadline_, at); }

  SteadyClock::time_point Start() const { return start_; }
  SteadyClock::time_point Deadline() const { return deadline_; }

 private:
  SteadyClock::time_point start_;
  SteadyClock::time_point deadline_;
  bool accepted_ = false;
  bool queued_ = false;
  int queue_position_ = 0;
  Duration timeout_{0};
};

// "PRIVMSG <bot> :XDCC CANCEL" for xdcc_numeric (or no method) and a non-blank bot; nothing for
// irc_command. The write's error.
Error CancelRejectedXDCCOffer(const XDCCOptions& options, IRCConn& conn);

// Waits that the tests shorten.
struct XDCCOfferWaitTimings {
  Duration read_slice = kIRCReadSlice;
  Duration identify_timeout = std::chrono::seconds(20);
  // How long a stay in the channel that the bot demands really lasts (none: as demanded).
  std::function<Duration(Duration demanded)> channel_wait;
};

// The request stage: sends the request, waits for the bot's offer (a PRIVMSG CTCP DCC SEND from
// the bot to our nick), checks the offered name and address and receives the file with
// DCCDownload. Errors: "xdcc_request_send_failed: ...", kErrIRCDCCOfferTimeout (with an
// XDCC CANCEL for xdcc_numeric), "irc_registered_nick_required: <line>", IRCGLineError,
// XDCCFilenameMismatchError, "dcc_private_address_rejected: <address>" (after an XDCC CANCEL),
// the bot's refusals at once (BotRefusalError: "xdcc_invalid_pack: ...", "irc_dcc_offer_timeout:
// bot_refused ...", "xdcc_offer_pending: ..." with the offer timeout when no time is named),
// "reverse_dcc_disabled: reverse_dcc_disabled", the read errors, ctx's error and DCCDownload's.
pellomira::Result<DownloadResult> RequestAndReceiveXDCC(XDCCSession& session,
                                                        const XDCCOfferWaitTimings& timings = {});

// The stage for DownloadXDCCToFile / RunXDCCSession.
XDCCRequestStage XDCCRequest(XDCCOfferWaitTimings timings = {});

}  // namespace pellomira::transfer
