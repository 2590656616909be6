/*
 * Extracts the archives found inside a tree and measures what the tree holds. ExpandNested first
 * lists the archives, then extracts them one at a time, measuring before each to work out the
 * remaining allowance and after each to check the result. The list is complete before anything is
 * extracted, so newly created files do not join this pass.
 */
#include "archive/nested.h"

#include <vector>

#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/names.h"
#include "archive/walk.h"

namespace pellomira::archive {
namespace {

constexpr size_t kMaxNestedArchives = 128;

struct Found {
  std::string path;
  std::string rel;
};

}  // namespace

Result<StageUsage> MeasureStageUsage(const Context& ctx, const std::string& dir, Limits limits) {
  limits = WithDefaults(limits);
  StageUsage usage;
  Error err = WalkTree(
      dir, [&](const std::string&, const std::string& rel, const struct stat& st) -> Error {
        if (Error e = ctx.Err()) return e;
        if (rel == ".") return {};
        if (++usage.entries > limits.MaxEntries) return kErrTooManyEntries;
        if (S_ISDIR(st.st_mode)) return {};
        if (!S_ISREG(st.st_mode)) return kErrSpecialEntry;
        if (st.st_size > limits.MaxTotalBytes - usage.bytes) return kErrUncompressedLimit;
        usage.bytes += st.st_size;
        return {};
      });
  if (err) return err;
  return usage;
}

Error ExpandNested(const Context& ctx, const std::string& staging, Limits limits, int depth) {
  if (depth <= 0) return {};
  limits = WithDefaults(limits);
  std::vector<Found> archives;
  Error err = WalkTree(
      staging,
      [&](const std::string& path, const std::string& rel, const struct stat& st) -> Error {
        if (Error e = ctx.Err()) return e;
        if (S_ISDIR(st.st_mode)) return {};
        if (!S_ISREG(st.st_mode)) return kErrSpecialEntry;
        if (Supported(path)) archives.push_back({path, rel});
        return {};
      });
  if (err) return err;
  if (archives.size() > kMaxNestedArchives) return kErrNestedCountLimit;

  for (const Found& a : archives) {
    auto usage = MeasureStageUsage(ctx, staging, limits);
    if (!usage.ok()) return usage.error();
    // A remaining allowance of 0 must stop here, because Limits treats 0 as unset and passing it
    // on would mean the full default.
    if (usage->bytes >= limits.MaxTotalBytes || usage->entries >= limits.MaxEntries) {
      return kErrUncompressedLimit;
    }
    Limits inner = limits;
    // With MaxEntries 100 and 60 entries in the tree, the inner extraction may create 40.
    inner.MaxEntries = limits.MaxEntries - usage->entries;
    inner.MaxTotalBytes = limits.MaxTotalBytes - usage->bytes;
    auto extracted = ExtractArchive(ctx, a.path, "", inner, depth - 1, nullptr);
    if (!extracted.ok()) {
      // Cancellation is returned as it is, not wrapped as a failure of this archive.
      if (Error cancelled = ctx.Err()) return cancelled;
      return Wrapf(extracted.error(), "archive_nested_failed: {1}: {0}", a.rel);
    }
    // Counts what the inner limits do not, such as the new ".extracted" directory itself.
    if (auto after = MeasureStageUsage(ctx, staging, limits); !after.ok()) return after.error();
  }
  return {};
}

}  // namespace pellomira::archive
