/*
 * Exercises what surrounds an extraction: recording and deleting the source volumes, checking free
 * space, and setting permissions on the extracted tree. Cleanup works in two steps, where a
 * snapshot pairs each volume's path with its SHA-256 and the deletion later compares the files
 * with those records. The tests build real files in a temporary directory, change them between the
 * steps and compare the exact error texts. The free-space rule is instead tested with made-up
 * figures, so its limits can be hit to the byte.
 */
#include "archive/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/digest.h"
#include "archive/diskspace.h"
#include "archive/errors.h"
#include "archive/permissions.h"
#include "archive_maker.h"
#include "base/completed_file.h"

namespace pellomira::archive {
namespace {

using testing::Names;
using testing::TempDir;
using testing::WriteBytes;

// Given only the first volume, the snapshot finds its siblings and returns them in volume order
// with their digests. The digest passed in must match the leader's present content, otherwise the
// snapshot is refused.
TEST(CleanupTest, SnapshotListsTheVolumeSet) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) {
    WriteBytes(dir.Join("show.part" + std::to_string(i) + ".rar"), "volume " + std::to_string(i));
  }
  std::string leader = dir.Join("show.part1.rar");
  auto files = SnapshotCleanupFiles(Context::Background(), leader, Sha256Hex("volume 1"));
  ASSERT_TRUE(files.ok()) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[2].path, dir.Join("show.part3.rar"));
  EXPECT_EQ((*files)[2].sha256, Sha256Hex("volume 3"));
  EXPECT_EQ(
      SnapshotCleanupFiles(Context::Background(), leader, std::string(64, '0')).error().message(),
      "archive_source_changed");
}

TEST(CleanupTest, DeletesNothingUnlessEverythingStillMatches) {
  TempDir dir;
  std::vector<CleanupFile> files;
  for (int i = 1; i <= 3; ++i) {
    std::string path = dir.Join("show.part" + std::to_string(i) + ".rar");
    WriteBytes(path, "volume " + std::to_string(i));
    files.push_back({path, Sha256Hex("volume " + std::to_string(i))});
  }
  // Only the last volume differs, yet all three must survive. This holds only if the whole set is
  // verified before the first unlink; checking and deleting file by file would already have
  // removed the first two.
  WriteBytes(files[2].path, "modified");
  EXPECT_EQ(CleanupOriginalFiles(Context::Background(), files).message(), "archive_source_changed");
  EXPECT_EQ(Names(dir.Path()).size(), 3u);

  // A volume that is already gone is skipped; the others go.
  WriteBytes(files[2].path, "volume 3");
  ASSERT_EQ(unlink(files[1].path.c_str()), 0);
  EXPECT_TRUE(CleanupOriginalFiles(Context::Background(), files).ok());
  EXPECT_TRUE(Names(dir.Path()).empty());

  // A directory where a file was recorded is a change, not a deletion candidate.
  ASSERT_TRUE(MkdirAll(files[0].path, 0755).ok());
  EXPECT_EQ(CleanupOriginalFiles(Context::Background(), files).message(), "archive_source_changed");
}

// Callers can tell the failures apart: a missing file keeps its not-exist error, a directory gets
// its own message, and a canceled context reports cancellation even though the file is readable.
TEST(CleanupTest, FileDigest) {
  TempDir dir;
  WriteBytes(dir.Join("f"), "abc");
  EXPECT_EQ(*FileDigest(Context::Background(), dir.Join("f")), Sha256Hex("abc"));
  EXPECT_TRUE(IsNotExist(FileDigest(Context::Background(), dir.Join("missing")).error()));
  EXPECT_EQ(FileDigest(Context::Background(), dir.Path()).error().message(),
            "archive_source_not_regular");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(FileDigest(ctx, dir.Join("f")).error(), kErrCanceled));
}

// Each pair of cases brackets a limit, which is the needed bytes plus the reserve. For 100 MiB on
// a 10 GiB file system this is 100 + 512 = 612 MiB, and one byte less fails. At 100 GiB, 5 % would
// be 5 GiB, so the cap makes it 20 + 1 = 21 GiB. On 64 MiB the reserve is 3.2 MiB, hence 3 MiB
// fails and 4 MiB passes. A setting of -1 selects the default.
TEST(DiskSpaceTest, ReserveIsTheDownloadReserve) {
  constexpr int64_t MiB = int64_t{1} << 20, GiB = int64_t{1} << 30;
  struct Case {
    int64_t needed;
    int64_t free;
    int64_t total;  // of the file system
    int64_t setting;
    bool ok;
  };
  const Case cases[] = {
      // Default: 5 % of the file system (512 MiB of 10 GiB) ...
      {100 * MiB, 612 * MiB - 1, 10 * GiB, -1, false},
      {100 * MiB, 612 * MiB, 10 * GiB, -1, true},
      // ... but at most 1 GiB.
      {20 * GiB, 21 * GiB - 1, 100 * GiB, -1, false},
      {20 * GiB, 21 * GiB, 100 * GiB, -1, true},
      {0, 3 * MiB, 64 * MiB, -1, false},
      {0, 4 * MiB, 64 * MiB, -1, true},
      // A set reserve replaces the default, 0 included.
      {GiB, GiB - 1, 100 * GiB, 0, false},
      {GiB, GiB, 100 * GiB, 0, true},
      {0, 63 * MiB, 100 * GiB, 64 * MiB, false},
      {0, 64 * MiB, 100 * GiB, 64 * MiB, true},
  };
  for (const Case& c : cases) {
    DiskSpace space{static_cast<uint64_t>(c.free), static_cast<uint64_t>(c.total), true};
    Error err = CheckFreeSpace(space, c.needed, c.setting);
    EXPECT_EQ(err.ok(), c.ok) << c.needed << " " << c.free << " " << c.setting;
    EXPECT_EQ(err.message(), c.ok ? "" : "archive_insufficient_disk_space");
  }
  EXPECT_TRUE(CheckFreeSpace({}, 100 * GiB).ok());  // unknown free space passes

  TempDir dir;
  auto free = FreeDiskBytes(dir.Path());
  ASSERT_TRUE(free.ok());
  EXPECT_TRUE(free->known);
  EXPECT_GT(free->bytes, 0u);
  EXPECT_EQ(FreeDiskBytes(dir.Join("missing")).error().message(),
            "disk query failed: statvfs " + dir.Join("missing") + ": no such file or directory");
  // The extraction check keeps the query's full error text and puts its own code in front.
  EXPECT_EQ(CheckExtractionSpace(dir.Join("missing"), 1).message(),
            "archive_disk_check_failed: disk query failed: statvfs " + dir.Join("missing") +
                ": no such file or directory");
}

