/*
 * Records the digests of an archive's volumes and later deletes those files if they still match.
 * Both steps hash whole files with FileDigest, so a cancelled context can stop them midway. The
 * path and digest pairs from the snapshot are what the deletion compares against.
 */
#include "archive/cleanup.h"

#include <unistd.h>

#include <cerrno>

#include "archive/digest.h"
#include "archive/errors.h"
#include "archive/volume.h"

namespace pellomira::archive {
namespace {

// Whether the file still matches: true to delete, false when it is already gone.
Result<bool> unchanged(const Context& ctx, const CleanupFile& file) {
  auto digest = FileDigest(ctx, file.path);
  if (!digest.ok()) {
    // The order matters: a missing file is fine, and a cancelled context must not be reported as a
    // changed source, which any other digest error becomes.
    if (IsNotExist(digest.error())) return false;
    if (Error cancelled = ctx.Err()) return cancelled;
    return kErrSourceChanged;
  }
  if (*digest != file.sha256) return kErrSourceChanged;
  return true;
}

}  // namespace

Result<std::vector<CleanupFile>> SnapshotCleanupFiles(const Context& ctx,
                                                      const std::string& archive,
                                                      const std::string& digest) {
  auto volumes = CollectVolumes(archive);
  if (!volumes.ok()) return volumes.error();
  std::vector<CleanupFile> files;
  for (size_t i = 0; i < volumes->size(); ++i) {
    const std::string& volume = (*volumes)[i];
    auto d = FileDigest(ctx, volume);
    if (!d.ok()) return d.error();
    if (i == 0 && *d != digest) return kErrSourceChanged;  // the archive itself comes first
    files.push_back({volume, *d});
  }
  return files;
}

Error CleanupOriginalFiles(const Context& ctx, const std::vector<CleanupFile>& files) {
  for (const CleanupFile& file : files) {
    if (Error err = ctx.Err()) return err;
    auto ok = unchanged(ctx, file);
    if (!ok.ok()) return ok.error();
  }
  // Each file is hashed again right before its unlink, as it may have changed since the first
  // pass. If this pass stops halfway, a repeat call skips the files already deleted.
  for (const CleanupFile& file : files) {
    if (Error err = ctx.Err()) return err;
    auto ok = unchanged(ctx, file);
    if (!ok.ok()) return ok.error();
    if (*ok && ::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
      return Errno("remove", file.path);
    }
  }
  return {};
}

}  // namespace pellomira::archive
