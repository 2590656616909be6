/*
 * Tests file writing, reading, directory creation and path handling in temporary directories.
 * Atomic writes are judged by what is left on disk: content, mode, link count and the number of
 * directory entries, which would reveal a forgotten temporary file. The path helpers are compared
 * with fixed results and need no files.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pellomira {
namespace {

TEST(FilesTest, AtomicWriteReplacesWithExactMode) {
  testing::TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  // The second write both replaces the content and sets mode 0600, whatever mode the first one
  // left.
  ASSERT_TRUE(WriteFileAtomic(path, "two", {.mode = 0600, .sync_dir = true}).ok());
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Without replacing, a new file appears whole; an existing one fails the write, keeps its
// content, and no temporary file stays behind either way.
TEST(FilesTest, AtomicWriteWithoutReplacing) {
  testing::TempDir dir;
  std::string path = dir.Join("secret");
  AtomicWriteOptions opts;
  opts.no_replace = true;
  opts.sync_dir = true;
  ASSERT_FALSE(WriteFileAtomic(path, "first", opts));
  Error err = WriteFileAtomic(path, "second", opts);
  ASSERT_TRUE(err);
  // The failing step is a link call, which refuses an existing name by itself; a separate check
  // beforehand would leave a gap for another writer.
  EXPECT_EQ(err.message(), "link " + path + ": file exists");
  EXPECT_EQ(*ReadFile(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The options set no mode, so 0600 is the default.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of 1 shows that the temporary name used for linking was removed.
  EXPECT_EQ(st.st_nlink, 1u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
}

TEST(FilesTest, ErrorsKeepPlatformText) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  // Missing parent directories are reported, not created.
  Error err = WriteFileAtomic(dir.Join("no/dir/file"), "x");
  EXPECT_TRUE(IsNotExist(err));
}

TEST(FilesTest, MkdirAllAndPaths) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0755).ok());
  // Repeating the call on an existing tree succeeds.
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("a/b/c")));
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    // Cleaning works on the text alone: "a/.." cancels out, a leading ".." has nothing to cancel
    // and stays, and an empty path becomes ".".
    const char* base;
  } cases[] = {{"a/../b/./c", "b/c", "b", "c"},
               {"/x//y/", "/x/y", "/x", "y"},
               {"../a", "../a", "..", "a"},
               {"", ".", ".", "."}};
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // DirName receives the cleaned path, while BaseName below gets the raw one and must cope with
    // the trailing slash in "/x//y/".
    EXPECT_EQ(DirName(CleanPath(c.in)), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/a", "b/../c"), "/a/c");
}

}  // namespace
}  // namespace pellomira
