/*
 * Adds up the file sizes an archive declares, picking a ZIP, TAR or 7-Zip route by the file name.
 * Each route stops at the first entry that breaks a limit or a rule, so a returned total means
 * that the whole listing was accepted. SizeTotal keeps the sum and the size limits for all three
 * routes.
 */
#include "archive/preflight.h"

#include "archive/errors.h"
#include "archive/names.h"
#include "archive/sevenzip.h"
#include "archive/tar_reader.h"
#include "archive/volume.h"
#include "archive/zip_reader.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// The running total of declared file sizes, within the limits.
class SizeTotal {
 public:
  explicit SizeTotal(const Limits& limits) : limits_(limits) {}
  Error Add(int64_t size) {
    // Subtracting from the limit instead of adding to the total keeps the test free of overflow.
    // With a total limit of 100 and 70 already counted, a size of 30 passes and 31 is refused.
    if (size < 0 || size > limits_.MaxFileBytes || size > limits_.MaxTotalBytes - total_) {
      return kErrUncompressedLimit;
    }
    total_ += size;
    return {};
  }
  int64_t Total() const { return total_; }

 private:
  const Limits& limits_;
  int64_t total_ = 0;
};

Result<int64_t> estimateZIP(const Context& ctx, const std::string& path, const Limits& limits) {
  auto zip = OpenZip(path);
  if (!zip.ok()) return zip.error();
  zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  if (count > limits.MaxEntries) return kErrTooManyEntries;
  SizeTotal total(limits);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (Error err = ctx.Err()) return err;
    auto entry = ZipEntry(zip->get(), static_cast<zip_uint64_t>(i));
    if (!entry.ok()) return entry.error();
    if (auto name = ValidName(entry->name); !name.ok()) return name.error();
    // A link is refused even if it is also flagged as a directory; the special flag alone is
    // tolerated on directories.
    if (entry->symlink || (!entry->dir && entry->special)) return kErrSpecialEntry;
    if (entry->dir) continue;
    // The declared size is unsigned, so it is compared before the cast, which could otherwise turn
    // it negative.
    if (entry->size > static_cast<uint64_t>(INT64_MAX)) return kErrUncompressedLimit;
    if (Error err = total.Add(static_cast<int64_t>(entry->size))) return err;
  }
  return total.Total();
}

Result<int64_t> estimateTAR(const Context& ctx, const std::string& path, bool gzip,
                            const Limits& limits) {
  auto reader = TarReader::Open(path, gzip);
  if (!reader.ok()) return reader.error();
  SizeTotal total(limits);
  TarReader::Entry entry;
  for (int count = 0;;) {
    if (Error err = ctx.Err()) return err;
    auto more = (*reader)->Next(entry);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // Directories count towards the entry limit, though they add nothing to the size.
    if (++count > limits.MaxEntries) return kErrTooManyEntries;
    if (auto name = ValidName(entry.name); !name.ok()) return name.error();
    if (entry.kind == TarReader::Kind::kDir) continue;
    if (entry.kind != TarReader::Kind::kFile) return kErrSpecialEntry;
    if (Error err = total.Add(entry.size)) return err;
  }
  return total.Total();
}

Result<int64_t> estimateSevenZip(const Context& ctx, const std::string& path,
                                 const Limits& limits) {
  auto program = SevenZipBinary();
  if (!program.ok()) return program.error();
  auto listing = RunSevenZipList(ctx, *program, AbsolutePath(path));
  if (!listing.ok()) {
    // A stop also makes the listing fail; its own error is returned unwrapped so that callers can
    // recognise it.
    if (Error cancelled = ctx.Err()) return cancelled;
    return Wrapf(listing.error(), "archive_7zip_list_failed: {}");
  }
  auto volumes = CollectVolumes(path);
  if (!volumes.ok()) return volumes.error();
  // A set of which only the leading volume is found still counts as multi-volume, by its name.
  bool multi_volume = volumes->size() >= 2 || VolumeLeader(path);
  auto entries = ParseSevenZipList(*listing, limits, multi_volume);
  if (!entries.ok()) return entries.error();
  SizeTotal total(limits);
  for (const SevenZipEntry& e : *entries) {
    if (e.dir) continue;
    if (Error err = total.Add(e.size)) return err;
  }
  return total.Total();
}

}  // namespace

Result<int64_t> EstimateOutputBytes(const Context& ctx, const std::string& path, Limits limits) {
  limits = WithDefaults(limits);
  std::string lower = ToLower(path);
  if (EndsWith(lower, ".zip")) return estimateZIP(ctx, path, limits);
  if (EndsWith(lower, ".tar") || EndsWith(lower, ".tar.gz") || EndsWith(lower, ".tgz")) {
    // Of the three suffixes only a plain ".tar" is read without gzip.
    return estimateTAR(ctx, path, !EndsWith(lower, ".tar"), limits);
  }
  if (EndsWith(lower, ".rar") || EndsWith(lower, ".7z") || VolumeLeader(path)) {
    return estimateSevenZip(ctx, path, limits);
  }
  return kErrFormatUnsupported;
}

}  // namespace pellomira::archive
