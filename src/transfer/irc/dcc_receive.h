// Receiving an offered file over DCC: the stream with its acknowledgements and checkpoints, and
// the whole download from partial-file check to publishing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/disk_space.h"
#include "base/error.h"
#include "base/part_meta.h"
#include "transfer/http/progress.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/dcc_checksums.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/session.h"

namespace pellomira::transfer {

inline const Error kErrDownloadTargetExists = Error::Sentinel("download_target_exists");
inline const Error kErrDCCPartialChanged = Error::Sentinel("dcc_partial_changed");
inline const Error kErrDCCPartialChangedDuringResume =
    Error::Sentinel("dcc_partial_changed_during_resume");
inline const Error kErrDCCReceivedMoreThanAnnounced =
    Error::Sentinel("dcc_received_more_than_announced");
inline const Error kErrDCCEmptyTransfer = Error::Sentinel("dcc_empty_transfer");

// Bytes between two checkpoints.
inline constexpr int64_t kDCCCheckpointBytes = 4 << 20;
// A data connection without a byte for this long has stalled.
inline constexpr Duration kDCCIdleLimit = std::chrono::seconds(120);
// How long a bot may keep the connection open once every announced byte was acknowledged.
inline constexpr Duration kDCCCloseGrace = std::chrono::seconds(2);

// What a complete file must pass before it is published.
struct DCCVerification {
  DCCChecksums* checksums = nullptr;  // fed every byte of the file, a resumed prefix included
  // Runs once the whole file is durable in dest.part, before publishing, with the file's SHA-256:
  // the names of the checks that passed (DownloadResult::VerifiedBy), or an error. On an
  // XDCCChecksumMismatchError the file is set aside (KeepCorruptDCCFile) so that the next attempt
  // starts from 0.
  std::function<pellomira::Result<std::string>(const std::string& sha256)> check;
};
// Bytes asked for by one read of a DCC stream, and reads that may wait for the hash (8 MiB).
inline constexpr size_t kDCCReadBytes = 32 * 1024;
inline constexpr size_t kDCCRingReads = 256;

// How ReceiveDCCStream checks, times out and accounts for disk space.
struct DCCStreamOptions {
  DCCVerification verification;
  Duration idle_limit = kDCCIdleLimit;  // no byte for this long: the stream has stalled
  DiskBudget budget;                    // names the space a full disk lacked
};

// Streams `data` into dest.part from `offset` (the partial file must hold exactly the verified
// `offset` bytes of `meta`; at 0 a leftover empty partial file is reused). Every read of up to
// 32 KiB is acknowledged with the absolute position modulo 2^32; every 4 MiB and at every stop
// the partial file is flushed and then the side file records the checkpoint. A complete stream
// (progress->Expected bytes, or any when unknown) is published onto `dest`; once the expected
// bytes arrived the stream is complete when the bot closes or kDCCCloseGrace has passed. No byte
// for `options.idle_limit` ends the stream with XDCCTransferIncompleteError, its checkpoint kept.
// A complete file passes `options.verification` before it is published. Errors:
// kErrDCCPartialChanged, kErrDCCPartialChangedDuringResume, kErrDCCReceivedMoreThanAnnounced,
// "xdcc_ack_write_failed: ...", XDCCTransferIncompleteError, kErrDCCEmptyTransfer,
// kErrDownloadTargetExists, the context's error, read, file and publishing errors. A full disk
// (while writing or checkpointing) stops the stream with a checkpoint and `options.budget`'s
// InsufficientDiskSpaceError; the partial and side file stay for a resume.
pellomira::Result<DownloadResult> ReceiveDCCStream(const Context& ctx, IRCConn& data,
                                                   const std::string& dest,
                                                   const std::shared_ptr<Progress>& progress,
                                                   int64_t bytes_per_second, int64_t offset,
                                                   PartMeta meta,
                                                   const DCCStreamOptions& options = {});

// The whole download of an accepted offer within `session`: partial-file check, resume
// negotiation (a refused or unanswered resume quarantines the partial file and starts at 0),
// the data connection (dialled, or for a reverse offer accepted with AcceptReverseDCC within
// DCCTimeout but at least kMinReverseDCCWait) and ReceiveDCCStream, with the channel watch on
// the IRC connection meanwhile. An offer whose size equals the verified partial file is
// published without connecting. Before connecting, the options' Budget must fit the rest of
// the file into the destination's file system, else the offer is cancelled with the bot
// ("XDCC CANCEL", and for an ordinary offer a data connection closed at once) and the
// InsufficientDiskSpaceError returned. A file whose name carries a CRC-32
// tag (ExpectedCRC32) is checked against it, and against the MD5 the bot announces in its
// completion notice (waited for up to the session's bot_md5_wait after the transfer); a mismatch
// ends with XDCCChecksumMismatchError and the file kept aside. The bot's MD5 is a cache it may not
// have renewed after its file changed: when the name's tag matched, an MD5 that disagrees is
// logged and the file published as verified by "crc32"; without a tag, the same bytes failing
// the MD5 a second time (a kept-aside copy with this SHA-256) end with Repeated set, a final
// failure rather than endless fetching. A complete file wins over a watcher
// error; otherwise the watcher's error replaces the stream's. Errors: those of PrepareDCCPartial,
// NegotiateDCCResume, AcceptReverseDCC, the watcher and ReceiveDCCStream, "reverse_dcc_disabled:
// reverse_dcc_disabled", "dcc_connect_failed: ...", kErrDownloadTargetExists.
pellomira::Result<DownloadResult> DCCDownload(XDCCSession& session, const DCCOffer& offer);

// The checks of a complete file: the CRC-32 against `crc32` (when given), then the MD5 against
// `md5` (when given and computed). The passed checks joined with ",", or the first
// XDCCChecksumMismatchError.
pellomira::Result<std::string> CompareDCCChecksums(const std::optional<std::string>& crc32,
                                                   const std::optional<std::string>& md5,
                                                   const DCCChecksums& sums);

}  // namespace pellomira::transfer
