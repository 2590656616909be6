// The disk-space budget shared by the transfers and the archive queue: free space of a file
// system, the reserve that is never used up, and the error that tells a job there is no room.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellomira {

inline const Error kErrInsufficientDiskSpace = Error::Sentinel("insufficient_disk_space");

// What a refused or stopped transfer needed: bytes (remaining file, extraction estimate and
// reserve), the bytes free for this user, and the directory that lacks them.
struct InsufficientDiskSpaceError {
  int64_t NeededBytes = 0;
  int64_t FreeBytes = 0;
  std::string Path;
};

// "insufficient_disk_space: needed_bytes=N free_bytes=M path=P"; unwraps to
// kErrInsufficientDiskSpace and carries the values (As<InsufficientDiskSpaceError>).
Error NewInsufficientDiskSpaceError(InsufficientDiskSpaceError value);

struct DiskSpace {
  uint64_t free = 0;   // bytes available to this user
  uint64_t total = 0;  // size of the file system
  bool known = false;  // false when a count does not fit a signed 64-bit integer
};

// The space of the file system holding `path` (statvfs). Errors: "disk query failed: statvfs P:
// ...".
Result<DiskSpace> QueryDiskSpace(const std::string& path);

// Largest default reserve: 1 GiB.
inline constexpr int64_t kMaxDefaultDiskReserve = int64_t{1} << 30;

// The reserve for `space`: `setting` bytes when it is 0 or more, else the default, 5 % of the
// file system but at most 1 GiB.
int64_t DiskReserveBytes(int64_t setting, const DiskSpace& space);

// Whether `err` is the platform's "no space left on device" or "disk quota exceeded".
bool IsDiskFull(const Error& err);

// Whether `needed` bytes plus the reserve fit into the file system of `dir` (or of its nearest
// existing parent). Returns an InsufficientDiskSpaceError (needed = `needed` + reserve) when they
// do not. A file system whose space cannot be queried or counted passes.
Error CheckDiskSpace(const std::string& dir, int64_t needed, int64_t reserve_setting);

// The error for a transfer that hit a full disk while `remaining` bytes were still to come:
// needed = remaining + reserve, free as the file system reports it now.
Error DiskFullError(const std::string& dir, int64_t remaining, int64_t reserve_setting);

// What one transfer may use of its file system: the file's remaining bytes, its own size again
// when the archive queue will extract it (the least an extraction writes; the exact estimate
// needs the finished archive and is checked by the queue), and the reserve.
struct DiskBudget {
  int64_t reserve_setting = -1;  // negative: the default reserve
  bool will_extract = false;

  int64_t Needed(int64_t remaining, int64_t total) const {
    return std::max<int64_t>(remaining, 0) + (will_extract ? std::max<int64_t>(total, 0) : 0);
  }
  // Before the first byte: CheckDiskSpace for the file's remaining bytes.
  Error Check(const std::string& dir, int64_t remaining, int64_t total) const {
    return CheckDiskSpace(dir, Needed(remaining, total), reserve_setting);
  }
  // The disk filled up with `remaining` bytes still to come.
  Error Full(const std::string& dir, int64_t remaining, int64_t total) const {
    return DiskFullError(dir, Needed(remaining, total), reserve_setting);
  }
};

}  // namespace pellomira
