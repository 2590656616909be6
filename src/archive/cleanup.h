// The original archive files of a job: their digests when the result is recorded, and their
// deletion once the result is proven to be in place.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

struct CleanupFile {
  std::string path;
  std::string sha256;  // lower-case hex of the file when it was recorded
};

// The volumes of `archive` (the archive alone for a single file) with their digests, in set
// order. Errors: volume-set errors, digest errors, kErrSourceChanged when the archive no
// longer has `digest`, ctx.Err().
Result<std::vector<CleanupFile>> SnapshotCleanupFiles(const Context& ctx,
                                                      const std::string& archive,
                                                      const std::string& digest);

// Deletes the recorded files, in two passes so that nothing is deleted unless every file still
// has its recorded digest. Files that are already gone are skipped. Errors:
// kErrSourceChanged, the delete error, ctx.Err().
Error CleanupOriginalFiles(const Context& ctx, const std::vector<CleanupFile>& files);

}  // namespace pellomira::archive
