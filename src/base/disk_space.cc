/*
 * Measures disk space with statvfs and reports a shortage as a typed error. CheckDiskSpace tests a
 * planned write in advance, while DiskFullError builds the error without comparing anything, for a
 * caller that already knows the disk is full. Both measure through queryNearest and add the
 * reserve from DiskReserveBytes.
 */
#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace pellomira {

Error NewInsufficientDiskSpaceError(InsufficientDiskSpaceError value) {
  // Formatted first, because `value` is moved into the error afterwards.
  std::string text = fmt::format("insufficient_disk_space: needed_bytes={} free_bytes={} path={}",
                                 value.NeededBytes, value.FreeBytes, value.Path);
  return Error::Typed(std::move(value), std::move(text), kErrInsufficientDiskSpace);
}

Result<DiskSpace> QueryDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Wrapf(Errno("statvfs", path), "disk query failed: {}");
  }
  uint64_t free = 0;
  uint64_t total = 0;
  auto frsize = static_cast<uint64_t>(st.f_frsize);
  // Sizes that overflow or exceed INT64_MAX give a default DiskSpace instead of an error, which
  // keeps the later casts to int64_t in range.
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), frsize, &free) ||
      __builtin_mul_overflow(static_cast<uint64_t>(st.f_blocks), frsize, &total) ||
      free > static_cast<uint64_t>(INT64_MAX) || total > static_cast<uint64_t>(INT64_MAX)) {
    return DiskSpace{};
  }
  return DiskSpace{free, total, true};
}

// Zero is a real setting that means no reserve. A negative one selects a twentieth of the disk, up
// to the cap: 100 GB gives 5 GB unless the cap is lower.
int64_t DiskReserveBytes(int64_t setting, const DiskSpace& space) {
  if (setting >= 0) return setting;
  return std::min(static_cast<int64_t>(space.total / 20), kMaxDefaultDiskReserve);
}

bool IsDiskFull(const Error& err) {
  int code = err.errno_code();
  // An exhausted quota counts as a full disk.
  return code == ENOSPC || code == EDQUOT;
}

namespace {

// The directory itself, or the nearest parent that exists (a download folder is created only
// when the transfer starts).
Result<DiskSpace> queryNearest(std::string dir) {
  for (;;) {
    auto space = QueryDiskSpace(dir.empty() ? "." : dir);
    if (space.ok() || !IsNotExist(space.error())) return space;
    std::string parent = DirName(dir);
    // Ends the climb when DirName returns the same path, which would otherwise loop forever.
    if (parent == dir || dir.empty()) return space;
    dir = parent;
  }
}

}  // namespace

Error CheckDiskSpace(const std::string& dir, int64_t needed, int64_t reserve_setting) {
  auto space = queryNearest(dir);
  // Space that cannot be measured does not block the caller.
  if (!space.ok() || !space->known) return {};
  // A negative need counts as zero. Needing 10 with a reserve of 5 passes with 15 bytes free and
  // fails with 14.
  int64_t want = std::max<int64_t>(needed, 0) + DiskReserveBytes(reserve_setting, *space);
  if (space->free >= static_cast<uint64_t>(want)) return {};
  return NewInsufficientDiskSpaceError(
      {.NeededBytes = want, .FreeBytes = static_cast<int64_t>(space->free), .Path = dir});
}

Error DiskFullError(const std::string& dir, int64_t remaining, int64_t reserve_setting) {
  auto space = queryNearest(dir);
  DiskSpace known = space.ok() ? *space : DiskSpace{};
  return NewInsufficientDiskSpaceError(
      {.NeededBytes = std::max<int64_t>(remaining, 0) + DiskReserveBytes(reserve_setting, known),
       .FreeBytes = static_cast<int64_t>(known.free),
       .Path = dir});
}

}  // namespace pellomira
