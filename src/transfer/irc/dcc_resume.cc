/*
 * Works out from which byte a new attempt on a file may continue, then agrees that byte with the
 * bot. PrepareDCCPartial compares the stored side record with one built anew from the options and
 * the offer, rehashes the bytes up to the checkpoint, and yields either that checkpoint or 0 after
 * moving doubtful data aside. NegotiateDCCResume takes such an offset, sends it and reads IRC
 * lines until an answer or the deadline. The functions share state only through the partial file
 * and its side file on disk, so the order of renames and removals matters.
 */
#include "transfer/irc/dcc_resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "transfer/irc/bot_message.h"

namespace pellomira::transfer {
namespace {

// Uses lstat, so a dangling symlink counts as present. False also covers a failed inspection:
// callers must look at `err` before believing it.
bool exists(const std::string& path, Error* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = Errno("lstat", path);
  return false;
}

// Whether the stored record can describe the partial file for this offer.
bool recordFits(const PartMeta& meta, const PartMeta& fresh, const struct stat& st) {
  // The file may be longer than the checkpoint but not shorter: with 100 bytes expected and a
  // checkpoint at 40, a size of 55 fits and 30 does not. An offer without a positive size never
  // fits, so its partial file is not continued.
  return meta.kind == kDCCResumeKind && meta.version == 1 &&
         meta.source_sha256 == fresh.source_sha256 && fresh.expected_bytes > 0 &&
         meta.expected_bytes == fresh.expected_bytes && meta.checkpoint_bytes >= 0 &&
         st.st_size >= meta.checkpoint_bytes && meta.checkpoint_bytes <= fresh.expected_bytes;
}

// Hands out the fresh record only once the old files are out of the way; otherwise the new attempt
// would start over data that is still there.
pellomira::Result<DCCPartial> quarantined(const std::string& dest, PartMeta fresh) {
  if (Error err = QuarantineDCCPartial(dest)) return err;
  return DCCPartial{.offset = 0, .meta = std::move(fresh)};
}

// The explicit length 5 keeps the NUL inside the set. CR and LF would end the IRC line, \x01 the
// CTCP message and a quote the quoted name.
bool resumableName(std::string_view name) {
  return name.find_first_of(std::string_view("\r\n\0\x01\"", 5)) == std::string_view::npos;
}

}  // namespace

// The list and its order are part of what side files on disk were hashed from: changing either
// makes every existing partial file fail recordFits and start again from 0.
std::string DCCSourceFingerprint(const XDCCOptions& o, const DCCOffer& offer) {
  std::vector<std::string> parts = {o.Host,
                                    std::to_string(o.Port),
                                    o.TLS ? "true" : "false",
                                    o.TLSVerification,
                                    o.TLSSPKIPinSHA256,
                                    o.Network,
                                    o.Channel,
                                    o.Bot,
                                    std::to_string(o.Package),
                                    o.DownloadMethod,
                                    o.SourceID,
                                    o.CommandTargetKind,
                                    o.CommandTarget,
                                    o.DownloadCommand,
                                    o.Filename,
                                    offer.Filename};
  // The NUL between the parts keeps "ab","c" distinct from "a","bc". It needs its length given, as
  // a plain "\0" literal would convert to an empty view.
  return Sha256Hex(Join(parts, std::string_view("\0", 1)));
}

// The kind and version set here are the ones recordFits demands, so they have to change together.
PartMeta FreshDCCMeta(const XDCCOptions& options, const DCCOffer& offer) {
  PartMeta meta;
  meta.kind = std::string(kDCCResumeKind);
  meta.version = 1;
  meta.source_sha256 = DCCSourceFingerprint(options, offer);
  meta.expected_bytes = offer.Size;
  return meta;
}

// On an error `checksums` may already have taken in some of the bytes, so it must not be used
// further.
pellomira::Result<std::string> HashDCCPrefix(const std::string& path, int64_t n,
                                             DCCChecksums* checksums) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  Sha256 hash;
  auto read = ReadChunks(
      fd, n,
      [&](std::string_view chunk) {
        hash.Update(chunk);
        if (checksums != nullptr) checksums->Update(chunk);
        return Error{};
      },
      path);
  ::close(fd);
  if (!read.ok()) return read.error();
  if (*read != n) return Error::New("short_read");
  return hash.HexDigest();
}

