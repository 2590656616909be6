#include "transfer/irc/dcc_receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/completed_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "transfer/http/rate_limit.h"
#include "transfer/irc/channel_watch.h"
#include "transfer/irc/dcc_checkpoints.h"
#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/dcc_resume.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/reverse_dcc.h"

namespace pellomira::transfer {
namespace {

// The data connection as a Reader; the stream has no read time limit of its own.
class DccReader : public Reader {
 public:
  explicit DccReader(IRCConn& conn) : conn_(conn) {}
  IOResult Read(std::span<char> buf) override {
    auto n = conn_.Read(buf.data(), buf.size(), SteadyClock::time_point::max());
    if (!n.ok()) return {0, Is(n.error(), kErrEOF) ? kEOF : n.error()};
    return {*n, {}};
  }

 private:
  IRCConn& conn_;
};

class Receiver {
 public:
  Receiver(const Context& ctx, IRCConn& data, std::string dest, std::shared_ptr<Progress> progress,
           int64_t offset, PartMeta meta)
      : ctx_(ctx),
        data_(data),
        dest_(std::move(dest)),
        part_(PartPath(dest_)),
        progress_(std::move(progress)),
        received_(offset),
        meta_(std::move(meta)) {}
  ~Receiver() {
    checkpoints_.reset();  // its threads use the file
    if (fd_ >= 0) ::close(fd_);
  }

  pellomira::Result<DownloadResult> Run(int64_t bytes_per_second);

 private:
  Error OpenPartial();
  Error Checkpoint();
  Error Record(int64_t bytes, const std::string& sha256);
  // Records a checkpoint and returns `err`: the bytes so far stay provable.
  Error Stop(Error err) {
    (void)Checkpoint();
    return err;
  }
  Error Take(std::string_view bytes);
  pellomira::Result<DownloadResult> Finish();

