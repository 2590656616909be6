/*
 * Downloads one offered pack over a DCC connection into a partial file, checks it and publishes it
 * under its final name. DCCDownload settles the start offset, publishes at once when the partial
 * file is already complete, or else opens the data connection and hands it to a Receiver. The
 * Receiver reads straight into the pipeline's buffers, acknowledges what it has taken and calls
 * back for the checksum verdict before publishing. Meanwhile a watcher reads the IRC connection;
 * it must be stopped before this task reads that connection itself. When the stream is cut short,
 * a checkpoint is attempted for a later resume.
 */
#include "transfer/irc/dcc_receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/completed_file.h"
#include "base/disk_space.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "transfer/http/rate_limit.h"
#include "transfer/http/receive_pipeline.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/channel_watch.h"
#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/dcc_resume.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/offer_wait.h"
#include "transfer/irc/reverse_dcc.h"

namespace pellomira::transfer {
namespace {

// The data connection as a Reader; a read that waits longer than the idle limit ends with
// kErrIOTimeout.
class DccReader : public Reader {
 public:
  DccReader(IRCConn& conn, Duration idle) : conn_(conn), idle_(idle) {}
  IOResult Read(std::span<char> buf) override {
    // The deadline starts anew with each read, so the limit bounds silence and not the length of
    // the transfer.
    auto n = conn_.Read(buf.data(), buf.size(), SteadyClock::now() + idle_);
    if (!n.ok()) return {0, Is(n.error(), kErrEOF) ? kEOF : n.error()};
    return {*n, {}};
  }
  void SetIdle(Duration idle) { idle_ = idle; }

 private:
  IRCConn& conn_;
  Duration idle_;
};

// Runs one transfer from OpenPartial to Finish and owns the partial file's descriptor. The
// context, connection, verification and budget are held by reference, so they must outlive it.
class Receiver {
 public:
  Receiver(const Context& ctx, IRCConn& data, std::string dest, std::shared_ptr<Progress> progress,
           int64_t offset, PartMeta meta, const DCCVerification& verification,
           const DiskBudget& budget)
      : ctx_(ctx),
        data_(data),
        dest_(std::move(dest)),
        part_(PartPath(dest_)),
        progress_(std::move(progress)),
        received_(offset),
        meta_(std::move(meta)),
        verification_(verification),
        budget_(budget) {}
  ~Receiver() {
    pipeline_.reset();  // its threads use the file
    if (fd_ >= 0) ::close(fd_);
  }

  pellomira::Result<DownloadResult> Run(int64_t bytes_per_second, Duration idle_limit);

 private:
  Error OpenPartial();
  Error Checkpoint();
  Error Record(int64_t bytes, const std::string& sha256);
  // Records a checkpoint and returns `err`: the bytes so far stay provable.
  Error Stop(Error err) {
    (void)Checkpoint();
    // A failed checkpoint is ignored, so the caller learns why the transfer stopped.
    return err;
  }
  Error Take(std::string_view bytes);
  pellomira::Result<DownloadResult> Finish();

