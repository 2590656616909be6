// Continuing an earlier DCC download: which partial bytes are proven, setting unproven data
// aside, and asking the bot to resume (DCC RESUME / DCC ACCEPT).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/part_meta.h"
#include "base/timefmt.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/dcc_checksums.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/options.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {

inline const Error kErrDCCResumeAcceptMismatch = Error::Sentinel("dcc_resume_accept_mismatch");

inline constexpr Duration kDefaultResumeTimeout = std::chrono::seconds(8);

// SHA-256 (hex) of the source's identity: the options that name the file and the offered name.
// A partial file is only continued for the same fingerprint.
std::string DCCSourceFingerprint(const XDCCOptions& options, const DCCOffer& offer);

// The record of a fresh attempt: checkpoint 0.
PartMeta FreshDCCMeta(const XDCCOptions& options, const DCCOffer& offer);

// SHA-256 (hex) of the first `n` bytes of `path`. Errors: open/read errors, "short_read" when
// the file holds fewer bytes.
// `checksums` (may be null) is fed the same bytes.
pellomira::Result<std::string> HashDCCPrefix(const std::string& path, int64_t n,
                                             DCCChecksums* checksums = nullptr);

// A complete dest.part that failed its checksum: renamed to "<dest>.corrupt-<ns>" (kept for the
// user, never deleted) and its side file removed, so the next attempt starts from byte 0.
// Failures are logged; the partial file then stays where it was.
void KeepCorruptDCCFile(const std::string& dest);

// Renames dest.part and its side file aside ("<dest>.part.unverified-<ns>" and + ".meta.json");
// nothing when neither exists. Inspection errors other than not-found and rename errors are
// returned.
Error QuarantineDCCPartial(const std::string& dest);

struct DCCPartial {
  int64_t offset = 0;
  PartMeta meta;
};
// Where a new attempt on `dest` may start: the verified checkpoint of an earlier attempt for the
// same source (the partial file cut back to it), or 0 with a fresh record after unprovable data
// was quarantined. Never deletes a partial file.
pellomira::Result<DCCPartial> PrepareDCCPartial(const std::string& dest, const XDCCOptions& options,
                                                const DCCOffer& offer);

struct DCCAccept {
  std::string Filename;
  int Port = 0;
  int64_t Position = 0;
};
// Parses a CTCP "DCC ACCEPT <name> <port> <position>". Errors: "dcc_resume_not_ctcp",
// "dcc_resume_not_accept", "dcc_resume_bad_filename", "dcc_resume_bad_fields",
// "dcc_resume_bad_position".
pellomira::Result<DCCAccept> ParseDCCAccept(std::string_view line);

// Sends DCC RESUME at `offset` to `bot` and waits up to `timeout` (8 s when <= 0) for the bot's
// matching DCC ACCEPT. False without an error when not attempted or not answered in time.
// Errors: "dcc_resume_accept_mismatch", the context's error, read and PONG write errors.
pellomira::Result<bool> NegotiateDCCResume(const Context& ctx, IRCConn& conn, std::string_view bot,
                                           std::string_view nick, const DCCOffer& offer,
                                           int64_t offset, Duration timeout,
                                           Duration slice = kIRCReadSlice);

}  // namespace pellomira::transfer
