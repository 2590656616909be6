/*
 * Checks how a finished download is given its final mode and name, on real files, links,
 * directories and pipes. PrepareCompletedFile sets mode 0644 on a regular file and refuses other
 * kinds; PublishCompletedFile also renames the file to its target. Both return an Error that is
 * true on failure, so ASSERT_FALSE means success here.
 */
#include "base/completed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pellomira {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. A failed lookup gives 0, which
// matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CompletedFileTest, PrepareRefusesAnythingButARegularFile) {
  testing::TempDir tmp;
  tmp.WriteFile("real.bin", "x");
  // Starting from 0600 makes the later change to 0644 visible.
  ASSERT_EQ(::chmod(tmp.Join("real.bin").c_str(), 0600), 0);
  fs::create_symlink(tmp.Join("real.bin"), tmp.Join("link.bin"));
  fs::create_directories(tmp.Join("dir"));
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  for (const char* name : {"link.bin", "dir", "fifo"}) {
    EXPECT_EQ(PrepareCompletedFile(tmp.Join(name)).message(),
              "completed_file_not_regular: " + tmp.Join(name));
  }
  EXPECT_EQ(ModeOf(tmp.Join("real.bin")), 0600u);  // the link's target was not touched
  // The mask drops bits such as setgid, which a new directory can inherit from its parent.
  EXPECT_EQ(ModeOf(tmp.Join("dir")) & 0777, 0755u);
  ASSERT_FALSE(PrepareCompletedFile(tmp.Join("real.bin")));
  EXPECT_EQ(ModeOf(tmp.Join("real.bin")), 0644u);
}

TEST(CompletedFileTest, PublishMakesReadableAndRenamesInOneStep) {
  testing::TempDir tmp;
  tmp.WriteFile("a.bin.part", "data");
  ASSERT_EQ(::chmod(tmp.Join("a.bin.part").c_str(), 0600), 0);
  tmp.WriteFile("a.bin", "old");  // an existing target is replaced
  ASSERT_FALSE(PublishCompletedFile(tmp.Join("a.bin.part"), tmp.Join("a.bin")));
  EXPECT_FALSE(fs::exists(tmp.Join("a.bin.part")));
  EXPECT_EQ(testing::ReadFileOrEmpty(tmp.Join("a.bin")), "data");
  EXPECT_EQ(ModeOf(tmp.Join("a.bin")), 0644u);

  // The message starts with lstat, so a missing source is found before any rename is tried.
  Error err = PublishCompletedFile(tmp.Join("missing.part"), tmp.Join("missing"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "lstat " + tmp.Join("missing.part") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp.Join("missing")));

  // A link in the partial file's place is never published.
  fs::create_symlink(tmp.Join("a.bin"), tmp.Join("b.bin.part"));
  EXPECT_TRUE(PublishCompletedFile(tmp.Join("b.bin.part"), tmp.Join("b.bin")));
  EXPECT_TRUE(fs::is_symlink(tmp.Join("b.bin.part")));
  EXPECT_FALSE(fs::exists(tmp.Join("b.bin")));

  // A failed rename leaves the source where it was.
  tmp.WriteFile("c.bin.part", "c");
  // Writing a file below c.bin makes the target a non-empty directory, which rename cannot replace
  // with a regular file.
  tmp.WriteFile("c.bin/occupied", "x");
  err = PublishCompletedFile(tmp.Join("c.bin.part"), tmp.Join("c.bin"));
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::exists(tmp.Join("c.bin.part")));
}

}  // namespace
}  // namespace pellomira
