/*
 * Checks which receipts the history listing returns, in what order, and how hiding affects it.
 * Tests create receipts through BeginAttempt under a fake clock, move that clock by whole seconds,
 * and read the job ids back through History. Hiding works by time marks in a separate visibility
 * file, so a receipt comes back once it is updated after its mark. The last test calls Shows
 * directly, without files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/sha256.h"
#include "journal/history_visibility.h"
#include "journal/journal.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

namespace fs = std::filesystem;

const std::string kClient = "client-1";
const std::string kFP(64, 'f');

class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() : dir_(tmp_.Join("download-journal")), journal_(dir_, &clock_) {}

  void begin(const std::string& job, const std::string& attempt = "a1") {
    ASSERT_FALSE(journal_.BeginAttempt(kClient, job, kFP, "/dl/" + job + ".mkv", attempt));
  }
  // Keeps the order History returned. After a failed call it records the failure and gives an
  // empty list.
  std::vector<std::string> jobs(int limit = 100) {
    auto rows = journal_.History(Context::Background(), kClient, limit);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.JobID);
    }
    return out;
  }
  std::string visibilityPath() { return *HistoryVisibilityPath(dir_, kClient); }
  void tick() { clock_.Advance(std::chrono::seconds(1)); }

  // Declaration order matters: dir_ is made from tmp_, and journal_ gets dir_ and the clock's
  // address, so these must be built before it and destroyed after it.
  testing::TempDir tmp_;
  std::string dir_;
  testing::FakeClock clock_{*ParseRFC3339("2026-03-07T17:04:05Z")};
  DownloadJournal journal_;
};

TEST_F(HistoryTest, MissingDirectoryGivesEmptyList) {
  auto rows = journal_.History(Context::Background(), kClient, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(journal_.History(Context::Background(), "", 10).error().message(), "client_id missing");
}

TEST_F(HistoryTest, RowsNewestFirstTiesByJobIDAndLimits) {
  begin("b");
  begin("a");  // same time as b
  tick();
  begin("c");
  ASSERT_FALSE(journal_.SetReportState(kClient, "c", "a1", "RETRYABLE_ERROR",
                                       "download_stalled: 30s", "pending"));
  // c is one second newer; a and b share a time, so the job id decides and a comes first although
  // b was begun first.
  EXPECT_EQ(jobs(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(jobs(2), (std::vector<std::string>{"c", "a"}));

  auto rows = journal_.History(Context::Background(), kClient, 1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // The filename is the last part of the target path, and the error code loses its detail after
  // the colon.
  EXPECT_EQ(WriteJson((*rows)[0].ToJSON()),
            R"({"job_id":"c","filename":"c.mkv","phase":"downloading",)"
            R"("last_result":"RETRYABLE_ERROR","last_error_code":"download_stalled",)"
            R"("report_state":"pending","attempt_count":1,"updated_at":"2026-03-07T17:04:06Z"})");

  for (int i = 0; i < 105; ++i) begin("bulk-" + std::to_string(i));
  // With c, a and b there are 108 receipts; a limit of 500, 0 or -3 gives 100 rows, the same as
  // asking for 100.
  EXPECT_EQ(jobs(500).size(), 100u);
  EXPECT_EQ(jobs(0).size(), 100u);
  EXPECT_EQ(jobs(-3).size(), 100u);
  EXPECT_EQ(jobs(100).size(), 100u);
  EXPECT_EQ(jobs(7).size(), 7u);
}

TEST_F(HistoryTest, SkipsEverythingThatIsNotThisClientsReceipt) {
  begin("mine");
  DownloadJournal other(dir_);
  ASSERT_FALSE(other.BeginAttempt("client-2", "theirs", kFP, "/dl/x", "a1"));
  // A copy of a valid receipt under another name, a temporary file, junk and a link.
  fs::copy_file(JoinPath(dir_, *ReceiptFileName(kClient, "mine")), dir_ + "/copy.json");
  fs::copy_file(JoinPath(dir_, *ReceiptFileName(kClient, "mine")), dir_ + "/.receipt-1234");
  tmp_.WriteFile("download-journal/broken.json", "{\"version\":1,");
  tmp_.WriteFile("download-journal/v2.json", R"({"version":2,"client_id":"client-1"})");
  // A valid receipt kept outside the journal and linked in under its own name.
  begin("linked");
  const std::string linked = JoinPath(dir_, *ReceiptFileName(kClient, "linked"));
  fs::rename(linked, tmp_.Join("outside.json"));
  // Name and content both fit here, so being a link is what keeps this one out.
  fs::create_symlink(tmp_.Join("outside.json"), linked);
  fs::create_directories(dir_ + "/dir.json");
  EXPECT_EQ(jobs(), (std::vector<std::string>{"mine"}));
}

TEST_F(HistoryTest, HideOneAndClearAllUntilTheReceiptChanges) {
  begin("a");
  begin("b");
  begin("c");
  tick();
  ASSERT_FALSE(journal_.HideHistory(Context::Background(), kClient, "b", false));
  EXPECT_EQ(jobs(), (std::vector<std::string>{"a", "c"}));
  // The mark is the hiding time, 17:04:06, one second after b was last updated, so b stays hidden
  // until a later update.
  EXPECT_EQ(testing::ReadFileOrEmpty(visibilityPath()),
            R"({"version":1,"cleared_before":"0001-01-01T00:00:00Z",)"
            R"("hidden":{"b":"2026-03-07T17:04:06Z"}})");
  tick();
  begin("b", "a2");  // leased again: shown again
  EXPECT_EQ(jobs(), (std::vector<std::string>{"b", "a", "c"}));

  tick();
  // With the last argument true the job id is not looked up. The clearing time replaces the single
  // marks: the hidden map is gone from the file.
  ASSERT_FALSE(journal_.HideHistory(Context::Background(), kClient, "ignored", true));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(testing::ReadFileOrEmpty(visibilityPath()),
            R"({"version":1,"cleared_before":"2026-03-07T17:04:08Z"})");
  tick();
  begin("c", "a2");
  EXPECT_EQ(jobs(), (std::vector<std::string>{"c"}));
  // Hiding keeps the receipts themselves.
  EXPECT_TRUE(fs::exists(JoinPath(dir_, *ReceiptFileName(kClient, "a"))));
}

TEST_F(HistoryTest, HideErrorsLeaveTheVisibilityFileAlone) {
  begin("a");
  EXPECT_EQ(journal_.HideHistory(Context::Background(), kClient, "nope", false).message(),
            "history_job_not_found");
  EXPECT_FALSE(fs::exists(visibilityPath()));
  EXPECT_TRUE(Is(journal_.HideHistory(Context::Background(), kClient, "", false),
                 kErrHistoryJobIDRequired));
  EXPECT_EQ(journal_.HideHistory(Context::Background(), "", "a", true).message(),
            "history_visibility_missing_identity");
  // The job exists, so the cancelled context is what makes both calls fail.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(journal_.HideHistory(ctx, kClient, "a", false), kErrCanceled));
  EXPECT_TRUE(Is(journal_.History(ctx, kClient, 10).error(), kErrCanceled));
  EXPECT_FALSE(fs::exists(visibilityPath()));
}

TEST_F(HistoryTest, BrokenVisibilityFileMakesHistoryUnavailable) {
  begin("a");
  // A truncated object, a wrong version, a missing one, a list for hidden, an unreadable time, and
  // valid JSON of 2097174 bytes, 22 over 2 MiB.
  const std::vector<std::string> broken = {
      "{",
      R"({"version":2,"cleared_before":"0001-01-01T00:00:00Z"})",
      R"({"cleared_before":"0001-01-01T00:00:00Z"})",
      R"({"version":1,"hidden":[]})",
      R"({"version":1,"hidden":{"a":"soon"}})",
      R"({"version":1,"pad":")" + std::string(2 << 20, 'x') + R"("})",
  };
  for (const std::string& text : broken) {
    tmp_.WriteFile("download-journal/" + fs::path(visibilityPath()).filename().string(), text);
    auto rows = journal_.History(Context::Background(), kClient, 10);
    ASSERT_FALSE(rows.ok()) << text.substr(0, 60);
    EXPECT_EQ(rows.error().message(), "history_visibility_invalid");
    EXPECT_TRUE(Is(journal_.HideHistory(Context::Background(), kClient, "a", false),
                   kErrHistoryVisibilityInvalid));
  }
  // Just under the limit is fine.
  std::string big = R"({"version":1,"pad":")";
  // The prefix is 20 bytes and the closing quote and brace are 2, so 2097130 fill bytes make
  // exactly 2097152, which is still accepted.
  big += std::string((2 << 20) - big.size() - 2, 'x') + R"("})";
  ASSERT_EQ(big.size(), size_t{2} << 20);
  tmp_.WriteFile("download-journal/" + fs::path(visibilityPath()).filename().string(), big);
  EXPECT_EQ(jobs(), (std::vector<std::string>{"a"}));
}

TEST(HistoryVisibilityTest, Shows) {
  const SysTime t = *ParseRFC3339("2026-03-07T17:00:00Z");
  const auto s = std::chrono::seconds(1);
  DownloadReceipt r;
  r.JobID = "j";
  r.UpdatedAt = t;
  HistoryVisibility v;
  EXPECT_TRUE(v.Shows(r));
  v.ClearedBefore = t;
  EXPECT_FALSE(v.Shows(r));  // updated at the clearing time: hidden
  v.ClearedBefore = t - s;
  EXPECT_TRUE(v.Shows(r));
  // Both marks must be older than the update: the clearing time already is, so the job's own mark
  // at t hides it.
  v.Hidden["j"] = t;
  EXPECT_FALSE(v.Shows(r));
  v.Hidden["j"] = t - s;
  EXPECT_TRUE(v.Shows(r));
  // Another job's mark, even a later one, does not touch j.
  v.Hidden["other"] = t + s;
  EXPECT_TRUE(v.Shows(r));
}

}  // namespace
}  // namespace pellomira::journal
