// Start-up clean-up of stale partial downloads below the download root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::journal {

// The clean-up's reading of a side file (target + ".part.meta.json"), in both formats: HTTP
// ("url") and DCC ("kind" "dcc_resume" with its checkpoint).
struct partMeta {
  std::string URL;
  std::string Kind;
  int64_t Version = 0;
  std::string SourceSHA256;
  int64_t ExpectedBytes = 0;
  int64_t CheckpointBytes = 0;
  std::string CheckpointSHA256;

  // Decodes a side file; unknown keys ignored, missing keys zero. Errors for malformed JSON or
  // values of the wrong type.
  static Result<partMeta> Decode(std::string_view text);
  // A side file a transfer could resume from: a non-blank URL, or a consistent DCC checkpoint.
  bool usable() const;
};

// Deletes, below `root` (walked in lexical order, symbolic links not followed), partial files
// (name ending ".part" in any case) older than `ttl` (<= 0 means 168 h) or without a usable side
// file, together with their side file, and side files whose partial file is gone. A blank or
// missing root does nothing. Problems with single entries are logged and skipped; the result is
// an error only when the root cannot be inspected. `now` is the reference for the age.
Error CleanupPartialsTTL(const std::string& root, Duration ttl);
Error CleanupPartialsTTL(const std::string& root, Duration ttl, SysTime now);

}  // namespace pellomira::journal
