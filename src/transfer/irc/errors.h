// Errors of the IRC/DCC transfers that the worker classifies by identity or type.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::transfer {

inline const Error kErrIRCRegisteredNickRequired = Error::Sentinel("irc_registered_nick_required");
inline const Error kErrReverseDCCTimeout = Error::Sentinel("reverse_dcc_timeout");
inline const Error kErrReverseDCCDisabled = Error::Sentinel("reverse_dcc_disabled");
inline const Error kErrXDCCTransferIncomplete = Error::Sentinel("xdcc_transfer_incomplete");
inline const Error kErrIRCGLine = Error::Sentinel("irc_gline");
inline const Error kErrDCCPrivateAddressRejected = Error::Sentinel("dcc_private_address_rejected");
inline const Error kErrDCCConnectFailed = Error::Sentinel("dcc_connect_failed");
inline const Error kErrIRCDCCOfferTimeout = Error::Sentinel("irc_dcc_offer_timeout");
inline const Error kErrXDCCFilenameMismatch = Error::Sentinel("xdcc_filename_mismatch");
inline const Error kErrXDCCInvalidPack = Error::Sentinel("xdcc_invalid_pack");
inline const Error kErrXDCCOfferPending = Error::Sentinel("xdcc_offer_pending");
inline const Error kErrXDCCChecksumMismatch = Error::Sentinel("xdcc_checksum_mismatch");
inline const Error kErrIRCNickRejected = Error::Sentinel("irc_nick_rejected");

struct IRCGLineError {
  std::string Message;
  Duration RetryAfter{0};
};
struct XDCCTransferIncompleteError {
  int64_t Received = 0;
  int64_t Expected = 0;
};
struct XDCCFilenameMismatchError {
  std::string Expected;
  std::string Offered;
};
// The bot answered the request with a refusal (its text, formatting stripped).
struct XDCCBotRefusalError {
  std::string Message;
  Duration RetryAfter{0};  // only for a pending offer: when the bot frees it
};
// The received file's digest differs from the one the release name or the bot announced.
struct XDCCChecksumMismatchError {
  std::string Algorithm;  // "crc32" or "md5"
  std::string Expected;   // lower-case hex
  std::string Actual;
  bool Repeated = false;  // the bot served these very bytes before: asking again cannot help
};

// "irc_gline: retry_after=72h0m0s message=\"...\"" or "irc_gline: message=\"...\""; wraps
// kErrIRCGLine.
Error NewIRCGLineError(IRCGLineError e);
// "xdcc_transfer_incomplete: received=N expected=M"; wraps kErrXDCCTransferIncomplete.
Error NewXDCCTransferIncompleteError(XDCCTransferIncompleteError e);
// "xdcc_filename_mismatch: expected=\"a\" offered=\"b\""; wraps kErrXDCCFilenameMismatch.
Error NewXDCCFilenameMismatchError(XDCCFilenameMismatchError e);
// "xdcc_invalid_pack: message=\"...\""; wraps kErrXDCCInvalidPack.
Error NewXDCCInvalidPackError(XDCCBotRefusalError e);
// "irc_dcc_offer_timeout: bot_refused message=\"...\""; wraps kErrIRCDCCOfferTimeout, the code
// such a request ended with before the refusal was understood.
Error NewXDCCRequestDeniedError(XDCCBotRefusalError e);
// "xdcc_offer_pending: retry_after=2m30s message=\"...\""; wraps kErrXDCCOfferPending.
Error NewXDCCOfferPendingError(XDCCBotRefusalError e);
// "xdcc_checksum_mismatch: algorithm=crc32 expected=... actual=..." (+ " repeated=true"); wraps
// kErrXDCCChecksumMismatch.
Error NewXDCCChecksumMismatchError(XDCCChecksumMismatchError e);

}  // namespace pellomira::transfer
