/*
 * Turns a download error into the completion reported for the job: a status, a code and data for
 * the user. ClassifyDownloadError tests one kind of error after another and the first match wins,
 * so the order of the branches is part of the result. Some kinds are recognised by type or
 * sentinel, others by words in the message. What matches nothing is retryable, with its own text
 * as the code.
 */
#include "worker/classify.h"

#include "base/disk_space.h"
#include "base/strings.h"
#include "net/http.h"
#include "transfer/irc/errors.h"

namespace pellomira::worker {
namespace {

using namespace pellomira::transfer;

// Callers leave the bot out for nickname and sign-in errors, which arise between the client and
// the network.
CompletionData IRCData(const JobFacts& job, const char* reason, bool with_bot = true) {
  CompletionData d = {{"dedupe_key", job.dedupe_key},
                      {"reason", reason},
                      {"network", job.network},
                      {"channel", job.channel}};
  if (with_bot) d["bot"] = job.bot;
  return d;
}

// The part after the first ": " when not empty, else the whole text.
std::string ShortText(const std::string& text) {
  // "a: b: c" becomes "b: c", while "a: " stays whole because nothing follows the separator.
  size_t pos = text.find(": ");
  if (pos != std::string::npos && pos + 2 < text.size()) return text.substr(pos + 2);
  return text;
}

Completion Fixed(const char* status, const char* code, CompletionData data) {
  return {status, code, std::move(data)};
}

}  // namespace

Completion ClassifyDownloadError(const Error& err, const JobFacts& job) {
  const std::string& text = err.message();
  // First: the path in its text must not be read as another error's words.
  if (const auto* space = As<InsufficientDiskSpaceError>(err)) {
    return Fixed(kStatusRetryable, "insufficient_disk_space",
                 {{"dedupe_key", job.dedupe_key},
                  {"needed_bytes", space->NeededBytes},
                  {"free_bytes", space->FreeBytes},
                  {"path", space->Path}});
  }
  // The sentinel decides status and code; a refusal carried by the same error just adds its
  // message.
  if (Is(err, kErrIRCDCCOfferTimeout)) {
    CompletionData d = IRCData(job, "IRC_DCC_OFFER_TIMEOUT");
    // The bot refused the request outright: its words tell the user why.
    if (const auto* refusal = As<XDCCBotRefusalError>(err)) d["message"] = refusal->Message;
    return Fixed(kStatusFailed, "irc_dcc_offer_timeout", std::move(d));
  }
  if (Is(err, kErrXDCCInvalidPack)) {
    CompletionData d = IRCData(job, "XDCC_INVALID_PACK");
    const auto* refusal = As<XDCCBotRefusalError>(err);
    // Prefers the bot's own words and falls back to the error text, so a message is present either
    // way.
    d["message"] = refusal ? refusal->Message : text;
    return Fixed(kStatusFailed, "xdcc_invalid_pack", std::move(d));
  }
  if (Is(err, kErrXDCCOfferPending)) {
    CompletionData d = IRCData(job, "XDCC_OFFER_PENDING");
    const auto* refusal = As<XDCCBotRefusalError>(err);
    d["message"] = refusal ? refusal->Message : text;
    // Without a positive delay both retry fields are left out. The seconds are truncated, so 90.5
    // s is reported as 90, while the hint is formatted from the full duration.
    if (refusal && refusal->RetryAfter.count() > 0) {
      d["retry_after_seconds"] =
          std::chrono::duration_cast<std::chrono::seconds>(refusal->RetryAfter).count();
      d["retry_after_hint"] = FormatDuration(refusal->RetryAfter);
    }
    return Fixed(kStatusRetryable, "xdcc_offer_pending", std::move(d));
  }
  if (const auto* mismatch = As<XDCCChecksumMismatchError>(err)) {
    CompletionData d = IRCData(job, "XDCC_CHECKSUM_MISMATCH");
    d["message"] = text;
    d["algorithm"] = mismatch->Algorithm;
    d["expected"] = mismatch->Expected;
    d["actual"] = mismatch->Actual;
    // A first mismatch is worth another download. A repeated one fails for good under the same
    // code, so status and "retryable" tell the two apart.
    if (mismatch->Repeated) {
      d["retryable"] = false;
      return Fixed(kStatusFailed, "xdcc_checksum_mismatch", std::move(d));
    }
    return Fixed(kStatusRetryable, "xdcc_checksum_mismatch", std::move(d));
  }
  if (Is(err, kErrIRCNickRejected)) {
    CompletionData d = IRCData(job, "IRC_NICK_REJECTED", false);
    d["message"] = text;
    return Fixed(kStatusFailed, "irc_nick_rejected", std::move(d));
  }
  if (Is(err, kErrDCCPrivateAddressRejected)) {
    return Fixed(kStatusFailed, "dcc_private_address_rejected",
                 IRCData(job, "DCC_PRIVATE_ADDRESS_REJECTED"));
  }
  if (Is(err, kErrDCCConnectFailed)) {
    return Fixed(kStatusFailed, "dcc_connect_failed", IRCData(job, "DCC_CONNECT_FAILED"));
  }
  // The job fails even when the ban names a duration. The retry fields then inform the user, while
  // "retryable" stays false.
  if (const auto* gline = As<IRCGLineError>(err)) {
    CompletionData d = IRCData(job, "IRC_GLINED");
    d["message"] = gline->Message;
    d["retryable"] = false;
    if (gline->RetryAfter.count() > 0) {
      d["retry_after_seconds"] =
          std::chrono::duration_cast<std::chrono::seconds>(gline->RetryAfter).count();
      d["retry_after_hint"] = FormatDuration(gline->RetryAfter);
    }
    return Fixed(kStatusFailed, "irc_glined", std::move(d));
  }
  // Both kinds mean that the reverse connection cannot work with the present setup, so they share
  // one branch and differ in reason and code.
  if (Is(err, kErrReverseDCCTimeout) || Is(err, kErrReverseDCCDisabled)) {
    bool timeout = Is(err, kErrReverseDCCTimeout);
    CompletionData d =
        IRCData(job, timeout ? "REVERSE_DCC_PORT_FORWARD_REQUIRED" : "REVERSE_DCC_DISABLED");
    d["message"] = ShortText(text);
    d["retryable"] = false;
    return Fixed(kStatusFailed,
                 timeout ? "reverse_dcc_port_forward_required" : "reverse_dcc_disabled",
                 std::move(d));
  }
  if (Is(err, kErrIRCRegisteredNickRequired)) {
    CompletionData d = IRCData(job, "IRC_AUTH_REQUIRED", false);
    d["message"] = text;
    return Fixed(kStatusFailed, "irc_registered_nick_required", std::move(d));
  }
  // The byte counts show how far the transfer got; the job remains retryable.
  if (const auto* incomplete = As<XDCCTransferIncompleteError>(err)) {
    CompletionData d = IRCData(job, "XDCC_TRANSFER_INCOMPLETE");
    d["message"] = text;
    d["received_bytes"] = incomplete->Received;
    d["expected_bytes"] = incomplete->Expected;
    return Fixed(kStatusRetryable, "xdcc_transfer_incomplete", std::move(d));
  }
  // Recognised by a word in the text, with exact case. It ends as not found yet, neither as a
  // failure nor as a plain retry.
  if (Contains(text, "xdcc_offer_timeout")) {
    CompletionData d = IRCData(job, "XDCC_OFFER_TIMEOUT");
    d["message"] = text;
    return Fixed(kStatusNotFoundYet, "xdcc_offer_timeout", std::move(d));
  }
  // The lower-case copy serves the NickServ phrases, whose case may vary; the SASL code is
  // searched in the original text.
  std::string lower = ToLower(text);
  if (Contains(text, "sasl_auth_failed") || Contains(lower, "nickserv identify failed") ||
      Contains(lower, "nickserv register failed")) {
    // When both kinds of words occur, the SASL code wins.
    bool sasl = Contains(text, "sasl_auth_failed");
    CompletionData d = IRCData(job, sasl ? "SASL_AUTH_FAILED" : "IRC_AUTH_FAILED", false);
    d["message"] = text;
    return Fixed(kStatusFailed, sasl ? "sasl_auth_failed" : "irc_auth_failed", std::move(d));
  }
  if (Is(err, kErrXDCCFilenameMismatch)) {
    // The sentinel can come without its details; "offered" is then empty, while "expected" comes
    // from the job.
    const auto* mismatch = As<XDCCFilenameMismatchError>(err);
    CompletionData d = {{"dedupe_key", job.dedupe_key},
                        {"expected", job.irc_filename},
                        {"offered", mismatch ? mismatch->Offered : ""}};
    return Fixed(kStatusNotFoundYet, "filename_mismatch", std::move(d));
  }
  if (Is(err, net::kErrRedirectPrivateAddressRejected)) {
    // The file host sends us into the user's own network: the same URL would do it again.
    return Fixed(kStatusFailed, "http_redirect_private_address_rejected",
                 {{"dedupe_key", job.dedupe_key},
                  {"reason", "HTTP_REDIRECT_PRIVATE_ADDRESS_REJECTED"},
                  {"url", job.video_url},
                  {"message", text}});
  }
  // Compares the whole text. A longer message that merely contains "http_404" goes to the fallback
  // below and loses the URL.
  if (text == "http_404") {
    return Fixed(kStatusRetryable, "http_404",
                 {{"dedupe_key", job.dedupe_key}, {"url", job.video_url}});
  }
  // The full message becomes the code, so a new kind of error is retried until it gets a branch
  // above.
  return {kStatusRetryable, text, {{"dedupe_key", job.dedupe_key}}};
}

}  // namespace pellomira::worker
