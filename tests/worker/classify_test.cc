/*
 * Runs download errors through ClassifyDownloadError with one fixed set of job facts and compares
 * the status, error code and data of the Completion that comes back. The errors come in three
 * forms: typed ones that carry details, sentinels either bare or wrapped in more text, and plain
 * messages that can be told apart by their wording alone. The data is compared as dumped text, so
 * a missing key, an extra key or a changed number format fails a row just as a wrong value does.
 * The rows share no state.
 */
#include "worker/classify.h"

#include <gtest/gtest.h>

#include "base/disk_space.h"
#include "net/http.h"
#include "transfer/irc/errors.h"

namespace pellomira::worker {
namespace {

using namespace pellomira::transfer;
using namespace std::chrono_literals;

// The values reappear in the expected data, so a change here changes most rows. The file name
// shows up where a filename mismatch carries no details of its own: the wrapped sentinel row still
// expects "a.mkv" and leaves "offered" empty.
JobFacts Facts() { return {"irc.example", "#chan", "Bot", "a.mkv", "http://x/a", "key"}; }

// A row states the whole result for one error, including which facts are left out. Nick and login
// failures carry network and channel but no bot, while disk space and filename rows carry neither
// network, channel nor bot.
TEST(ClassifyTest, RowsInOrder) {
  struct Case {
    Error err;
    // Separate from the "retryable" key in the data, which appears only as false and only on some
    // FAILED rows. A first checksum mismatch is RETRYABLE_ERROR without that key; the same error
    // with its repeated flag set is FAILED with it.
    const char* status;
    // Usually the lower-case form of the data's "reason", but not by rule:
    // irc_registered_nick_required goes with IRC_AUTH_REQUIRED, and a denied XDCC request shares
    // both code and reason with the DCC offer timeout.
    std::string code;
    std::string data;  // compact JSON, keys sorted
  };
  // Wait hints appear twice, as text and as seconds: 150 s gives "2m30s" and 150, 90 min gives
  // "1h30m0s" and 5400, and a zero wait drops both keys. Text matching differs by error:
  // "xdcc_offer_timeout after 60s" is recognised with words after it, but "http_404" only when it
  // is the entire message. "download: http_404 again" therefore falls through to the last resort,
  // where the message itself becomes the code and only the dedupe key is sent.
  const Case cases[] = {
      {Wrapf(kErrIRCDCCOfferTimeout, "wait: {}"), "FAILED", "irc_dcc_offer_timeout",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","network":"irc.example","reason":"IRC_DCC_OFFER_TIMEOUT"})"},
      {NewXDCCRequestDeniedError({"** XDCC SEND denied, you must be on a known channel"}), "FAILED",
       "irc_dcc_offer_timeout",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"** XDCC SEND denied, you must be on a known channel","network":"irc.example","reason":"IRC_DCC_OFFER_TIMEOUT"})"},
      {NewXDCCInvalidPackError({"** Invalid Pack Number, Try Again"}), "FAILED",
       "xdcc_invalid_pack",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"** Invalid Pack Number, Try Again","network":"irc.example","reason":"XDCC_INVALID_PACK"})"},
      {NewXDCCOfferPendingError({"** You already requested that pack", 150s}), "RETRYABLE_ERROR",
       "xdcc_offer_pending",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"** You already requested that pack","network":"irc.example","reason":"XDCC_OFFER_PENDING","retry_after_hint":"2m30s","retry_after_seconds":150})"},
      {NewXDCCChecksumMismatchError({"crc32", "a1b2c3d4", "00000000"}), "RETRYABLE_ERROR",
       "xdcc_checksum_mismatch",
       R"({"actual":"00000000","algorithm":"crc32","bot":"Bot","channel":"#chan","dedupe_key":"key","expected":"a1b2c3d4","message":"xdcc_checksum_mismatch: algorithm=crc32 expected=a1b2c3d4 actual=00000000","network":"irc.example","reason":"XDCC_CHECKSUM_MISMATCH"})"},
      {NewXDCCChecksumMismatchError({"md5", "a1b2", "c3d4", true}), "FAILED",
       "xdcc_checksum_mismatch",
       R"({"actual":"c3d4","algorithm":"md5","bot":"Bot","channel":"#chan","dedupe_key":"key","expected":"a1b2","message":"xdcc_checksum_mismatch: algorithm=md5 expected=a1b2 actual=c3d4 repeated=true","network":"irc.example","reason":"XDCC_CHECKSUM_MISMATCH","retryable":false})"},
      {Wrapf(kErrIRCNickRejected, "{}: nick=\"longnick\" limit=9: too long"), "FAILED",
       "irc_nick_rejected",
       R"({"channel":"#chan","dedupe_key":"key","message":"irc_nick_rejected: nick=\"longnick\" limit=9: too long","network":"irc.example","reason":"IRC_NICK_REJECTED"})"},
      {kErrDCCPrivateAddressRejected, "FAILED", "dcc_private_address_rejected",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","network":"irc.example","reason":"DCC_PRIVATE_ADDRESS_REJECTED"})"},
      {kErrDCCConnectFailed, "FAILED", "dcc_connect_failed",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","network":"irc.example","reason":"DCC_CONNECT_FAILED"})"},
      {NewIRCGLineError({"You are banned", 90min}), "FAILED", "irc_glined",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"You are banned","network":"irc.example","reason":"IRC_GLINED","retry_after_hint":"1h30m0s","retry_after_seconds":5400,"retryable":false})"},
      {NewIRCGLineError({"G-lined", 0s}), "FAILED", "irc_glined",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"G-lined","network":"irc.example","reason":"IRC_GLINED","retryable":false})"},
      {Wrapf(kErrReverseDCCTimeout, "{}: port 36080"), "FAILED",
       "reverse_dcc_port_forward_required",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"port 36080","network":"irc.example","reason":"REVERSE_DCC_PORT_FORWARD_REQUIRED","retryable":false})"},
      {kErrReverseDCCDisabled, "FAILED", "reverse_dcc_disabled",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"reverse_dcc_disabled","network":"irc.example","reason":"REVERSE_DCC_DISABLED","retryable":false})"},
      {kErrIRCRegisteredNickRequired, "FAILED", "irc_registered_nick_required",
       R"({"channel":"#chan","dedupe_key":"key","message":"irc_registered_nick_required","network":"irc.example","reason":"IRC_AUTH_REQUIRED"})"},
      // A full download folder; its path must not be read as another error's words.
      {NewInsufficientDiskSpaceError({1 << 30, 5000, "/dl/xdcc_offer_timeout/http_404"}),
       "RETRYABLE_ERROR", "insufficient_disk_space",
       R"({"dedupe_key":"key","free_bytes":5000,"needed_bytes":1073741824,"path":"/dl/xdcc_offer_timeout/http_404"})"},
      {NewXDCCTransferIncompleteError({99, 100}), "RETRYABLE_ERROR", "xdcc_transfer_incomplete",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","expected_bytes":100,"message":"xdcc_transfer_incomplete: received=99 expected=100","network":"irc.example","reason":"XDCC_TRANSFER_INCOMPLETE","received_bytes":99})"},
      {Error::New("xdcc_offer_timeout after 60s"), "NOT_FOUND_YET", "xdcc_offer_timeout",
       R"({"bot":"Bot","channel":"#chan","dedupe_key":"key","message":"xdcc_offer_timeout after 60s","network":"irc.example","reason":"XDCC_OFFER_TIMEOUT"})"},
      {Error::New("NickServ IDENTIFY failed: bad password"), "FAILED", "irc_auth_failed",
       R"({"channel":"#chan","dedupe_key":"key","message":"NickServ IDENTIFY failed: bad password","network":"irc.example","reason":"IRC_AUTH_FAILED"})"},
      {Error::New("sasl_auth_failed: 904"), "FAILED", "sasl_auth_failed",
       R"({"channel":"#chan","dedupe_key":"key","message":"sasl_auth_failed: 904","network":"irc.example","reason":"SASL_AUTH_FAILED"})"},
      {NewXDCCFilenameMismatchError({"a.mkv", "b.mkv"}), "NOT_FOUND_YET", "filename_mismatch",
       R"({"dedupe_key":"key","expected":"a.mkv","offered":"b.mkv"})"},
      {Wrapf(kErrXDCCFilenameMismatch, "{}: other"), "NOT_FOUND_YET", "filename_mismatch",
       R"({"dedupe_key":"key","expected":"a.mkv","offered":""})"},
      {Error::Wrap(net::kErrRedirectPrivateAddressRejected,
                   "Get \"http://10.0.0.1/a\": http_redirect_private_address_rejected: 10.0.0.1"),
       "FAILED", "http_redirect_private_address_rejected", R"({"dedupe_key":"key","message":"Get \"http://10.0.0.1/a\": http_redirect_private_address_rejected: 10.0.0.1","reason":"HTTP_REDIRECT_PRIVATE_ADDRESS_REJECTED","url":"http://x/a"})"},
      {Error::New("http_404"), "RETRYABLE_ERROR", "http_404",
       R"({"dedupe_key":"key","url":"http://x/a"})"},
      {Error::New("download: http_404 again"), "RETRYABLE_ERROR", "download: http_404 again",
       R"({"dedupe_key":"key"})"},
  };
  // The checks do not abort the loop, so one run shows every row that differs; the error's message
  // identifies the row.
  for (const Case& c : cases) {
    Completion got = ClassifyDownloadError(c.err, Facts());
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.error_code, c.code) << c.err.message();
    // An exact text match also guards the message rewriting: the reverse DCC timeout row loses its
    // sentinel prefix and keeps "port 36080", while the rejected nick row keeps its prefix.
    EXPECT_EQ(got.data.dump(), c.data) << c.err.message();
  }
}

}  // namespace
}  // namespace pellomira::worker