  const Context& ctx_;
  IRCConn& data_;
  std::string dest_;
  // Built from dest_ because the constructor's parameter is already moved from, so dest_ must stay
  // declared first.
  std::string part_;
  std::shared_ptr<Progress> progress_;
  int64_t received_;
  PartMeta meta_;  // the hashing threads' while they run
  const DCCVerification& verification_;
  const DiskBudget& budget_;
  // Covers the file from byte 0: OpenPartial feeds it the resumed prefix before the pipeline goes
  // on with it.
  Sha256 hash_;
  int fd_ = -1;
  std::unique_ptr<ReceivePipeline> pipeline_;
};

// Leaves fd_ open, with hash_ and the optional checksums covering the first received_ bytes. A
// resumed prefix is read again, since the digests must span the whole file and the bytes must
// still match the recorded checkpoint.
Error Receiver::OpenPartial() {
  int64_t offset = received_;
  if (offset == 0) {
    // The metadata is written before the file is created, so a part file made here does not exist
    // without it.
    if (Error err = WritePartMeta(PartMetaPath(dest_), meta_)) return err;
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    if (errno != EEXIST) return Errno("open", part_);
    // An attempt that stopped before its first checkpoint left the file empty: reuse it.
  }
  fd_ = ::open(part_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The file must be exactly offset bytes long: a reused one must be empty, and a resumed one may
  // neither have lost nor gained bytes. O_NOFOLLOW makes a symbolic link at this path fail the
  // open.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset) {
    return kErrDCCPartialChanged;
  }
  if (offset == 0) return {};
  auto read = ReadChunks(
      fd_, offset,
      [&](std::string_view chunk) {
        hash_.Update(chunk);
        if (verification_.checksums != nullptr) verification_.checksums->Update(chunk);
        return Error{};
      },
      part_);
  if (!read.ok()) return read.error();
  if (*read != offset || hash_.HexDigestSoFar() != meta_.checkpoint_sha256) {
    return kErrDCCPartialChangedDuringResume;
  }
  return {};
}

Error Receiver::Checkpoint() {
  if (!pipeline_) return {};
  return pipeline_->Finish();
}

Error Receiver::Record(int64_t bytes, const std::string& sha256) {
  meta_.checkpoint_bytes = bytes;
  meta_.checkpoint_sha256 = sha256;
  return WritePartMeta(PartMetaPath(dest_), meta_);
}

// Accounts for one read that already lies in the pipeline's buffer: commit, count, then
// acknowledge. The acknowledgement comes last so that the bot is not told of bytes the pipeline
// refused.
Error Receiver::Take(std::string_view bytes) {
  int64_t expected = progress_->Expected.load();
  // Checked before the commit, so surplus bytes stay out of the file: with 1000 announced and 900
  // received, a read of 200 stops here. A size of 0 means unknown and turns the check off.
  if (expected > 0 && received_ + static_cast<int64_t>(bytes.size()) > expected) {
    return Stop(kErrDCCReceivedMoreThanAnnounced);
  }
  Error committed = pipeline_->Commit(bytes.size());
  if (committed && IsDiskFull(committed)) {
    // The partial file and its last checkpoint stay for a resume once there is room.
    return Stop(budget_.Full(DirName(dest_), expected - received_, expected));
  }
  // An unchanged Committed() means this read was not taken. If it moved despite the error, the
  // bytes are counted and acknowledged as usual and the error is returned at the end.
  if (committed && pipeline_->Committed() == received_) return committed;  // not written
  received_ += static_cast<int64_t>(bytes.size());
  progress_->Downloaded.store(received_);
  // The acknowledgement is the total position in four bytes, highest first, and wraps past 4 GiB:
  // 5000000000 is sent as 705032704, bytes 2A 05 F2 00.
  auto pos = static_cast<uint32_t>(received_);
  std::array<char, 4> ack = {static_cast<char>(pos >> 24), static_cast<char>(pos >> 16),
                             static_cast<char>(pos >> 8), static_cast<char>(pos)};
  if (Error err = data_.Write(std::string_view(ack.data(), ack.size()))) {
    // A stop closes the connection under the write; report the stop, not the closed socket.
    return Stop(ctx_.Done() ? ctx_.Err() : Wrapf(err, "xdcc_ack_write_failed: {}"));
  }
  return committed;
}

// Takes a transfer that has ended through checkpoint, close, verification and publishing, in that
// order; a file that fails verification does not get the final name.
pellomira::Result<DownloadResult> Receiver::Finish() {
  int64_t expected = progress_->Expected.load();
  if (expected > 0 && received_ != expected) {
    return Stop(NewXDCCTransferIncompleteError({.Received = received_, .Expected = expected}));
  }
  if (received_ == 0) return kErrDCCEmptyTransfer;
  // Needed before hash_ is read below: until the pipeline has finished, the digest may still lack
  // bytes.
  if (Error err = Checkpoint()) return err;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errno("stat", part_);
  int fd = fd_;
  // Cleared before the close, successful or not, so that the destructor cannot close the same
  // number again.
  fd_ = -1;
  if (::close(fd) != 0) return Errno("close", part_);
  std::string verified_by;
  if (verification_.check) {
    auto checked = verification_.check(hash_.HexDigestSoFar());
    if (!checked.ok()) {
      // Only a mismatch sets the file aside; after another error it stays in place with its
      // metadata.
      if (Is(checked.error(), kErrXDCCChecksumMismatch)) KeepCorruptDCCFile(dest_);
      return checked.error();
    }
    verified_by = *checked;
  }
  // lstat also sees a dangling symbolic link, so any entry at the target blocks publishing; only
  // ENOENT lets it go on.
  if (::lstat(dest_.c_str(), &st) == 0) return kErrDownloadTargetExists;
  if (errno != ENOENT) return Errno("lstat", dest_);
  auto stamp = StatFile(part_);
  if (!stamp.ok()) return stamp.error();
  // The metadata goes only after publishing has succeeded, so a failure here leaves it beside the
  // partial file.
  if (Error err = PublishCompletedFile(part_, dest_)) return err;
  ::unlink(PartMetaPath(dest_).c_str());
  return DownloadResult{.FilePath = dest_,
                        .Bytes = received_,
                        .SHA256 = hash_.HexDigest(),
                        .Stamp = stamp->Stamp,
                        .VerifiedBy = verified_by};
}

pellomira::Result<DownloadResult> Receiver::Run(int64_t bytes_per_second, Duration idle_limit) {
  if (Error err = OpenPartial()) return err;
  std::vector<DigestSink*> sinks;
  if (verification_.checksums != nullptr) sinks.push_back(verification_.checksums);
  pipeline_ = std::make_unique<ReceivePipeline>(
      fd_, part_, hash_, received_,
      PipelineOptions{.slot_bytes = kDCCReadBytes,
                      .slots = kDCCRingReads,
                      .checkpoint_every = kDCCCheckpointBytes,
                      .record = [this](int64_t bytes,
                                       const std::string& sha256) { return Record(bytes, sha256); },
                      .flush_every = 0,
                      .sinks = std::move(sinks)});
  progress_->Resume(received_);
  DccReader conn_reader(data_, idle_limit);
  std::unique_ptr<RateLimitedReader> limited;
  Reader* reader = &conn_reader;
  if (bytes_per_second > 0) {
    limited = std::make_unique<RateLimitedReader>(&conn_reader, bytes_per_second, ctx_);
    reader = limited.get();
  }
  bool all_arrived = false;
  while (!ctx_.Done()) {
    std::span<char> buf = pipeline_->Buffer();
    IOResult r = reader->Read(buf);
    if (r.n > 0) {
      if (Error err = Take(std::string_view(buf.data(), r.n))) return err;
    }
    if (Is(r.err, kEOF)) return Finish();
    // Every announced byte arrived and was acknowledged: the bot gets a short grace to close,
    // and a bot that never closes does not hold the job.
    if (all_arrived && (r.err || ctx_.Done())) return Finish();
    if (Is(r.err, kErrIOTimeout)) {
      int64_t expected = progress_->Expected.load();
      Logf("DCC stream idle for {}: received={} expected={}", FormatDuration(idle_limit), received_,
           expected);
      return Stop(NewXDCCTransferIncompleteError({.Received = received_, .Expected = expected}));
    }
    if (r.err) return Stop(ctx_.Done() ? ctx_.Err() : r.err);
    int64_t expected = progress_->Expected.load();
    // Reading goes on after the last byte with the grace as the new limit. With 1000 of 1000
    // received, EOF or a timeout now leads to Finish, while one extra byte makes Take fail.
    if (!all_arrived && expected > 0 && received_ == expected) {
      all_arrived = true;
      conn_reader.SetIdle(kDCCCloseGrace);
    }
  }
  return Stop(ctx_.Err());
}

}  // namespace

pellomira::Result<DownloadResult> ReceiveDCCStream(const Context& ctx, IRCConn& data,
                                                   const std::string& dest,
                                                   const std::shared_ptr<Progress>& progress,
                                                   int64_t bytes_per_second, int64_t offset,
                                                   PartMeta meta, const DCCStreamOptions& options) {
  std::shared_ptr<Progress> p = progress ? progress : std::make_shared<Progress>();
  Receiver receiver(ctx, data, dest, p, offset, std::move(meta), options.verification,
                    options.budget);
  return receiver.Run(bytes_per_second, options.idle_limit);
}

namespace {

// Whether the bot's MD5 is computed: a bot that serves packs announces it when a transfer ends.
constexpr bool kComputeMD5 = true;

// An offer whose size the verified partial file already holds: publish without connecting. No
// transfer, so no announcement: only a CRC-32 tag is checked.
pellomira::Result<DownloadResult> publishComplete(XDCCSession& s, int64_t offset,
                                                  const std::optional<std::string>& crc32) {
  struct stat st;
  if (::lstat(s.destination.c_str(), &st) == 0) return kErrDownloadTargetExists;
  if (errno != ENOENT) return Errno("lstat", s.destination);
  std::string part = PartPath(s.destination);
  DCCChecksums sums(crc32.has_value(), false);
  auto digest = HashDCCPrefix(part, offset, &sums);
  if (!digest.ok()) return digest.error();
  auto verified = CompareDCCChecksums(crc32, std::nullopt, sums);
  if (!verified.ok()) {
    if (Is(verified.error(), kErrXDCCChecksumMismatch)) KeepCorruptDCCFile(s.destination);
    return verified.error();
  }
  auto state = StatFile(part);
  if (!state.ok()) return state.error();
  if (Error err = PublishCompletedFile(part, s.destination)) return err;
  ::unlink(PartMetaPath(s.destination).c_str());
  if (s.progress) s.progress->Downloaded.store(offset);
  return DownloadResult{.FilePath = s.destination,
                        .Bytes = offset,
                        .SHA256 = *digest,
                        .Stamp = state->Stamp,
                        .VerifiedBy = *verified};
}

// After a complete transfer: reads the IRC connection (answering PINGs) until the bot's
// completion notice arrives, the connection fails or `wait` passes.
void awaitCompletionNotice(XDCCSession& s, BotChecksumAnnouncements& announced, Duration wait) {
  // One deadline covers the whole wait, so a stream of PINGs or other lines cannot extend it.
  SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(wait);
  while (!announced.CompletionSeen() && !announced.MD5()) {
    auto line = ReadIRCLineWithDeadline(s.ctx, *s.conn, deadline);
    // Not an error for the download: without an announced MD5 that comparison is simply left out.
    if (!line.ok()) return;
    if (line->starts_with("PING ")) {
      (void)WriteIRCLine(*s.conn, "PONG " + line->substr(5));
      continue;
    }
    if (auto text = SelectedBotDirectMessage(*line, s.options->Bot, s.nick)) {
      announced.Observe(*text);
    }
  }
}

// Whether an earlier attempt kept aside a copy of dest with exactly these bytes.
bool keptAsideBefore(const std::string& dest, const std::string& sha256) {
  struct stat st;
  // The part file supplies the size to look for, so this must run before the file is published or
  // set aside; otherwise this attempt's own copy could count as an earlier one.
  if (::stat(PartPath(dest).c_str(), &st) != 0) return false;
  const int64_t size = st.st_size;
  const std::string prefix = BaseName(dest) + ".corrupt-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(DirName(dest), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !entry.is_regular_file(ec)) continue;
    if (static_cast<int64_t>(entry.file_size(ec)) != size || ec) continue;
    auto digest = HashDCCPrefix(entry.path().string(), size, nullptr);
    if (digest.ok() && *digest == sha256) return true;
  }
  return false;
}

// A complete file whose only disagreement is the bot's MD5: trusted on a matching release tag,
// final when the bot served the same bytes before.
pellomira::Result<std::string> judgeMD5Mismatch(XDCCSession& s, const Error& err, bool crc_passed,
                                                const std::string& sha256) {
  const auto* mismatch = As<XDCCChecksumMismatchError>(err);
  // Anything but an MD5 mismatch, a CRC-32 one included, goes back unchanged.
  if (mismatch == nullptr || mismatch->Algorithm != "md5") return err;
  if (crc_passed) {
    Logf("DCC bot MD5 is outdated: bot={} announced={} actual={}; the release's CRC-32 matched",
         s.options->Bot, mismatch->Expected, mismatch->Actual);
    return std::string("crc32");
  }
  if (!keptAsideBefore(s.destination, sha256)) return err;
  Logf("DCC file failed the bot's MD5 again with the same bytes (sha256={}); not asking again",
       sha256);
  XDCCChecksumMismatchError repeated = *mismatch;
  repeated.Repeated = true;
  return NewXDCCChecksumMismatchError(std::move(repeated));
}

// Before the data connection: the rest of the file must fit the budget, else the offer is
// cancelled with the bot. Bots without XDCC CANCEL (iroffer) hold an offer for minutes and answer
// every new request of ours with "You already requested that pack" meanwhile; a connection
// closed at once ends the offer with any bot.
Error refuseWithoutSpace(XDCCSession& s, const DCCOffer& offer, int64_t offset) {
  // Kept bytes need no new room: an offer of 1000 resumed at 400 asks for 600. The full size is
  // passed as well.
  Error err = s.options->Budget.Check(DirName(s.destination), offer.Size - offset, offer.Size);
  if (!err) return {};
  Logf("DCC transfer refused: {}", err);
  (void)CancelRejectedXDCCOffer(*s.options, *s.conn);
  // A reverse offer names no port to dial, so there is no connection to open and close.
  if (!offer.Reverse() && offer.Port >= 1) {
    Duration timeout =
        s.options->DCCTimeout > Duration::zero() ? s.options->DCCTimeout : kDefaultDCCTimeout;
    auto release = IRCConn::Dial(s.ctx, IPText(offer.IP), offer.Port, timeout);
    if (release.ok()) (*release)->Close();
  }
  return err;
}

pellomira::Result<std::unique_ptr<IRCConn>> dialOffer(XDCCSession& s, const DCCOffer& offer) {
  if (offer.Reverse() && !s.options->ReverseDCCEnabled) {
    return Error::Wrap(kErrReverseDCCDisabled, "reverse_dcc_disabled: reverse_dcc_disabled");
  }
  Duration timeout =
      s.options->DCCTimeout > Duration::zero() ? s.options->DCCTimeout : kDefaultDCCTimeout;
  if (offer.Reverse()) return AcceptReverseDCC(s, offer, std::max(timeout, kMinReverseDCCWait));
  auto conn = IRCConn::Dial(s.ctx, IPText(offer.IP), offer.Port, timeout);
  // After a cancel, Dial's own error is returned, so a stop is not reported as a failed
  // connection.
  if (!conn.ok() && !s.ctx.Done()) {
    return Error::Wrap(kErrDCCConnectFailed, "dcc_connect_failed: " + conn.error().message());
  }
  return conn;
}

}  // namespace

