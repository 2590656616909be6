// Permissions of finished trees: extracted and published files become readable by everybody
// (0644 files, 0755 directories), and only plain files and directories are accepted.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// Makes a finished tree readable: files 0644, then every directory 0755, deepest first. When
// `dir` is the top of an extraction directory, the engine's marker files there keep their mode.
// Errors: kErrSpecialEntry for links and special files, file-system errors, ctx.Err() (checked
// at every step).
Error PrepareReadableTree(const Context& ctx, const std::string& dir, bool extraction_top = true);

// Checks that every directory of `source` exists as a directory (not a link) at the same place
// in `published`, then sets those published directories to 0755, deepest first. Errors:
// kErrPublishedDirectoryChanged, file-system errors, ctx.Err().
Error PreparePublishedDirectories(const Context& ctx, const std::string& source,
                                  const std::string& published);

}  // namespace pellomira::archive
