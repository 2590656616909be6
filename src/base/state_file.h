// Reading and durable replacement of small state files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira {

// Replaces `dir`/`name` with `data`: creates `dir` (0700) when missing, writes a temporary file
// `dir`/`temp_prefix`+random suffix with mode 0600, fsyncs and closes it, renames it onto the
// name and fsyncs the directory (errors of that last step are ignored). On any failure the
// temporary file is removed and the previous file stays intact. Not synchronised.
Error WriteStateFile(const std::string& dir, const std::string& name, std::string_view temp_prefix,
                     std::string_view data);

// Reads a whole file of at most `max_size` bytes; sets `too_large` (and returns an empty text)
// for a larger one. Opens without blocking, so a pipe in the file's place reads as empty. Open
// and read errors are returned unchanged.
Result<std::string> ReadBoundedFile(const std::string& path, int64_t max_size, bool& too_large);

}  // namespace pellomira
