/*
 * Builds the typed errors of the transfers. Each function formats a text from the given struct,
 * then passes the struct, the text and a sentinel to Error::Typed, so that the error carries its
 * fields along with the identity it wraps. The text comes first because most structs are moved
 * into the error afterwards.
 */
#include "transfer/irc/errors.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pellomira::transfer {

Error NewIRCGLineError(IRCGLineError e) {
  // A zero or negative wait is left out of the text, so "retry_after=" appears only when there is
  // a wait to report.
  std::string text = e.RetryAfter.count() > 0
                         ? fmt::format("irc_gline: retry_after={} message={}",
                                       FormatDuration(e.RetryAfter), Quote(e.Message))
                         : fmt::format("irc_gline: message={}", Quote(e.Message));
  return Error::Typed(std::move(e), std::move(text), kErrIRCGLine);
}

Error NewXDCCTransferIncompleteError(XDCCTransferIncompleteError e) {
  std::string text =
      fmt::format("xdcc_transfer_incomplete: received={} expected={}", e.Received, e.Expected);
  return Error::Typed(e, std::move(text), kErrXDCCTransferIncomplete);
}

Error NewXDCCFilenameMismatchError(XDCCFilenameMismatchError e) {
  std::string text = fmt::format("xdcc_filename_mismatch: expected={} offered={}",
                                 Quote(e.Expected), Quote(e.Offered));
  return Error::Typed(std::move(e), std::move(text), kErrXDCCFilenameMismatch);
}

Error NewXDCCInvalidPackError(XDCCBotRefusalError e) {
  std::string text = fmt::format("xdcc_invalid_pack: message={}", Quote(e.Message));
  return Error::Typed(std::move(e), std::move(text), kErrXDCCInvalidPack);
}

Error NewXDCCRequestDeniedError(XDCCBotRefusalError e) {
  // The text begins with the wrapped sentinel's code; "bot_refused" tells a refusal from a plain
  // timeout.
  std::string text = fmt::format("irc_dcc_offer_timeout: bot_refused message={}", Quote(e.Message));
  return Error::Typed(std::move(e), std::move(text), kErrIRCDCCOfferTimeout);
}

Error NewXDCCOfferPendingError(XDCCBotRefusalError e) {
  // Unlike the G-line text, this one prints the wait even when it is zero.
  std::string text = fmt::format("xdcc_offer_pending: retry_after={} message={}",
                                 FormatDuration(e.RetryAfter), Quote(e.Message));
  return Error::Typed(std::move(e), std::move(text), kErrXDCCOfferPending);
}

Error NewXDCCChecksumMismatchError(XDCCChecksumMismatchError e) {
  std::string text =
      fmt::format("xdcc_checksum_mismatch: algorithm={} expected={} actual={}{}", e.Algorithm,
                  e.Expected, e.Actual, e.Repeated ? " repeated=true" : "");
  return Error::Typed(std::move(e), std::move(text), kErrXDCCChecksumMismatch);
}

}  // namespace pellomira::transfer
