// The record of finished downloads: bounds by count and age, paging, a reopen after a crash in
// the middle of an append, and a file that never grows past twice its bound.
#include "journal/finished_record.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

using namespace std::chrono_literals;

const SysTime kNow = SysTime{} + std::chrono::hours(24 * 365 * 56);

FinishedDownload Entry(int i, SysTime at) {
  FinishedDownload d;
  d.JobID = "job-" + std::to_string(i);
  d.FileName = "file-" + std::to_string(i) + ".bin";
  d.Path = "/dl/" + d.FileName;
  d.Bytes = 1000 + i;
  d.FinishedAt = std::chrono::time_point_cast<std::chrono::seconds>(at);
  d.DurationMs = 2500;
  d.AverageBps = 400.5;
  d.Source = i % 2 ? "irc.example.net" : "http";
  return d;
}

size_t Lines(const std::string& path) {
  auto data = ReadFile(path);
  return data.ok() ? Split(*data, "\n").size() - 1 : 0;
}

TEST(FinishedRecordTest, PagesNewestFirstAndSurvivesReopen) {
  testing::TempDir dir;
  {
    FinishedRecord r(dir.Path());
    for (int i = 0; i < 45; ++i) ASSERT_FALSE(r.Add(Entry(i, kNow - 1h + i * 1s), kNow));
    FinishedPage first = r.Page(0, 20);
    EXPECT_EQ(first.Total, 45u);
    ASSERT_EQ(first.Items.size(), 20u);
    EXPECT_EQ(first.Items.front(), Entry(44, kNow - 1h + 44s));
    FinishedPage last = r.Page(40, 20);
    ASSERT_EQ(last.Items.size(), 5u);
    EXPECT_EQ(last.Items.back().JobID, "job-0");
    EXPECT_TRUE(r.Page(45, 20).Items.empty());
  }
  FinishedRecord reopened(dir.Path());
  EXPECT_EQ(reopened.Page(0, 100).Total, 45u);
  EXPECT_EQ(reopened.Page(0, 1).Items.front(), Entry(44, kNow - 1h + 44s));
}

TEST(FinishedRecordTest, TornLastLineIsSkipped) {
  testing::TempDir dir;
  {
    FinishedRecord r(dir.Path());
    ASSERT_FALSE(r.Add(Entry(1, kNow), kNow));
    ASSERT_FALSE(r.Add(Entry(2, kNow), kNow));
  }
  // A crash in the middle of the third append leaves half a line.
  std::string path = JoinPath(dir.Path(), kFinishedRecordFile);
  std::string data = *ReadFile(path);
  std::string third = WriteJson(Entry(3, kNow).ToJSON());
  ASSERT_FALSE(WriteFileAtomic(path, data + third.substr(0, third.size() / 2)));
  FinishedRecord r(dir.Path());
  EXPECT_EQ(r.Page(0, 10).Total, 2u);
  // The next append starts on a line of its own; a prune rewrites the file without the torn one.
  ASSERT_FALSE(r.Add(Entry(4, kNow), kNow));
  EXPECT_EQ(FinishedRecord(dir.Path()).Page(0, 10).Total, 3u);
  ASSERT_TRUE(r.Prune(kNow).ok());
  EXPECT_EQ(Lines(path), 3u);
  FinishedRecord clean(dir.Path());
  EXPECT_EQ(clean.Page(0, 10).Total, 3u);
  EXPECT_EQ(clean.Page(0, 1).Items.front().JobID, "job-4");
}

TEST(FinishedRecordTest, BoundsByCountAndAge) {
  testing::TempDir dir;
  FinishedRecord r(dir.Path());
  const std::string path = JoinPath(dir.Path(), kFinishedRecordFile);
  const int n = static_cast<int>(3 * kFinishedKeepCount);
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(r.Add(Entry(i, kNow - 24h * 100 + i * 1min), kNow - 24h * 100 + i * 1min));
    ASSERT_LE(Lines(path), 2 * kFinishedKeepCount) << "the file stays bounded, at " << i;
  }
  EXPECT_EQ(r.Page(0, 1000).Total, kFinishedKeepCount);
  EXPECT_EQ(r.Page(0, 1).Items.front().JobID, "job-" + std::to_string(n - 1));

  // Ninety days later only the entries of the last ninety days remain, also after a reopen.
  SysTime later = kNow - 24h * 100 + (n - 1) * 1min + kFinishedKeepAge - 570s;
  auto dropped = r.Prune(later);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, kFinishedKeepCount - 10);
  EXPECT_EQ(r.Page(0, 1000).Total, 10u);
  EXPECT_EQ(Lines(path), 10u);
  EXPECT_EQ(FinishedRecord(dir.Path()).Page(0, 1000).Total, 10u);
}

TEST(FinishedRecordTest, MissingDirectoryAndForDir) {
  testing::TempDir dir;
  const std::string sub = JoinPath(dir.Path(), "not-yet");
  EXPECT_EQ(FinishedRecord(sub).Page(0, 10).Total, 0u);
  EXPECT_FALSE(FinishedRecord(sub).Add(Entry(1, kNow), kNow));
  EXPECT_EQ(FinishedRecord::ForDir(sub), FinishedRecord::ForDir(sub));
  EXPECT_EQ(FinishedRecord::ForDir(sub)->Page(0, 10).Total, 1u);
}

}  // namespace
}  // namespace pellomira::journal
