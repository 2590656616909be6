// Free space on the volume that will receive an extraction.
#pragma once

#include <cstdint>
#include <string>

#include "base/disk_space.h"
#include "base/error.h"

namespace pellomira::archive {

struct FreeSpace {
  uint64_t bytes = 0;
  bool known = false;  // false when the count does not fit a signed 64-bit integer
};

// The bytes available to this user on the volume holding `path` (statvfs). Errors:
// "disk query failed: <statvfs error>".
Result<FreeSpace> FreeDiskBytes(const std::string& path);

// Needs `needed` bytes plus the reserve the downloads keep (DiskReserveBytes of
// `reserve_setting`: negative is the default, 5 % of the file system, at most 1 GiB) to be free
// in `dir`. Errors: kErrInsufficientDiskSpace, "archive_disk_check_failed: ...". An unknown free
// space passes.
Error CheckExtractionSpace(const std::string& dir, int64_t needed, int64_t reserve_setting = -1);

// The decision of CheckExtractionSpace for a known or unknown free space.
Error CheckFreeSpace(const DiskSpace& space, int64_t needed, int64_t reserve_setting = -1);

}  // namespace pellomira::archive
