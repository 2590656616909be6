// The state of one extraction: every entry of every archive format is created through this
// object, which checks names, conflicts, counts and sizes, and writes only below its staging
// directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/limits.h"
#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

struct SevenZipEntry;
struct ZipEntryInfo;

// Reads up to `size` bytes of one entry's data into `buf`: the count read, 0 at the end of the
// data, or an error.
using EntryReader = std::function<Result<size_t>(char* buf, size_t size)>;

inline constexpr size_t kCopyChunk = 128 * 1024;

class Extractor {
 public:
  // `limits` must already carry their defaults. `progress` may be null; `estimate` is the
  // expected total reported with progress. Not thread-safe: one extraction, one thread.
  Extractor(Context ctx, std::string staging, Limits limits, ProgressFunc progress,
            int64_t estimate);

  // Checks and records an entry name. Returns the path to create below the staging directory
  // (the staging directory itself for the top directory). Errors: kErrUnsafePath (also for a
  // file named like the top directory), kErrTooManyEntries, kErrConflictingPath for names that
  // differ only in letter case, a file that is also a directory, and a file listed twice.
  Result<std::string> Reserve(std::string_view name, bool is_dir);

  // Creates one file of exactly `size` bytes from `reader`. Errors: kErrUncompressedLimit,
  // Reserve's errors, file-system errors, the reader's error, kErrTruncatedEntry when the data
  // ends early, ctx.Err() (checked before every 128 KiB chunk).
  Error WriteFile(std::string_view name, int64_t size, const EntryReader& reader);

  // Creates one directory (and its parents). Errors: Reserve's errors, file-system errors.
  Error WriteDir(std::string_view name);

  // The readers of each format; see zip.cc, tar.cc and sevenzip_extract.cc.
  Error ExtractZIP(const std::string& path);
  Error ExtractTAR(const std::string& path, bool gzip);
  Error ExtractSevenZip(const std::string& path, const std::vector<std::string>& volumes);
  Error ExtractSevenZipFile(const std::string& program, const std::string& archive,
                            const std::string& name, int64_t size);

  // True when an entry whose lower-cased path is `key` was reserved.
  bool ReservedKey(const std::string& key) const { return kinds_.count(key) != 0; }
  // Forgets every reservation (count and both maps), keeping what was written.
  void ForgetReservations();
  // Removes everything below the staging directory and resets every counter, as if nothing
  // had been extracted yet.
  Error DiscardWritten();

  int64_t WrittenBytes() const { return written_; }

 private:
  Error CopyData(int fd, const std::string& path, int64_t size, const EntryReader& reader);
  Error WriteDeflated(struct zip* zip, uint64_t index, const ZipEntryInfo& entry);
  Error ExtractSevenZipStream(const std::string& program, const std::string& archive,
                              const std::vector<SevenZipEntry>& entries, bool& done);

  Context ctx_;
  std::string staging_;
  Limits limits_;
  ProgressFunc progress_;
  int64_t estimate_ = 0;
  int entries_ = 0;
  int64_t committed_ = 0;
  int64_t written_ = 0;
  std::unordered_map<std::string, bool> kinds_;  // lower-cased path -> is directory
  std::unordered_map<std::string, std::string> spellings_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace pellomira::archive
