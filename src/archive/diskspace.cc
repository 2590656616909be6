#include "archive/diskspace.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "archive/errors.h"

namespace pellomira::archive {

Result<FreeSpace> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Wrapf(Errno("statvfs", path), "disk query failed: {}");
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize),
                             &bytes) ||
      bytes > static_cast<uint64_t>(INT64_MAX)) {
    return FreeSpace{};
  }
  return FreeSpace{bytes, true};
}

Error CheckFreeSpace(FreeSpace free, int64_t needed) {
  if (!free.known) return {};
  constexpr int64_t kMinReserve = int64_t{64} << 20;
  constexpr int64_t kMaxReserve = int64_t{512} << 20;
  int64_t reserve = std::clamp<int64_t>(needed / 20, kMinReserve, kMaxReserve);
  uint64_t need = static_cast<uint64_t>(std::max<int64_t>(needed, 0));
  if (free.bytes < need || free.bytes - need < static_cast<uint64_t>(reserve)) {
    return kErrInsufficientDiskSpace;
  }
  return {};
}

Error CheckExtractionSpace(const std::string& dir, int64_t needed) {
  auto free = FreeDiskBytes(dir);
  if (!free.ok()) return Wrapf(free.error(), "archive_disk_check_failed: {}");
  return CheckFreeSpace(*free, needed);
}

}  // namespace pellomira::archive