// Returns the names of the checks that passed, joined by commas, such as "crc32,md5". An empty
// text is success with nothing compared, so callers must not read it as verified. CRC-32 goes
// first, so an MD5 mismatch means that the CRC-32 matched or was not checked.
pellomira::Result<std::string> CompareDCCChecksums(const std::optional<std::string>& crc32,
                                                   const std::optional<std::string>& md5,
                                                   const DCCChecksums& sums) {
  std::vector<std::string> passed;
  std::vector<std::string> values;
  if (crc32 && sums.HasCRC32()) {
    std::string actual = sums.CRC32Hex();
    if (actual != *crc32) {
      return NewXDCCChecksumMismatchError(
          {.Algorithm = "crc32", .Expected = *crc32, .Actual = actual});
    }
    passed.push_back("crc32");
    values.push_back("crc32=" + actual);
  }
  if (md5 && sums.HasMD5()) {
    std::string actual = sums.MD5Hex();
    if (actual != *md5) {
      return NewXDCCChecksumMismatchError({.Algorithm = "md5", .Expected = *md5, .Actual = actual});
    }
    passed.push_back("md5");
    values.push_back("md5=" + actual);
  }
  if (!passed.empty()) Logf("DCC file verified: {}", Join(values, " "));
  return Join(passed, ",");
}