  const Context& ctx_;
  IRCConn& data_;
  std::string dest_;
  std::string part_;
  std::shared_ptr<Progress> progress_;
  int64_t received_;
  PartMeta meta_;  // the hashing threads' while they run
  Sha256 hash_;
  int fd_ = -1;
  std::unique_ptr<DCCCheckpoints> checkpoints_;
};

Error Receiver::OpenPartial() {
  int64_t offset = received_;
  if (offset == 0) {
    if (Error err = WritePartMeta(PartMetaPath(dest_), meta_)) return err;
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    if (errno != EEXIST) return Errno("open", part_);
    // An attempt that stopped before its first checkpoint left the file empty: reuse it.
  }
  fd_ = ::open(part_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset) {
    return kErrDCCPartialChanged;
  }
  if (offset == 0) return {};
  auto read = ReadChunks(
      fd_, offset,
      [&](std::string_view chunk) {
        hash_.Update(chunk);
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
  if (!checkpoints_) return {};
  return checkpoints_->Finish();
}

Error Receiver::Record(int64_t bytes, const std::string& sha256) {
  meta_.checkpoint_bytes = bytes;
  meta_.checkpoint_sha256 = sha256;
  return WritePartMeta(PartMetaPath(dest_), meta_);
}

Error Receiver::Take(std::string_view bytes) {
  int64_t expected = progress_->Expected.load();
  if (expected > 0 && received_ + static_cast<int64_t>(bytes.size()) > expected) {
    return Stop(kErrDCCReceivedMoreThanAnnounced);
  }
  if (Error err = WriteAll(fd_, bytes, part_)) return err;
  Error background = checkpoints_->Commit(bytes.size());
  received_ += static_cast<int64_t>(bytes.size());
  progress_->Downloaded.store(received_);
  auto pos = static_cast<uint32_t>(received_);
  std::array<char, 4> ack = {static_cast<char>(pos >> 24), static_cast<char>(pos >> 16),
                             static_cast<char>(pos >> 8), static_cast<char>(pos)};
  if (Error err = data_.Write(std::string_view(ack.data(), ack.size()))) {
    // A stop closes the connection under the write; report the stop, not the closed socket.
    return Stop(ctx_.Done() ? ctx_.Err() : Wrapf(err, "xdcc_ack_write_failed: {}"));
  }
  return background;
}

pellomira::Result<DownloadResult> Receiver::Finish() {
  int64_t expected = progress_->Expected.load();
  if (expected > 0 && received_ != expected) {
    return Stop(NewXDCCTransferIncompleteError({.Received = received_, .Expected = expected}));
  }
  if (received_ == 0) return kErrDCCEmptyTransfer;
  if (Error err = Checkpoint()) return err;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errno("stat", part_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errno("close", part_);
  if (::lstat(dest_.c_str(), &st) == 0) return kErrDownloadTargetExists;
  if (errno != ENOENT) return Errno("lstat", dest_);
  auto stamp = StatFile(part_);
  if (!stamp.ok()) return stamp.error();
  if (Error err = PublishCompletedFile(part_, dest_)) return err;
  ::unlink(PartMetaPath(dest_).c_str());
  return DownloadResult{
      .FilePath = dest_, .Bytes = received_, .SHA256 = hash_.HexDigest(), .Stamp = stamp->Stamp};
}

pellomira::Result<DownloadResult> Receiver::Run(int64_t bytes_per_second) {
  if (Error err = OpenPartial()) return err;
  checkpoints_ = std::make_unique<DCCCheckpoints>(
      fd_, part_, hash_, received_, kDCCCheckpointBytes,
      [this](int64_t bytes, const std::string& sha256) { return Record(bytes, sha256); });
  progress_->Resume(received_);
  DccReader conn_reader(data_);
  std::unique_ptr<RateLimitedReader> limited;
  Reader* reader = &conn_reader;
  if (bytes_per_second > 0) {
    limited = std::make_unique<RateLimitedReader>(&conn_reader, bytes_per_second, ctx_);
    reader = limited.get();
  }
  while (!ctx_.Done()) {
    std::span<char> buf = checkpoints_->Buffer();
    IOResult r = reader->Read(buf);
    if (r.n > 0) {
      if (Error err = Take(std::string_view(buf.data(), r.n))) return err;
    }
    if (Is(r.err, kEOF)) return Finish();
    if (r.err) return Stop(ctx_.Done() ? ctx_.Err() : r.err);
  }
  return Stop(ctx_.Err());
}

}  // namespace

pellomira::Result<DownloadResult> ReceiveDCCStream(const Context& ctx, IRCConn& data,
                                                   const std::string& dest,
                                                   const std::shared_ptr<Progress>& progress,
                                                   int64_t bytes_per_second, int64_t offset,
                                                   PartMeta meta) {
  std::shared_ptr<Progress> p = progress ? progress : std::make_shared<Progress>();
  Receiver receiver(ctx, data, dest, p, offset, std::move(meta));
  return receiver.Run(bytes_per_second);
}

namespace {

// An offer whose size the verified partial file already holds: publish without connecting.
pellomira::Result<DownloadResult> publishComplete(XDCCSession& s, int64_t offset) {
  struct stat st;
  if (::lstat(s.destination.c_str(), &st) == 0) return kErrDownloadTargetExists;
  if (errno != ENOENT) return Errno("lstat", s.destination);
  std::string part = PartPath(s.destination);
  auto digest = HashDCCPrefix(part, offset);
  if (!digest.ok()) return digest.error();
  auto state = StatFile(part);
  if (!state.ok()) return state.error();
  if (Error err = PublishCompletedFile(part, s.destination)) return err;
  ::unlink(PartMetaPath(s.destination).c_str());
  if (s.progress) s.progress->Downloaded.store(offset);
  return DownloadResult{
      .FilePath = s.destination, .Bytes = offset, .SHA256 = *digest, .Stamp = state->Stamp};
}

pellomira::Result<std::unique_ptr<IRCConn>> dialOffer(XDCCSession& s, const DCCOffer& offer) {
  if (offer.Reverse() && !s.options->ReverseDCCEnabled) {
    return Error::Wrap(kErrReverseDCCDisabled, "reverse_dcc_disabled: reverse_dcc_disabled");
  }
  Duration timeout =
      s.options->DCCTimeout > Duration::zero() ? s.options->DCCTimeout : kDefaultDCCTimeout;
  if (offer.Reverse()) return AcceptReverseDCC(s, offer, std::max(timeout, kMinReverseDCCWait));
  auto conn = IRCConn::Dial(s.ctx, IPText(offer.IP), offer.Port, timeout);
  if (!conn.ok() && !s.ctx.Done()) {
    return Error::Wrap(kErrDCCConnectFailed, "dcc_connect_failed: " + conn.error().message());
  }
  return conn;
}

}  // namespace

pellomira::Result<DownloadResult> DCCDownload(XDCCSession& s, const DCCOffer& offer) {
  auto partial = PrepareDCCPartial(s.destination, *s.options, offer);
  if (!partial.ok()) return partial.error();
  int64_t offset = partial->offset;
  PartMeta meta = std::move(partial->meta);
  if (offer.Size > 0 && offer.Size == offset) return publishComplete(s, offset);
  if (offset > 0) {
    bool accepted = false;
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
      if (Error err = QuarantineDCCPartial(s.destination)) return err;
      offset = 0;
      meta = FreshDCCMeta(*s.options, offer);
    }
  }
  auto data = dialOffer(s, offer);
  if (!data.ok()) return data.error();
  auto stop_watch = CloseConnOnContext(s.ctx, data->get());
  StopDCCIRCWatch stop_irc_watch =
      StartDCCIRCWatch(s.ctx, *s.conn, **data, s.nick, RequiredChannelsForWatch(*s.options));
  auto result =
      ReceiveDCCStream(s.ctx, **data, s.destination, s.progress, s.bytes_per_second, offset, meta);
  Error watch_err = stop_irc_watch();
  stop_watch();
  // The watcher only ends a transfer by closing its connection: its reason is the real one,
  // unless the file arrived complete anyway.
  if (!result.ok() && watch_err) return watch_err;
  return result;
}

}  // namespace pellomira::transfer