// Modes start out restrictive and must end as 0644 for files and 0755 for directories. The marker
// is recognised by its place as well as its name: directly under `top` it keeps 0600, while a file
// of the same name in a subdirectory is treated like any other.
TEST(PermissionsTest, ReadableTreeKeepsMarkersAndRefusesSpecialFiles) {
  TempDir dir;
  std::string top = dir.Join("t");
  WriteBytes(JoinPath(top, "a/b/file"), "x");
  WriteBytes(JoinPath(top, ".pellomira-extraction-state.json"), "{}");
  WriteBytes(JoinPath(top, "a/.pellomira-extraction-state.json"), "{}");
  chmod(JoinPath(top, ".pellomira-extraction-state.json").c_str(), 0600);
  chmod(JoinPath(top, "a/.pellomira-extraction-state.json").c_str(), 0600);
  chmod(JoinPath(top, "a/b/file").c_str(), 0600);
  chmod(JoinPath(top, "a/b").c_str(), 0700);
  ASSERT_TRUE(PrepareReadableTree(Context::Background(), top).ok());
  // Uses lstat so that a link would be reported itself, not its target, and masks off the file
  // type bits.
  auto mode = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(JoinPath(top, "a/b/file")), 0644u);
  EXPECT_EQ(mode(JoinPath(top, "a/b")), 0755u);
  EXPECT_EQ(mode(top), 0755u);
  EXPECT_EQ(mode(JoinPath(top, ".pellomira-extraction-state.json")), 0600u);    // marker kept
  EXPECT_EQ(mode(JoinPath(top, "a/.pellomira-extraction-state.json")), 0644u);  // not the marker

  ASSERT_EQ(mkfifo(JoinPath(top, "a/fifo").c_str(), 0644), 0);
  EXPECT_EQ(PrepareReadableTree(Context::Background(), top).message(),
            "archive_special_entry_rejected");
  // The FIFO has to go before the symlink is added; otherwise the next rejection could still come
  // from the FIFO.
  ASSERT_EQ(unlink(JoinPath(top, "a/fifo").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", JoinPath(top, "link").c_str()), 0);
  EXPECT_EQ(PrepareReadableTree(Context::Background(), top).message(),
            "archive_special_entry_rejected");
  // The link itself is refused even though it points at a regular file, so its target's
  // permissions are not touched through it.
  EXPECT_EQ(PrepareCompletedFile(JoinPath(top, "link")).message(),
            "completed_file_not_regular: " + JoinPath(top, "link"));
  EXPECT_EQ(PrepareCompletedFile(JoinPath(top, "a")).message(),
            "completed_file_not_regular: " + JoinPath(top, "a"));
}

// The tree under "src" tells which directories to expect and the modes are changed under "pub",
// where 0700 becomes 0755.
TEST(PermissionsTest, PublishedDirectoriesMustStillBeDirectories) {
  TempDir dir;
  WriteBytes(dir.Join("src/a/b/f"), "x");
  WriteBytes(dir.Join("pub/a/b/f"), "x");
  chmod(dir.Join("pub/a/b").c_str(), 0700);
  ASSERT_TRUE(
      PreparePublishedDirectories(Context::Background(), dir.Join("src"), dir.Join("pub")).ok());
  struct stat st {};
  ASSERT_EQ(lstat(dir.Join("pub/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(system(("rm -rf '" + dir.Join("pub/a/b") + "'").c_str()), 0);
  // The replacement link leads to a real directory, so a check that follows links would accept it.
  // The call must fail instead of changing the mode of a directory outside the published tree.
  ASSERT_EQ(symlink("/tmp", dir.Join("pub/a/b").c_str()), 0);
  EXPECT_EQ(PreparePublishedDirectories(Context::Background(), dir.Join("src"), dir.Join("pub"))
                .message(),
            "archive_published_directory_changed");
}

}  // namespace
}  // namespace pellomira::archive
