/*
 * Decides from a disk query whether an extraction fits beside the reserve; an unknown free count
 * is let through.
 */
#include "archive/diskspace.h"

#include <algorithm>

#include "archive/errors.h"

namespace pellomira::archive {

Result<FreeSpace> FreeDiskBytes(const std::string& path) {
  auto space = QueryDiskSpace(path);
  if (!space.ok()) return space.error();
  if (!space->known) return FreeSpace{};
  return FreeSpace{space->free, true};
}

Error CheckFreeSpace(const DiskSpace& space, int64_t needed, int64_t reserve_setting) {
  if (!space.known) return {};
  auto reserve = static_cast<uint64_t>(DiskReserveBytes(reserve_setting, space));
  auto need = static_cast<uint64_t>(std::max<int64_t>(needed, 0));
  // Subtracting after the first test avoids an overflow of need + reserve. With 100 free and a
  // reserve of 10, a need of 90 passes and 91 fails.
  if (space.free < need || space.free - need < reserve) return kErrInsufficientDiskSpace;
  return {};
}

Error CheckExtractionSpace(const std::string& dir, int64_t needed, int64_t reserve_setting) {
  auto space = QueryDiskSpace(dir);
  if (!space.ok()) return Wrapf(space.error(), "archive_disk_check_failed: {}");
  return CheckFreeSpace(*space, needed, reserve_setting);
}

}  // namespace pellomira::archive
