/*
 * Checks which partial downloads and side files CleanupPartialsTTL deletes below a root, and which
 * it must leave alone. The fixture builds a real tree with chosen modification times and passes
 * its own clock, so ages are exact. A partial with a side file is judged by that file and by its
 * age; one without is removed only if its final path is in the set of targets. ReceiptTargets
 * collects such a set from the journal.
 */
#include "journal/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/log.h"
#include "journal/receipt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

namespace fs = std::filesystem;

// The parentheses matter: with braces this would be a string of two characters instead of 64.
const std::string kSha(64, 'a');
const std::string kHTTPMeta =
    R"({"url":"https://example.test/a.bin","created_at":"2026-01-01T00:00:00Z"})";

// Nothing is checked or escaped, so a test can describe an impossible state such as 101 bytes of
// 100.
std::string DCCMeta(long long expected, long long checkpoint, const std::string& checkpoint_sha) {
  return R"({"kind":"dcc_resume","version":1,"source_sha256":")" + kSha + R"(","expected_bytes":)" +
         std::to_string(expected) + R"(,"checkpoint_bytes":)" + std::to_string(checkpoint) +
         R"(,"checkpoint_sha256":")" + checkpoint_sha + R"("})";
}

using pellomira::testing::LogCapture;

class CleanupTest : public ::testing::Test {
 protected:
  // Writes `name` below the root with a modification time `age` before now_.
  void file(const std::string& name, const std::string& data, std::chrono::hours age) {
    tmp_.WriteFile("root/" + name, data);
    // The time is set after the write, because writing the file would move it to the present
    // again.
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>((now_ - age).time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string root(const std::string& name = "") {
    return name.empty() ? tmp_.Join("root") : tmp_.Join("root/" + name);
  }
  // Looks at the link itself, so a symlink counts as present whatever its target is.
  bool has(const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root(name), ec));
  }

