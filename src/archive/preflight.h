// The preflight estimate: the total size an extraction will write, computed before anything is
// written, with the same name, type and size checks as the extraction.
#pragma once

#include <cstdint>
#include <string>

#include "archive/limits.h"
#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// The declared size of all files of the archive (ZIP from its central directory, TAR by
// reading it once, RAR, 7z and volume sets from 7-Zip's listing). Errors:
// kErrFormatUnsupported, kErrTooManyEntries, kErrUnsafePath, kErrSpecialEntry,
// kErrUncompressedLimit, "archive_7zip_list_failed: ...", the listing parser's and the
// readers' errors, volume-set errors, ctx.Err() (checked per entry).
Result<int64_t> EstimateOutputBytes(const Context& ctx, const std::string& path, Limits limits);

}  // namespace pellomira::archive