// Both files are inspected before either is renamed, so an inspection error leaves the pair
// untouched. The data moves first: if the side file's rename then fails, the next
// PrepareDCCPartial finds no partial file and removes the leftover record.
Error QuarantineDCCPartial(const std::string& dest) {
  std::string part = PartPath(dest);
  std::string meta = PartMetaPath(dest);
  Error err;
  bool has_part = exists(part, &err);
  if (err) return err;
  bool has_meta = exists(meta, &err);
  if (err) return err;
  if (!has_part && !has_meta) return {};
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch())
          .count();
  std::string aside = fmt::format("{}.unverified-{}", part, ns);
  if (has_part && ::rename(part.c_str(), aside.c_str()) != 0) return Errno("rename", part);
  if (has_meta && ::rename(meta.c_str(), (aside + ".meta.json").c_str()) != 0) {
    return Errno("rename", meta);
  }
  LogLine(fmt::format("DCC partial cannot be safely resumed; retained previous data at {}", aside));
  return {};
}

void KeepCorruptDCCFile(const std::string& dest) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch())
          .count();
  std::string aside = fmt::format("{}.corrupt-{}", dest, ns);
  // The data is renamed before the side file is removed, so a failed rename leaves the two still
  // together.
  if (::rename(PartPath(dest).c_str(), aside.c_str()) != 0) {
    Logf("DCC file with a wrong checksum could not be set aside: {}",
         Errno("rename", PartPath(dest)));
    return;
  }
  if (::unlink(PartMetaPath(dest).c_str()) != 0 && errno != ENOENT) {
    Logf("DCC side file not removed: {}", Errno("remove", PartMetaPath(dest)));
  }
  Logf("DCC file failed its checksum; kept aside at {}", aside);
}

