/*
 * Checks the free-space rule in two ways: the reserve as pure arithmetic, and the whole check on a
 * small mounted tmpfs whose size is known. A request passes when its bytes plus the reserve fit
 * into the free space. The last lines test which platform errors count as a full disk.
 */
#include "base/disk_space.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace pellomira {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(DiskSpaceTest, ReserveIsTheSettingOrFivePercentAtMostOneGiB) {
  struct Case {
    int64_t setting;
    uint64_t total;
    int64_t want;
  };
  // A setting of -1 selects the default of a twentieth of the total: 10 GiB gives 512 MiB, 20 GiB
  // gives exactly the 1 GiB cap, and 4000 GiB stays at the cap. Other settings are taken as they
  // are, even above the cap.
  const Case cases[] = {
      {-1, static_cast<uint64_t>(10 * kGiB), 512 * kMiB},
      {-1, static_cast<uint64_t>(20 * kGiB), kGiB},
      {-1, static_cast<uint64_t>(4000 * kGiB), kGiB},
      {-1, static_cast<uint64_t>(64 * kMiB), 64 * kMiB / 20},
      {0, static_cast<uint64_t>(4000 * kGiB), 0},
      {3 * kGiB, static_cast<uint64_t>(10 * kGiB), 3 * kGiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskReserveBytes(c.setting, {.free = 0, .total = c.total, .known = true}), c.want)
        << c.setting << " " << c.total;
  }
}

TEST(DiskSpaceTest, CheckOnARealSmallFileSystem) {
  testing::TempDir dir;
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, dir.Path(), 16 * kMiB);
  auto space = QueryDiskSpace(dir.Path());
  ASSERT_TRUE(space.ok()) << space.error().message();
  EXPECT_TRUE(space->known);
  EXPECT_EQ(space->total, static_cast<uint64_t>(16 * kMiB));
  const int64_t free = fs->Free();
  // Integer division: 16777216 / 20 = 838860, rounded down.
  const int64_t reserve = 16 * kMiB / 20;
  // Request plus reserve equals the free space exactly, which is still accepted.
  EXPECT_FALSE(CheckDiskSpace(dir.Path(), free - reserve, -1));
  // A folder that does not exist yet is measured on its nearest existing parent.
  EXPECT_FALSE(CheckDiskSpace(dir.Join("not/yet"), free - reserve, -1));
  // One byte over the limit. The reported need includes the reserve: (free - reserve + 1) +
  // reserve = free + 1.
  Error err = CheckDiskSpace(dir.Join("not/yet"), free - reserve + 1, -1);
  ASSERT_TRUE(Is(err, kErrInsufficientDiskSpace));
  const auto* data = As<InsufficientDiskSpaceError>(err);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->NeededBytes, free + 1);
  EXPECT_EQ(data->FreeBytes, free);
  EXPECT_EQ(data->Path, dir.Join("not/yet"));
  EXPECT_EQ(err.message(), "insufficient_disk_space: needed_bytes=" + std::to_string(free + 1) +
                               " free_bytes=" + std::to_string(free) +
                               " path=" + dir.Join("not/yet"));
  EXPECT_FALSE(CheckDiskSpace(dir.Path(), free, 0)) << "a reserve of 0 uses everything";

  EXPECT_TRUE(IsDiskFull(Errno("write", "/x", ENOSPC)));
  // An exhausted quota counts as a full disk too, and is recognised through a wrapping error.
  EXPECT_TRUE(IsDiskFull(Wrapf(Errno("write", "/x", EDQUOT), "copy: {}")));
  EXPECT_FALSE(IsDiskFull(Errno("write", "/x", EIO)));
}

}  // namespace
}  // namespace pellomira
