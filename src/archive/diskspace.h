// Free space on the volume that will receive an extraction.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellomira::archive {

struct FreeSpace {
  uint64_t bytes = 0;
  bool known = false;  // false when the count does not fit a signed 64-bit integer
};

// The bytes available to this user on the volume holding `path` (statvfs). Errors:
// "disk query failed: <statvfs error>".
Result<FreeSpace> FreeDiskBytes(const std::string& path);

// Needs `needed` bytes plus a reserve of 5 % of them, at least 64 MiB and at most 512 MiB, to
// be free in `dir`. Errors: kErrInsufficientDiskSpace, "archive_disk_check_failed: ...". An
// unknown free space passes.
Error CheckExtractionSpace(const std::string& dir, int64_t needed);

// The decision of CheckExtractionSpace for a known or unknown free space.
Error CheckFreeSpace(FreeSpace free, int64_t needed);

}  // namespace pellomira::archive