pellomira::Result<DCCPartial> PrepareDCCPartial(const std::string& dest, const XDCCOptions& options,
                                                const DCCOffer& offer) {
  PartMeta fresh = FreshDCCMeta(options, offer);
  std::string part = PartPath(dest);
  struct stat st;
  if (::lstat(part.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errno("lstat", part);
    // A record without its partial file describes nothing; left here, it could later be paired
    // with the data of a new attempt.
    if (::unlink(PartMetaPath(dest).c_str()) != 0 && errno != ENOENT) {
      return Errno("remove", PartMetaPath(dest));
    }
    return DCCPartial{.offset = 0, .meta = std::move(fresh)};
  }
  auto stored = ReadPartMeta(PartMetaPath(dest));
  // Because of lstat a symlink is not a regular file here, so it is moved aside itself and its
  // target is not read.
  if (!S_ISREG(st.st_mode) || !stored.ok() || !recordFits(*stored, fresh, st)) {
    return quarantined(dest, std::move(fresh));
  }
  PartMeta meta = std::move(stored).value();
  // A checkpoint of 0 claims no bytes, so there is nothing to hash and the file is merely cut to
  // empty below.
  if (meta.checkpoint_bytes > 0) {
    if (meta.checkpoint_sha256.size() != 64) return quarantined(dest, std::move(fresh));
    auto hash = HashDCCPrefix(part, meta.checkpoint_bytes);
    // A read error proves nothing about the data, so it is returned and the files stay in place
    // instead of being quarantined.
    if (!hash.ok()) return hash.error();
    if (*hash != meta.checkpoint_sha256) return quarantined(dest, std::move(fresh));
  }
  // Bytes past the checkpoint are not covered by the hash. With a checkpoint at 4194304 and a size
  // of 5000000, the last 805696 bytes are cut and fetched again.
  if (st.st_size > meta.checkpoint_bytes && ::truncate(part.c_str(), meta.checkpoint_bytes) != 0) {
    return Errno("truncate", part);
  }
  return DCCPartial{.offset = meta.checkpoint_bytes, .meta = std::move(meta)};
}

// The message is taken between the first and the last \x01, so the IRC prefix before it is
// ignored; a single marker gives first == last and is refused.
pellomira::Result<DCCAccept> ParseDCCAccept(std::string_view line) {
  size_t first = line.find('\x01');
  size_t last = line.rfind('\x01');
  if (first == std::string_view::npos || last == first) return Error::New("dcc_resume_not_ctcp");
  std::string_view text = TrimView(line.substr(first + 1, last - first - 1));
  constexpr std::string_view kPrefix = "DCC ACCEPT ";
  if (!text.starts_with(kPrefix)) return Error::New("dcc_resume_not_accept");
  text.remove_prefix(kPrefix.size());
  DCCAccept accept;
  std::string_view rest;
  if (text.starts_with('"')) {
    size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return Error::New("dcc_resume_bad_filename");
    accept.Filename = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    // An unquoted name ends at its first space. "a b.mkv 5000 100" gives the name "a" and three
    // remaining fields, which the count below rejects.
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return Error::New("dcc_resume_bad_fields");
    accept.Filename = std::string(text.substr(0, sp));
    rest = text.substr(sp + 1);
  }
  std::vector<std::string> fields = Fields(rest);
  if (fields.size() != 2) return Error::New("dcc_resume_bad_fields");
  long long port = 0;
  long long position = 0;
  if (!ParseInt64(fields[0], port) || port < 1 || port > 65535 ||
      !ParseInt64(fields[1], position) || position <= 0) {
    return Error::New("dcc_resume_bad_position");
  }
  accept.Port = static_cast<int>(port);
  accept.Position = position;
  return accept;
}

pellomira::Result<bool> NegotiateDCCResume(const Context& ctx, IRCConn& conn, std::string_view bot,
                                           std::string_view nick, const DCCOffer& offer,
                                           int64_t offset, Duration timeout, Duration slice) {
  // Nothing is sent in these cases: the port is out of range, there is nothing to skip or nothing
  // left to fetch, or the name cannot be quoted intact.
  if (offer.Port < 1 || offer.Port > 65535 || offset <= 0 || offset >= offer.Size ||
      !resumableName(offer.Filename)) {
    return false;
  }
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "DC" of "DCC" would become part of it.
  std::string ctcp = fmt::format(
      "\x01"
      "DCC RESUME {} {} {}\x01",
      Quote(offer.Filename), offer.Port, offset);
  if (Error err = WriteIRCPrivmsg(conn, bot, ctcp)) return err;
  // Fixed once after the request is sent, so other channel traffic cannot prolong the wait.
  SteadyClock::time_point deadline =
      SteadyClock::now() + (timeout > Duration::zero() ? timeout : kDefaultResumeTimeout);
  for (;;) {
    auto line = ReadIRCLineWithDeadline(ctx, conn, deadline, slice);
    if (!line.ok()) {
      // The context is asked first, so a cancellation is reported as such and not mistaken for an
      // unanswered request.
      if (Error err = ctx.Err()) return err;
      if (Is(line.error(), kErrNickServHandshakeTimeout)) return false;
      return line.error();
    }
    if (SteadyClock::now() >= deadline) return false;
    // The server may drop a client that leaves its PING unanswered, so this loop has to reply
    // while it owns the reading.
    if (line->starts_with("PING ")) {
      if (Error err = WriteIRCLine(conn, "PONG " + line->substr(5))) return err;
      continue;
    }
    if (!IsSelectedDCCOffer(*line, bot, nick) || !Contains(*line, "DCC ACCEPT")) continue;
    auto accept = ParseDCCAccept(*line);
    // An ACCEPT that differs in name, port or position ends the negotiation, since bytes sent from
    // another position would not join the partial file.
    if (!accept.ok() || accept->Filename != offer.Filename || accept->Port != offer.Port ||
        accept->Position != offset) {
      return kErrDCCResumeAcceptMismatch;
    }
    return true;
  }
}

}  // namespace pellomira::transfer
