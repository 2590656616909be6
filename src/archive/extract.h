// The extraction engine: turns one verified archive into a finished directory beside it,
// named after the archive with ".extracted" appended, marked with the archive's digest.
#pragma once

#include <string>

#include "archive/limits.h"
#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// Extracts `archive` whose SHA-256 is `digest` (64 hex characters), expanding archives inside
// it up to `nested_depth` (0 to 3) levels. Writes only into a private staging directory beside
// the archive, which is removed on every way out; on success renames it to the destination and
// returns that path. A destination that is already a finished directory for this digest and
// volume set is returned without work. `progress` (may be null) receives "preflight",
// "extracting", "nested" and "publishing".
// Errors: kErrDigestMissing, kErrNestedDepthInvalid, kErrFormatUnsupported,
// kErrSourceNotRegular, kErrDestinationExists, kErrVolumeChanged, kErrReservedPath, every
// error of the readers, the estimate, the space check and the nested expansion, ctx.Err().
// Nothing outside the staging directory is created or changed by a failed extraction.
Result<std::string> ExtractVerifiedNestedProgress(const Context& ctx, const std::string& archive,
                                                  const std::string& digest, Limits limits,
                                                  int nested_depth, ProgressFunc progress);

// The same without the digest and depth validation; an empty digest writes no marker (nested
// archives are extracted this way).
Result<std::string> ExtractArchive(const Context& ctx, const std::string& archive,
                                   const std::string& digest, Limits limits, int nested_depth,
                                   ProgressFunc progress);

// True when `dir` is a real directory (not a link) holding a valid marker for this digest and
// volume signature ("" for single files). False for an empty digest or any failure.
bool FinishedDirectory(const std::string& dir, const std::string& digest,
                       const std::string& volume_signature);

}  // namespace pellomira::archive