pellomira::Result<DownloadResult> DCCDownload(XDCCSession& s, const DCCOffer& offer) {
  auto partial = PrepareDCCPartial(s.destination, *s.options, offer);
  if (!partial.ok()) return partial.error();
  int64_t offset = partial->offset;
  PartMeta meta = std::move(partial->meta);
  std::optional<std::string> crc32 = ExpectedCRC32(Trim(s.options->Filename), Trim(offer.Filename));
  // A complete partial file needs neither space, resume nor connection; a size of 0 is unknown and
  // does not count as complete.
  if (offer.Size > 0 && offer.Size == offset) return publishComplete(s, offset, crc32);
  if (Error err = refuseWithoutSpace(s, offer, offset)) return err;
  if (offset > 0) {
    bool accepted = false;
    // Only an ordinary offer is negotiated; a reverse one, or one with a token, goes straight to
    // the restart below.
    if (offer.Port >= 1 && Trim(offer.Token).empty()) {
      auto answer = NegotiateDCCResume(s.ctx, *s.conn, s.options->Bot, s.nick, offer, offset,
                                       s.options->ResumeTimeout);
      if (!answer.ok()) return answer.error();
      accepted = *answer;
    }
    if (accepted) {
      LogLine(fmt::format("DCC resume accepted bot={} offset={}", s.options->Bot, offset));
    } else {
      if (offer.Port >= 1 && Trim(offer.Token).empty()) {
        LogLine(fmt::format("DCC resume not acknowledged; restarting safely from zero bot={}",
                            s.options->Bot));
      }
      // OpenPartial accepts only a missing or empty part file at offset 0, so the old bytes must
      // be moved away first.
      if (Error err = QuarantineDCCPartial(s.destination)) return err;
      offset = 0;
      meta = FreshDCCMeta(*s.options, offer);
      // The kept bytes are set aside: the whole file must fit now.
      if (Error err = refuseWithoutSpace(s, offer, offset)) return err;
    }
  }
  auto data = dialOffer(s, offer);
  if (!data.ok()) return data.error();
  // Closes the data connection when the context ends, which wakes a read blocked on it.
  auto stop_watch = CloseConnOnContext(s.ctx, data->get());
  // The watcher reads the bot's completion notice when it comes during the transfer.
  BotChecksumAnnouncements announced(s.options->Package);
  // Until it is stopped, this watcher reads the IRC connection and writes to announced, which has
  // no locking. So announced may be read only after stop_irc_watch_once().
  StopDCCIRCWatch stop_irc_watch =
      StartDCCIRCWatch(s.ctx, *s.conn, **data, s.nick, RequiredChannelsForWatch(*s.options),
                       kIRCReadSlice, [&announced, &s](std::string_view line) {
                         if (auto text = SelectedBotDirectMessage(line, s.options->Bot, s.nick)) {
                           announced.Observe(*text);
                         }
                       });
  // Both the check and the code after the transfer stop the watcher; the kept result means the
  // real stop runs once and both get the same answer.
  std::optional<Error> watch_result;
  auto stop_irc_watch_once = [&] {
    if (!watch_result) watch_result = stop_irc_watch();
    return *watch_result;
  };
  DCCChecksums sums(crc32.has_value(), kComputeMD5);
  DCCVerification verification{.checksums = &sums};
  verification.check = [&](const std::string& sha256) -> pellomira::Result<std::string> {
    // The whole file is here: from now on this task reads the IRC connection alone.
    (void)stop_irc_watch_once();
    // A wrong CRC-32 settles the matter without waiting for the bot's notice.
    auto crc_only = CompareDCCChecksums(crc32, std::nullopt, sums);
    if (!crc_only.ok()) return crc_only.error();
    if (sums.HasMD5()) awaitCompletionNotice(s, announced, s.bot_md5_wait);
    auto both = CompareDCCChecksums(crc32, announced.MD5(), sums);
    if (both.ok()) return both;
    // A non-empty crc_only means the CRC-32 was really compared and matched, which lets it
    // outweigh the MD5.
    return judgeMD5Mismatch(s, both.error(), !crc_only->empty(), sha256);
  };
  DCCStreamOptions stream{.verification = std::move(verification),
                          .idle_limit = s.options->DCCIdleTimeout > Duration::zero()
                                            ? s.options->DCCIdleTimeout
                                            : kDCCIdleLimit,
                          .budget = s.options->Budget};
  auto result = ReceiveDCCStream(s.ctx, **data, s.destination, s.progress, s.bytes_per_second,
                                 offset, meta, stream);
  // Needed here too, because a transfer that failed early never reached the check; the watcher
  // uses locals of this function and must not outlive them.
  Error watch_err = stop_irc_watch_once();
  stop_watch();
  // The watcher only ends a transfer by closing its connection: its reason is the real one,
  // unless the file arrived complete anyway.
  if (!result.ok() && watch_err && !Is(result.error(), kErrXDCCChecksumMismatch)) return watch_err;
  return result;
}

}  // namespace pellomira::transfer