  testing::TempDir tmp_;
  // Whole seconds, because file() stores no fraction. Otherwise a partial aged exactly 7 days
  // would come out slightly older and the boundary row would fail.
  SysTime now_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(CleanupTest, AgedAndUnusablePartialsGoUsableOnesStay) {
  const auto kDay = std::chrono::hours(24);
  struct Case {
    std::string name;
    std::optional<std::string> meta;
    std::chrono::hours age;
    bool removed;
  };
  // A DCC side file is usable if the expected size is positive, the checkpoint lies between 0 and
  // that size, and a checkpoint above 0 has a checksum. So 0 of 100 passes without one and 40 of
  // 100 does not.
  const std::vector<Case> cases = {
      {"http-2d.bin", kHTTPMeta, 2 * kDay, false},
      {"http-8d.bin", kHTTPMeta, 8 * kDay, true},
      {"http-7d.bin", kHTTPMeta, 7 * kDay, false},  // exactly the ttl is not older than it
      {"fresh-no-meta.bin", std::nullopt, std::chrono::hours(0), true},
      {"blank-url.bin", R"({"url":"  "})", kDay, true},
      {"broken-meta.bin", R"({"url":)", kDay, true},
      {"wrong-type.bin", R"({"url":"http://x","expected_bytes":"12"})", kDay, true},
      {"dcc-ok.bin", DCCMeta(100, 40, kSha), kDay, false},
      {"dcc-start.bin", DCCMeta(100, 0, ""), kDay, false},
      {"dcc-full.bin", DCCMeta(100, 100, kSha), kDay, false},
      {"dcc-over.bin", DCCMeta(100, 101, kSha), kDay, true},
      {"dcc-negative.bin", DCCMeta(100, -1, kSha), kDay, true},
      {"dcc-no-size.bin", DCCMeta(0, 0, ""), kDay, true},
      {"dcc-no-checksum.bin", DCCMeta(100, 40, ""), kDay, true},
      {"dcc-8d.bin", DCCMeta(100, 40, kSha), 8 * kDay, true},
      {"sub/deeper/nested.bin", std::nullopt, kDay, true},
  };
  for (const Case& c : cases) {
    file(c.name + ".part", "partial", c.age);
    // Side files are one day old in every row, so the 8-day rows show that the age is taken from
    // the partial.
    if (c.meta) file(c.name + ".part.meta.json", *c.meta, kDay);
  }
  file("VIDEO.PART", "partial", kDay);  // the name test ignores case
  file("done.mkv", "complete", 30 * kDay);
  file("orphan.bin.part.meta.json", kHTTPMeta, kDay);
  file("ODD.PART.META.JSON", kHTTPMeta, kDay);  // its partial name is itself: kept

  // Side-file-less partials are removed only as the receipts' targets.
  const std::set<std::string> targets = {root("fresh-no-meta.bin"), root("sub/deeper/nested.bin"),
                                         root("VIDEO")};
  LogCapture log;
  ASSERT_FALSE(CleanupPartialsTTL(root(), std::chrono::hours(168), targets, now_));
  int parts = 0, metas = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(has(c.name + ".part"), !c.removed) << c.name;
    if (c.meta) {
      EXPECT_EQ(has(c.name + ".part.meta.json"), !c.removed) << c.name;
    }
    parts += c.removed ? 1 : 0;
    // Eleven rows are removed and two of them have no side file, which makes 9; VIDEO.PART below
    // raises the partials to 12.
    metas += c.removed && c.meta ? 1 : 0;
  }
  EXPECT_FALSE(has("VIDEO.PART"));
  EXPECT_TRUE(has("done.mkv"));
  EXPECT_FALSE(has("orphan.bin.part.meta.json"));
  EXPECT_TRUE(has("ODD.PART.META.JSON"));
  // Directories stay even when their last partial is gone.
  EXPECT_TRUE(fs::is_directory(root("sub/deeper")));
  EXPECT_NE(log.Text().find("cleanup: removed part=" + std::to_string(parts + 1) + " meta=" +
                            std::to_string(metas) + " orphan_meta=1 under " + root() + "\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(CleanupTest, DefaultTTLAndQuietWhenNothingToDo) {
  file("a.bin.part", "x", std::chrono::hours(167));
  file("a.bin.part.meta.json", kHTTPMeta, std::chrono::hours(1));
  LogCapture log;
  // A zero ttl stands for the default instead of expiring everything: 167 hours is still young
  // enough. The second call moves the clock on by 2 hours, and at 169 the partial goes. The target
  // set is empty because a side file is present.
  ASSERT_FALSE(CleanupPartialsTTL(root(), Duration::zero(), {}, now_));
  EXPECT_TRUE(has("a.bin.part"));
  EXPECT_EQ(log.Text(), "");
  ASSERT_FALSE(
      CleanupPartialsTTL(root(), -std::chrono::hours(1), {}, now_ + std::chrono::hours(2)));
  EXPECT_FALSE(has("a.bin.part"));
  EXPECT_FALSE(has("a.bin.part.meta.json"));
}

TEST_F(CleanupTest, DoesNotFollowLinksOutOfTheRoot) {
  tmp_.WriteFile("outside/keep.bin.part", "x");
  file("inside.txt", "x", std::chrono::hours(1));
  fs::create_directory_symlink(tmp_.Join("outside"), root("linked-dir"));
  fs::create_symlink(tmp_.Join("outside/keep.bin.part"), root("link.bin.part"));
  // The link has to be named as a target, or it would be kept as a partial without a side file.
  ASSERT_FALSE(CleanupPartialsTTL(root(), std::chrono::hours(168), {root("link.bin")}, now_));
  EXPECT_TRUE(fs::exists(tmp_.Join("outside/keep.bin.part")));
  // The link itself has no side file and is removed; its target stays.
  EXPECT_FALSE(has("link.bin.part"));
}

// A download folder shared with a browser, and archive results below it, hold "*.part" files
// that no transfer of ours wrote.
TEST_F(CleanupTest, PartialsThatAreNotOursSurvive) {
  const auto kOld = std::chrono::hours(24 * 30);
  // This partial and ours.bin.part look alike, both fresh and without a side file; only the target
  // set tells them apart.
  file("browser-download.zip.part", "someone else's", std::chrono::hours(0));
  file("ours.bin.part", "ours", std::chrono::hours(0));
  file("album.zip.extracted/track.part", "archive content", std::chrono::hours(0));
  // Age and blank url would each condemn this pair elsewhere, so its survival shows that the
  // directory is not entered.
  file("album.zip.extracted/old.part", "archive content", kOld);
  file("album.zip.extracted/old.part.meta.json", R"({"url":" "})", kOld);
  file(".pellomira-extract-1a2b/inner.part", "staging", kOld);
  file(".pellomira-extract-1a2b/inner.part.meta.json", "{", kOld);
  file(".pellomira-extract-1a2b/gone.part.meta.json", kHTTPMeta, kOld);
  // Receipts name targets inside archive results too; those directories are still not entered.
  const std::set<std::string> targets = {root("ours.bin"), root("album.zip.extracted/track")};
  ASSERT_FALSE(CleanupPartialsTTL(root(), std::chrono::hours(168), targets, now_));
  EXPECT_TRUE(has("browser-download.zip.part"));
  EXPECT_FALSE(has("ours.bin.part"));
  for (const char* kept :
       {"album.zip.extracted/track.part", "album.zip.extracted/old.part",
        "album.zip.extracted/old.part.meta.json", ".pellomira-extract-1a2b/inner.part",
        ".pellomira-extract-1a2b/inner.part.meta.json",
        ".pellomira-extract-1a2b/gone.part.meta.json"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
}

TEST_F(CleanupTest, ReceiptTargetsNameEveryReceiptsTarget) {
  const std::string dir = tmp_.Join("journal");
  for (const char* job : {"job-1", "job-2"}) {
    DownloadReceipt r{.Version = kReceiptVersion,
                      .ClientID = "client",
                      .JobID = job,
                      .InstructionSHA256 = kSha,
                      .TargetPath = root(std::string(job) + ".bin"),
                      .Phase = kPhaseDownloading};
    // The file name is derived from client and job, so the two jobs get separate receipts.
    tmp_.WriteFile("journal/" + *ReceiptFileName("client", job), r.Encode());
  }
  // An unreadable receipt is passed over and does not cost the targets of the others.
  tmp_.WriteFile("journal/broken.json", "{");
  EXPECT_EQ(ReceiptTargets(dir), (std::set<std::string>{root("job-1.bin"), root("job-2.bin")}));
  EXPECT_TRUE(ReceiptTargets(tmp_.Join("no-journal")).empty());
}

TEST_F(CleanupTest, MissingOrBlankRootDoesNothing) {
  // No root to work on is not an error: the result is empty, and a missing directory is not
  // created either.
  EXPECT_FALSE(CleanupPartialsTTL("", std::chrono::hours(1), {}));
  EXPECT_FALSE(CleanupPartialsTTL("   ", std::chrono::hours(1), {}));
  EXPECT_FALSE(CleanupPartialsTTL(tmp_.Join("not-there"), std::chrono::hours(1), {}));
  EXPECT_FALSE(fs::exists(tmp_.Join("not-there")));
}

}  // namespace
}  // namespace pellomira::journal
