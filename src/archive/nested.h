// Archives inside an extracted archive: each is extracted in place, beside itself, with limits
// reduced by what the tree already holds, so the whole result stays within one set of limits.
#pragma once

#include <cstdint>
#include <string>

#include "archive/limits.h"
#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// Extracts every supported archive found in `staging` into p + ".extracted" beside it, with
// depth - 1 further levels. Errors: kErrSpecialEntry, kErrNestedCountLimit (more than 128
// archives), kErrUncompressedLimit, "archive_nested_failed: <relative path>: <cause>",
// MeasureStageUsage errors, walk errors, ctx.Err().
Error ExpandNested(const Context& ctx, const std::string& staging, Limits limits, int depth);

struct StageUsage {
  int64_t bytes = 0;
  int entries = 0;
};

// The bytes and entries (the directory itself not counted) below `dir`. Errors:
// kErrTooManyEntries, kErrSpecialEntry, kErrUncompressedLimit, walk errors, ctx.Err().
Result<StageUsage> MeasureStageUsage(const Context& ctx, const std::string& dir, Limits limits);

}  // namespace pellomira::archive
