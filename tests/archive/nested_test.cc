/*
 * Checks how archives inside an extracted tree are expanded in turn, both through
 * ExtractVerifiedNestedProgress, starting from a ZIP on disk, and through ExpandNested and
 * MeasureStageUsage on a staging directory filled by hand. The tests build real archives in a
 * temporary directory and then look at the resulting tree, the error text and what is left on
 * disk. An inner archive has to be finished before its bytes go into the outer one, so the writers
 * are destroyed before their files are read.
 */
#include "archive/nested.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/names.h"
#include "archive_maker.h"

namespace pellomira::archive {
namespace {

using testing::FileSha256;
using testing::Names;
using testing::TempDir;
using testing::Tree;
using testing::WriteBytes;

// The writer is a local and is gone when the path is returned, so callers can read the file's
// bytes at once.
std::string ZipOf(const std::string& path, const std::map<std::string, std::string>& files) {
  testing::ZipWriter w(path);
  for (auto& [name, data] : files) w.File(name, data, 0, true);
  return path;
}

// outer.zip holds inner.zip (and a tgz), inner.zip holds innermost.zip.
std::string MakeThreeLevels(const TempDir& dir) {
  std::string innermost = ZipOf(dir.Join("innermost.zip"), {{"deep.txt", "deepest"}});
  std::string inner =
      ZipOf(dir.Join("inner.zip"),
            {{"innermost.zip", testing::ReadFileOrEmpty(innermost)}, {"mid.txt", "middle"}});
  // The temporary writer ends with this statement, before side.tgz is read below.
  testing::TarWriter(dir.Join("side.tgz"), true).File("side.txt", "beside");
  std::string outer = dir.Join("dl/outer.zip");
  EXPECT_TRUE(MkdirAll(dir.Join("dl"), 0755).ok());
  ZipOf(outer, {{"inner.zip", testing::ReadFileOrEmpty(inner)},
                {"side.tgz", testing::ReadFileOrEmpty(dir.Join("side.tgz"))},
                {"top.txt", "top"}});
  return outer;
}

TEST(NestedTest, DepthDecidesHowManyLevelsAreExpanded) {
  for (int depth : {0, 1, 2}) {
    SCOPED_TRACE(depth);
    TempDir dir;
    std::string outer = MakeThreeLevels(dir);
    std::vector<std::string> phases;
    auto got = ExtractVerifiedNestedProgress(Context::Background(), outer, FileSha256(outer), {},
                                             depth, [&](std::string_view phase, int64_t, int64_t) {
                                               // Repeated reports of one phase are folded into one
                                               // entry, so the count does not depend on how often
                                               // progress is reported.
                                               if (phases.empty() || phases.back() != phase)
                                                 phases.emplace_back(phase);
                                             });
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto tree = Tree(*got);
    EXPECT_EQ(tree.count("inner.zip"), 1u);  // nested archives stay in the tree
    // Depth 1 opens inner.zip and side.tgz but leaves innermost.zip as a plain file; depth 2 opens
    // that too, in an .extracted directory beside it.
    EXPECT_EQ(tree.count("inner.zip.extracted/mid.txt"), depth >= 1 ? 1u : 0u);
    EXPECT_EQ(tree.count("side.tgz.extracted/side.txt"), depth >= 1 ? 1u : 0u);
    EXPECT_EQ(tree.count("inner.zip.extracted/innermost.zip"), depth >= 1 ? 1u : 0u);
    EXPECT_EQ(tree.count("inner.zip.extracted/innermost.zip.extracted/deep.txt"),
              depth >= 2 ? 1u : 0u);
    // Nested extractions carry no marker of their own.
    EXPECT_EQ(tree.count("inner.zip.extracted/" + std::string(kMarkerName)), 0u);
    // Expanding nested archives adds one phase to the three of a plain extraction, and depth 2
    // adds no further one.
    EXPECT_EQ(phases.size(), depth >= 1 ? 4u : 3u);
    struct stat st {};
    if (depth >= 1) {
      ASSERT_EQ(stat(JoinPath(*got, "inner.zip.extracted/mid.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST(NestedTest, NestedFailuresNameTheArchive) {
  TempDir dir;
  std::string inner = ZipOf(dir.Join("inner.zip"), {{"a.txt", "a"}});
  std::string outer = dir.Join("dl/outer.zip");
  ASSERT_TRUE(MkdirAll(dir.Join("dl"), 0755).ok());
  {
    testing::ZipWriter w(outer);
    // The outer archive brings its own file below the directory inner.zip would be expanded into,
    // so the expansion finds its destination taken.
    w.File("sub/inner.zip", testing::ReadFileOrEmpty(inner), 0, true)
        .File("sub/inner.zip.extracted/already.txt", "in the way");
  }
  auto got = ExtractVerifiedNestedProgress(Context::Background(), outer, FileSha256(outer), {}, 1,
                                           nullptr);
  EXPECT_EQ(got.error().message(),
            "archive_nested_failed: sub/inner.zip: archive_destination_exists");
  // The added prefix with the archive's path must not hide the cause from Is.
  EXPECT_TRUE(Is(got.error(), kErrDestinationExists));
  // A nested failure fails the whole extraction: no result or staging directory stays beside the
  // archive.
  EXPECT_EQ(Names(dir.Join("dl")), std::vector<std::string>{"outer.zip"});
}

TEST(NestedTest, AtMost128Archives) {
  TempDir dir;
  std::string staging = dir.Join("stage");
  // Names decide what is collected; the content is only read once the count has passed.
  for (int i = 0; i < 129; ++i)
    WriteBytes(JoinPath(staging, "n" + std::to_string(1000 + i) + ".zip"), "not a zip");
  EXPECT_EQ(ExpandNested(Context::Background(), staging, {}, 1).message(),
            "archive_nested_count_limit");
  // Without n1128.zip 128 archives remain, so the count passes and the error now comes from the
  // content of n1000.zip, the first by name.
  ASSERT_EQ(unlink(JoinPath(staging, "n1128.zip").c_str()), 0);
  EXPECT_EQ(ExpandNested(Context::Background(), staging, {}, 1).message(),
            "archive_nested_failed: n1000.zip: zip: Not a zip archive");
}

TEST(NestedTest, UsageOfTheStageBoundsTheNestedLimits) {
  TempDir dir;
  std::string staging = dir.Join("stage");
  std::string inner = ZipOf(dir.Join("inner.zip"), {{"a.txt", "a"}});
  WriteBytes(JoinPath(staging, "a.zip"), testing::ReadFileOrEmpty(inner));
  for (int i = 0; i < 3; ++i) WriteBytes(JoinPath(staging, "d/f" + std::to_string(i)), "x");
  // a.zip, d, d/f0, d/f1, d/f2: five paths.
  Limits five;
  // The five paths use up the limit exactly: the stage itself passes, but nothing is left for the
  // contents of a.zip. The sixth path below puts the stage itself over the limit, which gives a
  // different error.
  five.MaxEntries = 5;
  EXPECT_EQ(ExpandNested(Context::Background(), staging, five, 1).message(),
            "archive_uncompressed_limit");
  WriteBytes(JoinPath(staging, "d/f3"), "x");
  EXPECT_EQ(ExpandNested(Context::Background(), staging, five, 1).message(),
            "archive_too_many_entries");

  auto usage = MeasureStageUsage(Context::Background(), staging, {});
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->entries, 6);
  // The 4 is one byte each for d/f0 to d/f3. The directory d is among the six entries but adds no
  // bytes.
  EXPECT_EQ(usage->bytes, static_cast<int64_t>(testing::ReadFileOrEmpty(inner).size()) + 4);
  // A link in the stage fails the measurement and the expansion with the same error.
  ASSERT_EQ(symlink("/etc", JoinPath(staging, "link").c_str()), 0);
  EXPECT_EQ(MeasureStageUsage(Context::Background(), staging, {}).error().message(),
            "archive_special_entry_rejected");
  EXPECT_EQ(ExpandNested(Context::Background(), staging, {}, 1).message(),
            "archive_special_entry_rejected");
}

}  // namespace
}  // namespace pellomira::archive
