// The 7-Zip reader of the extractor. 7-Zip never writes into the file system: every byte comes
// through a pipe and passes the extractor's own writer with its limits and name checks.
#include <sys/stat.h>
#include <zlib.h>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/sevenzip.h"
#include "archive/volume.h"
#include "base/log.h"

namespace pellomira::archive {
namespace {

constexpr int64_t kMaxSourceBytes = int64_t{1} << 40;

Result<int64_t> sourceSize(const std::vector<std::string>& volumes) {
  int64_t total = 0;
  for (const std::string& volume : volumes) {
    struct stat st {};
    if (::lstat(volume.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      return kErrInvalidSourceSize;
    }
    if (st.st_size > kMaxSourceBytes - total) return kErrVolumeSizeLimit;
    total += st.st_size;
  }
  if (total == 0) return kErrInvalidSourceSize;
  return total;
}

// The single-stream path needs a checksum for every file that has data.
bool streamable(const std::vector<SevenZipEntry>& entries) {
  bool any_data = false;
  for (const SevenZipEntry& e : entries) {
    if (e.dir || e.size == 0) continue;
    if (!e.has_crc) return false;
    any_data = true;
  }
  return any_data;
}

}  // namespace

Error Extractor::ExtractSevenZip(const std::string& path, const std::vector<std::string>& volumes) {
  auto program = SevenZipBinary();
  if (!program.ok()) return program.error();
  const std::string archive = AbsolutePath(path);
  const bool multi_volume = volumes.size() >= 2 || VolumeLeader(path);
  if (multi_volume) {
    if (Error err = RunSevenZipTest(ctx_, *program, archive)) {
      if (Error cancelled = ctx_.Err()) return cancelled;
      return Wrapf(err, "archive_volume_incomplete_or_corrupt: {}");
    }
  }
  auto listing = RunSevenZipList(ctx_, *program, archive);
  if (!listing.ok()) {
    if (Error cancelled = ctx_.Err()) return cancelled;
    return Wrapf(listing.error(), "archive_7zip_list_failed: {}");
  }
  auto entries = ParseSevenZipList(*listing, limits_, multi_volume);
  if (!entries.ok()) return entries.error();

  auto source = sourceSize(volumes);
  if (!source.ok()) return source.error();
  uint64_t listed = 0;
  for (const SevenZipEntry& e : *entries) listed += static_cast<uint64_t>(e.size);
  if (listed / static_cast<uint64_t>(*source) > limits_.MaxCompressionRatio) {
    return kErrCompressionRatio;
  }

  // Names, conflicts and the entry count are settled before anything is written.
  for (const SevenZipEntry& e : *entries) {
    if (auto target = Reserve(e.name, e.dir); !target.ok()) return target.error();
  }
  ForgetReservations();

  if (streamable(*entries)) {
    bool done = false;
    if (Error err = ExtractSevenZipStream(*program, archive, *entries, done)) return err;
    if (done) return {};
  }
  for (const SevenZipEntry& e : *entries) {
    if (Error err = ctx_.Err()) return err;
    Error err = e.dir ? WriteDir(e.name) : ExtractSevenZipFile(*program, archive, e.name, e.size);
    if (err) return err;
  }
  return {};
}

Error Extractor::ExtractSevenZipFile(const std::string& program, const std::string& archive,
                                     const std::string& name, int64_t size) {
  BoundedBuffer stderr_buf(kErrorOutputLimit);
  auto started =
      Process::Start(ctx_, SevenZipExtractFileCommand(program, archive, name), stderr_buf.Sink());
  if (!started.ok()) return Wrapf(started.error(), "archive_7zip_extract_failed: {}");
  Process& p = **started;
  Error err = WriteFile(name, size, [&p](char* buf, size_t n) { return p.Read(buf, n); });
  if (!err) {
    // A name 7-Zip cannot find yields no data and exit code 0; only the size shows it.
    char extra = 0;
    auto n = p.Read(&extra, 1);
    if (!n.ok() || *n != 0) err = kErr7ZipStreamSizeMismatch;
  }
  if (err) p.Kill();
  Error waited = p.Wait();
  // A stop kills 7-Zip, which then looks like a short entry: report the stop instead.
  if (Error cancelled = ctx_.Err()) return cancelled;
  if (err) return err;
  if (waited) return Wrapf(waited, "archive_7zip_extract_failed: {}");
  return {};
}

// One 7-Zip process streams every file in listing order; the stream is cut by the listed
// sizes and each file is checked against its listed CRC. Any disagreement discards what was
// written and leaves `done` false, so the caller extracts file by file instead; only
// cancellation and a failure to clean up are errors.
Error Extractor::ExtractSevenZipStream(const std::string& program, const std::string& archive,
                                       const std::vector<SevenZipEntry>& entries, bool& done) {
  done = false;
  BoundedBuffer stderr_buf(kErrorOutputLimit);
  auto started =
      Process::Start(ctx_, SevenZipExtractAllCommand(program, archive), stderr_buf.Sink());
  if (!started.ok()) {
    if (Error cancelled = ctx_.Err()) return cancelled;
    return {};
  }
  Process& p = **started;
  uLong crc = 0;
  EntryReader reader = [&p, &crc](char* buf, size_t n) -> Result<size_t> {
    auto got = p.Read(buf, n);
    if (got.ok() && *got > 0) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(*got));
    }
    return got;
  };
  std::string disagreement;
  for (const SevenZipEntry& e : entries) {
    if (ctx_.Err()) break;
    if (e.dir) {
      if (Error err = WriteDir(e.name)) disagreement = err.message();
    } else {
      crc = crc32(0L, Z_NULL, 0);
      if (Error err = WriteFile(e.name, e.size, reader)) {
        disagreement = err.message();
      } else if (e.size > 0 && static_cast<uint32_t>(crc) != e.crc) {
        disagreement = "crc mismatch for " + e.name;
      }
    }
    if (!disagreement.empty()) break;
  }
  if (disagreement.empty() && !ctx_.Err()) {
    char extra = 0;
    auto n = p.Read(&extra, 1);
    if (!n.ok() || *n != 0) disagreement = "stream longer than listed";
  }
  if (!disagreement.empty() || ctx_.Err()) p.Kill();
  Error waited = p.Wait();
  if (Error cancelled = ctx_.Err()) return cancelled;
  if (disagreement.empty() && waited) disagreement = waited.message();
  if (disagreement.empty()) {
    done = true;
    return {};
  }
  Logf("archive: 7-Zip stream of {} not usable ({}); extracting file by file", archive,
       disagreement);
  return DiscardWritten();
}

}  // namespace pellomira::archive
