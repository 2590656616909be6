#include "transfer/http/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/completed_file.h"
#include "base/disk_space.h"
#include "base/files.h"
#include "base/log.h"
#include "base/part_meta.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/http.h"
#include "transfer/http/rate_limit.h"
#include "transfer/http/receive_pipeline.h"

namespace pellomira::transfer {
namespace {

// The body is gathered into pieces of this size before each is written and hashed (the network
// layer hands over 16 KiB at a time, and a write and a wake-up per 16 KiB cost more than the
// copy); as many pieces may wait for the hash (4 MiB).
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr size_t kRingPieces = 16;
// Written bytes are pushed to the disk in the background whenever this many are not yet, so the
// final flush before publishing finds little left to do.
constexpr int64_t kFlushEvery = 8 << 20;
// Rate-limited pieces are at most this size, so the pacing stays smooth.
constexpr size_t kPacedPieceMax = 32 * 1024;

// Rate-limited pieces are at least a hundredth of a second's budget (up to the buffer size), so
// a limited transfer makes about a hundred writes a second instead of spinning byte by byte.
size_t pacingQuantum(int64_t bytes_per_sec) {
  return static_cast<size_t>(
      std::clamp<int64_t>(bytes_per_sec / 100, 1, static_cast<int64_t>(kPacedPieceMax)));
}

// A validator is sent back in If-Range; one this long would make servers refuse the request
// (431) on every later attempt, so such a partial cannot be resumed.
constexpr size_t kMaxValidatorSize = 4 * 1024;

std::string keptValidator(const std::string& value) {
  return value.size() <= kMaxValidatorSize ? value : std::string();
}

// Ends a request at its headers so that its status is handled without reading a body.
const Error kErrStopAtHeaders = Error::Sentinel("response handled at its headers");

Duration timeoutOf(const HTTPClient* client) { return client ? client->timeout : Duration{0}; }

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// One call of DownloadToFile.
class Download {
 public:
  Download(const Context& ctx, const HTTPClient* client, std::string url, std::string dest,
           int64_t expected_size, int64_t bytes_per_sec, std::shared_ptr<Progress> progress,
           const DiskBudget& budget)
      : ctx_(ctx),
        client_(client),
        url_(Trim(url)),
        dest_(Trim(dest)),
        part_(PartPath(dest_)),
        meta_path_(PartMetaPath(dest_)),
        expected_(expected_size),
        bytes_per_sec_(bytes_per_sec),
        progress_(std::move(progress)),
        budget_(budget) {}
  ~Download() { CloseFile(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  DownloadOutcome Run();

 private:
  void DecideResume();
  net::Request Request() const;
  Error OnHeaders(const net::Response& response);
  Error OpenPartial();
  Error HashPrefix(int fd, int64_t n);
  void StartProgress(int64_t total);
  Error OnBody(std::string_view chunk);
  Error CommitPiece();
  DownloadOutcome HandleStatus();
  DownloadOutcome Handle416();
  DownloadOutcome Finish();
  DownloadOutcome Fail(Error err);
  void CloseFile() {
    pipeline_.reset();  // its threads use the file
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Context ctx_;
  const HTTPClient* client_;
  std::string url_;
  std::string dest_;
  std::string part_;
  std::string meta_path_;
  int64_t expected_;
  int64_t bytes_per_sec_;
  std::shared_ptr<Progress> progress_;
  const DiskBudget& budget_;

  PartMeta meta_;
  int64_t offset_ = 0;
  long status_ = 0;
  net::Response stopped_;  // the answer whose status ended the request at its headers
  int64_t total_ = 0;
  int64_t range_end_ = -1;  // last byte a 206 announced; -1 otherwise
  int fd_ = -1;
  int64_t copied_ = 0;
  Sha256 digest_;  // of every byte in the partial file; the pipeline's while it runs
  std::unique_ptr<ReceivePipeline> pipeline_;
  std::span<char> piece_;  // the pipeline's buffer being filled; its first `filled_` bytes are body
  size_t filled_ = 0;
  std::optional<CountingWriter> counter_;
  std::optional<RateLimitedReader> limiter_;
};

DownloadOutcome Download::Run() {
  if (url_.empty()) return {.progress = progress_, .err = kErrEmptyURL};
  if (dest_.empty()) return {.progress = progress_, .err = kErrEmptyDestPath};
  if (Error err = MkdirAll(DirName(dest_), 0755)) return {.progress = progress_, .err = err};

  meta_ = {.url = url_,
           .expected_size = expected_,
           .created_at = FormatRFC3339UTCSeconds(SystemClock().Now())};
  DecideResume();
  if (offset_ > 0 && !IsStrongETag(meta_.etag) && meta_.last_modified.empty()) {
    // Nothing can prove the partial bytes current: download again into the same file.
    meta_.etag.clear();
    meta_.last_modified.clear();
    offset_ = 0;
  }

  auto res = net::Do(
      ctx_, Request(), [this](const net::Response& r) { return OnHeaders(r); },
      [this](std::string_view chunk) { return OnBody(chunk); });
  if (!res.ok()) {
    if (Is(res.error(), kErrStopAtHeaders)) return HandleStatus();
    // Once the body flows, cancellation reads as the context's own error.
    if (fd_ >= 0 && ctx_.Done()) return Fail(ctx_.Err());
    return Fail(res.error());
  }
  return Finish();
}

void Download::DecideResume() {
  struct stat st;
  if (::stat(part_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto stored = ReadPartMeta(meta_path_);
  if (stored.ok() && Trim(stored->url) == url_ && stored->expected_size == expected_) {
    offset_ = st.st_size;
    meta_.etag = keptValidator(stored->etag);
    meta_.last_modified = keptValidator(stored->last_modified);
    if (!stored->created_at.empty()) meta_.created_at = stored->created_at;
    return;
  }
  removeQuietly(part_);
  removeQuietly(meta_path_);
}

net::Request Download::Request() const {
  net::Request req{.url = url_, .timeout = timeoutOf(client_)};
  if (offset_ > 0) {
    req.headers.emplace_back("Range", fmt::format("bytes={}-", offset_));
    if (IsStrongETag(meta_.etag)) {
      req.headers.emplace_back("If-Range", meta_.etag);
    } else if (!meta_.last_modified.empty()) {
      req.headers.emplace_back("If-Range", meta_.last_modified);
    }
  }
  return req;
}

Error Download::OnHeaders(const net::Response& response) {
  status_ = response.status;
  if (status_ < 200 || status_ > 299) {
    stopped_ = response;
    return kErrStopAtHeaders;
  }
  if (status_ == 200 && offset_ > 0) {
    // The range was ignored or If-Range failed: the whole resource follows.
    meta_.etag.clear();
    meta_.last_modified.clear();
    offset_ = 0;
  }
  int64_t total = expected_;
  if (status_ == 200) {
    int64_t length = ContentLength(response);
    if (length >= 0) total = length;
  }
  if (status_ == 206) {
    if (offset_ == 0) return kErrUnexpectedPartialResponse;
    auto range = ValidateContentRange(response.Header("Content-Range"), offset_);
    if (!range.ok()) return range.error();
    total = range->total;
    range_end_ = range->end;
    if (!SameHTTPValidator(meta_, response)) return kErrResumeValidatorChanged;
  }
  std::string etag = keptValidator(response.Header("ETag"));
  std::string last_modified = keptValidator(response.Header("Last-Modified"));
  if (!etag.empty()) meta_.etag = etag;
  if (!last_modified.empty()) meta_.last_modified = last_modified;

  if (expected_ > 0 && total == 0) return kErrZeroLengthResponse;
  // Refused before a byte is written: a partial file from earlier stays as it is.
  int64_t kept = status_ == 206 ? offset_ : 0;
  if (Error err = budget_.Check(DirName(dest_), total > 0 ? total - kept : 0, total)) return err;
  if (Error err = OpenPartial()) return err;
  // Written only now that the answer is accepted, so a refused attempt leaves no side file
  // without a partial file. A lost side file only costs a resume.
  (void)WritePartMeta(meta_path_, meta_);
  StartProgress(total);
  return {};
}

Error Download::OpenPartial() {
  if (offset_ > 0 && status_ == 206) {
    fd_ = ::open(part_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return Errno("open", part_);
    // The digest covers the whole file: the kept bytes first, then what arrives.
    return HashPrefix(fd_, offset_);
  }
  fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  offset_ = 0;
  if (fd_ < 0) return Errno("open", part_);
  return {};
}

Error Download::HashPrefix(int fd, int64_t n) {
  pellomira::Result<int64_t> read = ReadChunks(
      fd, n,
      [this](std::string_view chunk) {
        digest_.Update(chunk);
        return Error{};
      },
      part_);
  if (!read.ok()) return read.error();
  if (*read != n) return Errorf("read {}: partial file shorter than {} bytes", part_, n);
  return {};
}

void Download::StartProgress(int64_t total) {
  total_ = total;
  if (!progress_) {
    progress_ = std::make_shared<Progress>();
    progress_->Start.store(SystemClock().Now());
  } else if (progress_->Start.load() == SysTime{}) {
    progress_->Start.store(SystemClock().Now());
  }
  progress_->Expected.store(total);
  progress_->Resume(offset_);
  counter_.emplace(progress_);
  if (bytes_per_sec_ > 0) limiter_.emplace(nullptr, bytes_per_sec_, ctx_);
  pipeline_ = std::make_unique<ReceivePipeline>(fd_, part_, digest_, offset_,
                                                PipelineOptions{.slot_bytes = kCopyBufferSize,
                                                                .slots = kRingPieces,
                                                                .checkpoint_every = 0,
                                                                .record = nullptr,
                                                                .flush_every = kFlushEvery,
                                                                .sinks = {}});
}

Error Download::OnBody(std::string_view chunk) {
  while (!chunk.empty()) {
    if (Error err = ctx_.Err()) return err;
    size_t n = std::min(chunk.size(), limiter_ ? kPacedPieceMax : kCopyBufferSize);
    if (limiter_) {
      IOResult allowed = limiter_->Reserve(n, pacingQuantum(bytes_per_sec_));
      if (allowed.err) return allowed.err;
      n = allowed.n;
    }
    if (range_end_ >= 0) {
      // Bytes past the announced range would corrupt the partial file for every later resume.
      int64_t room = range_end_ + 1 - (offset_ + copied_);
      if (room <= 0) return kErrIncompletePartialResponse;
      n = std::min(n, static_cast<size_t>(room));
    }
    if (piece_.empty()) piece_ = pipeline_->Buffer();
    n = std::min(n, piece_.size() - filled_);
    std::copy_n(chunk.data(), n, piece_.data() + filled_);
    filled_ += n;
    // A paced download writes every piece: it is not short of time, and a slow one would
    // otherwise hold its bytes in memory for long.
    if (filled_ == piece_.size() || limiter_) {
      if (Error err = CommitPiece()) return err;
    }
    if (limiter_) limiter_->Consume(n);
    (void)counter_->Write(chunk.substr(0, n));
    copied_ += static_cast<int64_t>(n);
    chunk.remove_prefix(n);
  }
  return {};
}

Error Download::CommitPiece() {
  size_t n = filled_;
  piece_ = {};
  filled_ = 0;
  return n > 0 ? pipeline_->Commit(n) : Error{};
}

DownloadOutcome Download::HandleStatus() {
  if (stopped_.status == 404) return Fail(kErrHTTP404);
  if (stopped_.status == 416) return Handle416();
  return Fail(Errorf("http_{}", stopped_.status));
}

DownloadOutcome Download::Handle416() {
  if (offset_ <= 0 || !ValidUnsatisfiedRange(stopped_.Header("Content-Range"), offset_) ||
      !RemotePartComplete(ctx_, client_, url_, meta_, offset_)) {
    return Fail(kErrHTTP416UnverifiedPartial);
  }
  if (Error err = ctx_.Err()) return Fail(err);
  fd_ = ::open(part_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset_) {
    return Fail(kErrHTTP416PartialChanged);
  }
  if (Error err = HashPrefix(fd_, offset_)) return Fail(err);
  CloseFile();
  if (Error err = PublishCompletedFile(part_, dest_)) return Fail(err);
  removeQuietly(meta_path_);
  if (!progress_) {
    progress_ = std::make_shared<Progress>();
    progress_->Start.store(SystemClock().Now());
  }
  progress_->Expected.store(offset_);
  progress_->Downloaded.store(offset_);
  return {.result = DownloadResult{.FilePath = dest_,
                                   .Bytes = offset_,
                                   .SHA256 = digest_.HexDigest(),
                                   .Stamp = StampOf(st)},
          .progress = progress_};
}

DownloadOutcome Download::Fail(Error err) {
  if (pipeline_) {
    // Received bytes are worth keeping for a resume (after a failed write there are none).
    (void)CommitPiece();
    pipeline_->Stop();
    // Bytes whose flush failed may never reach the disk: a resume must not trust them.
    if (pipeline_->FlushFailed() && ::ftruncate(fd_, pipeline_->Durable()) != 0) {
      Logf("cannot cut the partial file {} to its flushed bytes: {}", part_,
           Errno("truncate", part_));
    }
    if (IsDiskFull(err)) {
      int64_t received = pipeline_->Committed();
      err = budget_.Full(DirName(dest_), total_ > 0 ? total_ - received : 0, total_);
    }
  }
  CloseFile();
  return {.progress = progress_, .err = std::move(err)};
}

DownloadOutcome Download::Finish() {
  if (Error err = CommitPiece()) return Fail(err);
  Error flushed = pipeline_->Finish();
  if (flushed) return Fail(flushed);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(Errno("stat", part_));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errno("close", part_));

  int64_t received = offset_ + copied_;
  if (status_ == 206 && (range_end_ + 1 != received || total_ != received)) {
    return Fail(kErrIncompletePartialResponse);
  }
  bool size_ok = total_ < 0 || (total_ <= 0 && expected_ <= 0) || total_ == received;
  if (!size_ok) {
    return Fail(
        Error::Wrap(kErrSizeMismatch,
                    fmt::format("http_size_mismatch: received={} expected={}", received, total_)));
  }
  if (Error err = PublishCompletedFile(part_, dest_)) return Fail(err);
  removeQuietly(meta_path_);
  return {.result = DownloadResult{.FilePath = dest_,
                                   .Bytes = received,
                                   .SHA256 = digest_.HexDigest(),
                                   .Stamp = StampOf(st)},
          .progress = progress_};
}

}  // namespace

DownloadOutcome DownloadToFile(const Context& ctx, const HTTPClient* client, std::string url,
                               std::string dest, int64_t expected_size, int64_t bytes_per_sec,
                               std::shared_ptr<Progress> progress, const DiskBudget& budget) {
  Download download(ctx, client, std::move(url), std::move(dest), expected_size, bytes_per_sec,
                    std::move(progress), budget);
  return download.Run();
}

bool RemotePartComplete(const Context& ctx, const HTTPClient* client, const std::string& url,
                        const PartMeta& meta, int64_t offset) {
  if (offset <= 0 || (meta.etag.empty() && meta.last_modified.empty())) return false;
  auto head = net::Do(ctx, {.method = "HEAD", .url = url, .timeout = timeoutOf(client)});
  if (head.ok() && head->status == 200 && ContentLength(*head) == offset &&
      SameHTTPValidator(meta, *head)) {
    return true;
  }
  std::optional<net::Response> probe;
  auto res =
      net::Do(ctx, {.url = url, .headers = {{"Range", "bytes=0-0"}}, .timeout = timeoutOf(client)},
              [&probe](const net::Response& r) {
                probe = r;
                return kErrStopAtHeaders;
              });
  (void)res;  // only the captured headers count
  if (!probe || probe->status != 206 || !SameHTTPValidator(meta, *probe)) return false;
  auto range = ValidateContentRange(probe->Header("Content-Range"), 0);
  return range.ok() && range->end == 0 && range->total == offset;
}

}  // namespace pellomira::transfer
