// libarchive behind a small adapter for plain and gzip-compressed TAR. Internal to the archive
// subsystem.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "archive/gzip_reader.h"
#include "base/error.h"

namespace pellomira::archive {

// libarchive converts entry names through the thread's locale; under the C locale every
// non-ASCII name would fail to convert. Holds C.UTF-8 for the current thread while alive.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope();
  ~Utf8LocaleScope();
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Follows the raw 512-byte headers of a TAR stream as its bytes pass by, because libarchive
// reads several unknown entry types as regular files.
class TarHeaderTrack {
 public:
  void Feed(const char* data, size_t size);
  // `size` bytes passed without being read; they must lie inside entry data.
  void Skip(int64_t size);
  // The type flag of the entry whose first header starts at `offset`, after the pax and GNU
  // long-name headers before it; 0xff when unknown.
  unsigned char EntryType(int64_t offset) const;

 private:
  struct Header {
    unsigned char type;
    int64_t data_bytes;
  };
  void OnHeader();

  std::map<int64_t, Header> headers_;
  char block_[512] = {};
  size_t filled_ = 0;
  int64_t offset_ = 0;  // of the next byte fed
  int64_t skip_ = 0;    // data bytes still to pass before the next header
  bool broken_ = false;
};

// One TAR archive being read, entry by entry.
class TarReader {
 public:
  enum class Kind { kFile, kDir, kOther };
  struct Entry {
    std::string name;
    Kind kind = Kind::kOther;
    int64_t size = 0;
  };

  // Opens the file, through a gzip decompressor when `gzip`. Errors: "tar: <reason>", the
  // open error.
  static Result<std::unique_ptr<TarReader>> Open(const std::string& path, bool gzip);

  // The next entry; false at the end of the archive. Warnings are accepted; other failures
  // are "tar: <reason>" or the gzip decompressor's error.
  Result<bool> Next(Entry& entry);
  // Reads the current entry's data: the count, 0 at its end, "tar: <reason>" or the gzip
  // decompressor's error.
  Result<size_t> Read(char* buf, size_t size);

 private:
  TarReader() = default;
  Error LastError() const;

  static la_ssize_t ReadSource(struct archive* a, void* self, const void** buffer);
  static la_int64_t SkipSource(struct archive* a, void* self, la_int64_t request);

  Utf8LocaleScope locale_;
  std::unique_ptr<GzipFile> gzip_;
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<char[]> buf_;
  Error source_err_;
  TarHeaderTrack track_;
  std::unique_ptr<struct archive, ArchiveFree> archive_;

 public:
  ~TarReader();
};

}  // namespace pellomira::archive
