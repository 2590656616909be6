/*
 * Creates archive entries below a staging directory while enforcing name, count and size limits.
 * WriteFile and WriteDir pass each name through Reserve first, so they create nothing before the
 * path is checked and recorded. File data then flows from the reader through one reused buffer in
 * CopyData. committed_ adds up finished files for the total limit, while written_ counts bytes as
 * they land, for progress.
 */
#include "archive/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "archive/errors.h"
#include "archive/names.h"
#include "archive/walk.h"
#include "base/files.h"
#include "base/strings.h"

namespace pellomira::archive {

Extractor::Extractor(Context ctx, std::string staging, Limits limits, ProgressFunc progress,
                     int64_t estimate)
    : ctx_(std::move(ctx)),
      staging_(std::move(staging)),
      limits_(limits),
      progress_(std::move(progress)),
      estimate_(estimate),
      buf_(std::make_unique<char[]>(kCopyChunk)) {}

// Walks every prefix of the path, so "a/b.txt" records "a" as a directory and "a/b.txt" as a file.
// A later "A/c.txt" folds its parent to the known key "a" but spells it differently, so it
// conflicts. Parents recorded this way do not add to entries_.
Result<std::string> Extractor::Reserve(std::string_view name, bool is_dir) {
  auto clean = ValidName(name);
  if (!clean.ok()) return clean.error();
  if (clean->empty()) {
    if (is_dir) return staging_;
    return kErrUnsafePath;
  }
  if (++entries_ > limits_.MaxEntries) return kErrTooManyEntries;
  const std::string& rel = *clean;
  size_t end = 0;
  for (;;) {
    size_t slash = rel.find('/', end);
    bool whole = slash == std::string::npos;
    std::string prefix = whole ? rel : rel.substr(0, slash);
    bool dir_kind = !(whole && !is_dir);
    std::string key = FoldKey(prefix);
    auto it = kinds_.find(key);
    if (it != kinds_.end()) {
      // Only a directory may appear again, and only with the same spelling; a repeated file fails
      // on the last test.
      if (spellings_[key] != prefix || it->second != dir_kind || !dir_kind) {
        return kErrConflictingPath;
      }
    } else {
      kinds_.emplace(key, dir_kind);
      spellings_.emplace(key, prefix);
    }
    if (whole) break;
    end = slash + 1;
  }
  return staging_ + "/" + rel;
}

Error Extractor::WriteFile(std::string_view name, int64_t size, const EntryReader& reader) {
  // Subtracting avoids an overflow in committed_ + size: with a total limit of 100 and 70
  // committed, 30 passes and 31 fails.
  if (size < 0 || size > limits_.MaxFileBytes || size > limits_.MaxTotalBytes - committed_) {
    return kErrUncompressedLimit;
  }
  auto target = Reserve(name, false);
  if (!target.ok()) return target.error();
  if (Error err = MkdirAll(DirName(*target), 0700)) return err;
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", *target);
  Error err = CopyData(fd, *target, size, reader);
  if (::close(fd) != 0 && !err) err = Errno("close", *target);
  if (err) return err;
  committed_ += size;
  return {};
}

Error Extractor::CopyData(int fd, const std::string& path, int64_t size,
                          const EntryReader& reader) {
  int64_t copied = 0;
  // A 300 KiB file takes chunks of 128, 128 and 44 KiB; for size 0 the reader is never called.
  while (copied < size) {
    if (Error err = ctx_.Err()) return err;
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, size - copied));
    size_t got = 0;
    while (got < want) {  // the chunk is read in full unless the data ends
      auto n = reader(buf_.get() + got, want - got);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    for (size_t off = 0; off < got;) {
      ssize_t w = ::write(fd, buf_.get() + off, got - off);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so EIO is reported instead and the loop cannot spin.
      if (w <= 0) return w < 0 ? Errno("write", path) : Errno("write", path, EIO);
      off += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(got);
    written_ += static_cast<int64_t>(got);
    if (progress_ && got > 0) progress_("extracting", written_, estimate_);
    if (got < want) return kErrTruncatedEntry;
  }
  return {};
}

Error Extractor::WriteDir(std::string_view name) {
  auto target = Reserve(name, true);
  if (!target.ok()) return target.error();
  if (*target == staging_) return {};
  return MkdirAll(*target, 0700);
}

void Extractor::ForgetReservations() {
  entries_ = 0;
  kinds_.clear();
  spellings_.clear();
}

// The counters are reset only after every removal has succeeded; the staging directory itself
// stays.
Error Extractor::DiscardWritten() {
  auto names = ReadDirNames(staging_);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(staging_, name), ec);
    if (ec) return Errno("remove", JoinPath(staging_, name), ec.value());
  }
  ForgetReservations();
  committed_ = 0;
  written_ = 0;
  return {};
}

}  // namespace pellomira::archive
