// Permissions of finished trees: extracted and published files become readable by everybody
// (0644 files, 0755 directories), and only plain files and directories are accepted.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// Sets a regular file to 0644. Errors: the lstat or chmod error, or
// "completed_file_not_regular: <path>" for anything that is not a regular file (a link is
// examined itself, not followed).
Error prepareCompletedFile(const std::string& path);

// Makes a finished tree readable: files 0644, then every directory 0755, deepest first. When
// `dir` is the top of an extraction directory, the engine's marker files there keep their mode.
// Errors: kErrSpecialEntry for links and special files, file-system errors, ctx.Err() (checked
// at every step).
Error prepareReadableTree(const Context& ctx, const std::string& dir, bool extraction_top = true);

// Checks that every directory of `source` exists as a directory (not a link) at the same place
// in `published`, then sets those published directories to 0755, deepest first. Errors:
// kErrPublishedDirectoryChanged, file-system errors, ctx.Err().
Error preparePublishedDirectories(const Context& ctx, const std::string& source,
                                  const std::string& published);

}  // namespace pellomira::archive
