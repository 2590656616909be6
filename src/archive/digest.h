// Whole-file SHA-256 digests that stop when the context ends.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"

namespace pellomira::archive {

// Feeds the file's content into `hash`, checking the context before each read (the engine's
// `contextReader`). Errors: the open or read error, or ctx.Err().
Error HashFileInto(const Context& ctx, const std::string& path, Sha256& hash);

// The lower-case hex SHA-256 of a regular file. Errors: the lstat error (IsNotExist for a
// missing file), kErrSourceNotRegular for anything but a regular file, read errors, ctx.Err().
Result<std::string> FileDigest(const Context& ctx, const std::string& path);

}  // namespace pellomira::archive
