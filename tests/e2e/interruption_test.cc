// A client stopped or killed in the middle of a transfer hands the job back or loses it, and the
// next run continues the partial file with a range request.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "client_fixture.h"
#include "support/nginx_server.h"

namespace pellomira::testing {
namespace {

// Each test throttles the transfer, watches the size of the partial file to choose when to signal
// the client, then starts it again and lets the job finish. Nginx serves the file, so its access
// log tells where each run began, while the job server's record tells how the attempts ended.
// After SIGTERM the client reports a retryable result and the job is queued again; after SIGKILL
// the job has to wait for its lease to expire. Comparing the finished file with the source catches
// gaps and overlaps at the joins.
constexpr size_t kMiB = 1024 * 1024;

// The Range header values of the fetches of `uri`, in order ("" for a plain GET).
std::vector<std::string> Ranges(const NginxServer& nginx, const std::string& uri, size_t expected) {
  std::vector<std::string> ranges;
  for (const std::string& line : nginx.AccessLog(expected)) {
    // The method and the trailing space are part of the match, so other methods and longer names
    // such as "/big.bin.part" are passed over.
    if (!line.starts_with("GET " + uri + " ")) continue;
    size_t at = line.find("range=\"");
    // The text searched for is seven characters long, so the value starts at `at + 7`. With
    // `range="bytes=5-"` at position 0, the closing quote is at 15 and the length is 15 - 0 - 7 =
    // 8.
    size_t end = line.find('"', at + 7);
    ranges.push_back(line.substr(at + 7, end - at - 7));
  }
  return ranges;
}

class InterruptionTest : public EndToEndTest {
 protected:
  // The base class is set up before its `files_dir()` is handed to nginx. A failed start is fatal,
  // so no test body runs with an empty `nginx_`.
  void SetUp() override {
    EndToEndTest::SetUp();
    auto started = NginxServer::Start(files_dir());
    ASSERT_TRUE(started.ok()) << started.error().message();
    nginx_ = std::move(started).value();
  }
  // Nginx goes last, so it is still there while the base class cleans up.
  void TearDown() override {
    EndToEndTest::TearDown();
    nginx_.reset();
  }

  std::string part() const { return download_dir() + "/big.bin.part"; }

  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(InterruptionTest, StopDuringTransferReleasesTheJobAndTheNextRunResumes) {
  StartJobServer();
  const std::string content = Serve("big.bin", 3 * kMiB, 3);
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 256}});
  Enqueue({{"job_id", "job-term"},
           {"url", nginx_->Url("/big.bin")},
           {"expected_size", content.size()},
           {"dedupe_key", "t"}});
  StartClient();
  // At 256 KiB/s the remaining 2.5 MiB would take about ten more seconds, so the signal lands well
  // inside the transfer.
  ASSERT_TRUE(WaitUntil([&] { return FileSize(part()) >= 512 * 1024; }));
  client().Signal(SIGTERM);
  EXPECT_EQ(client().Wait(), 0);

  Json job = Job("job-term");
  EXPECT_EQ(JsonString(job, "state"), "queued");
  ASSERT_EQ(job["completions"].size(), 1u);
  const Json& result = job["completions"][0]["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(result, "error"), "client_shutdown");
  EXPECT_EQ(result["data"], Json({{"dedupe_key", "t"}, {"reason", "CLIENT_SHUTDOWN"}}));
  EXPECT_EQ(
      client().LogCount("graceful job release acknowledged job=job-term reason=client_shutdown"),
      1);
  // Measured after the exit, when the client can no longer append, because the next run must
  // continue at exactly this size: with 600000 bytes kept, its request has to carry
  // "bytes=600000-".
  const long long kept = FileSize(part());
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<long long>(content.size()));
  EXPECT_TRUE(Exists(part() + ".meta.json"));
  auto receipt = ParseJson(ReadFileOrEmpty(ReceiptPath("job-term")));
  ASSERT_TRUE(receipt.ok()) << "the interrupted job keeps its receipt";
  EXPECT_EQ(JsonString(*receipt, "phase"), "downloading");

  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 0}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-term", "succeeded"));
  EXPECT_EQ(Ranges(*nginx_, "/big.bin", 2),
            std::vector<std::string>({"", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/big.bin"), content);
  EXPECT_FALSE(Exists(part()));
}

TEST_F(InterruptionTest, KilledAtRandomPointsTheJobIsLeasedAgainAndResumed) {
  // A killed client reports nothing; its lease runs out after two seconds without heartbeats.
  StartJobServer({"--lease-seconds", "2"});
  const std::string content = Serve("big.bin", 4 * kMiB, 4);
  // The extension equals the lease length; a longer one would delay the next lease after each
  // kill.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 768}, {"heartbeat_extend_sec", 2}});
  Enqueue({{"job_id", "job-kill"},
           {"url", nginx_->Url("/big.bin")},
           {"expected_size", content.size()},
           {"max_attempts", 20}});

  // The kill points change from run to run; the trace shows the seed so that a failure can be
  // repeated with the same draws.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const long long size = static_cast<long long>(content.size());
  long long reached = 0;
  constexpr int kKills = 3;
  // For this 4 MiB file the draws lie in 262144..786432, 1310720..1835008 and 2359296..2883584,
  // which leaves the last quarter to the final run.
  for (int i = 0; i < kKills; ++i) {
    // One kill in each quarter of the file, away from the quarter's edges.
    std::uniform_int_distribution<long long> in_quarter(size * (4 * i + 1) / 16,
                                                        size * (4 * i + 3) / 16);
    // A run can pass its target before the kill lands, so the next must add at least 64 KiB. With
    // 1300000 bytes reached and a draw of 1310720, the target becomes 1365536.
    long long target = std::max(in_quarter(rng), reached + 64 * 1024);
    StartClient();
    // From the second round on, this wait also covers what is left of the killed run's lease.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(part()) >= target; }))
        << "kill " << i << " at " << target << ", part has " << FileSize(part());
    client().Signal(SIGKILL);
    EXPECT_EQ(client().Wait(), -SIGKILL);
    reached = FileSize(part());
  }
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 0}, {"heartbeat_extend_sec", 2}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-kill", "succeeded"));

  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/big.bin"), content) << "the file must be identical";
  std::vector<std::string> ranges = Ranges(*nginx_, "/big.bin", kKills + 1);
  ASSERT_EQ(ranges.size(), static_cast<size_t>(kKills + 1));
  EXPECT_EQ(ranges[0], "");
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Any start above zero will do here, not one exact size as after SIGTERM; "bytes=0-" would
    // mean the partial file was not used.
    EXPECT_TRUE(ranges[i].starts_with("bytes=") && ranges[i] != "bytes=0-") << ranges[i];
  }
  Json job = Job("job-kill");
  // Three kills and the final run make four attempts, well within the 20 allowed.
  EXPECT_EQ(job["attempts"].size(), static_cast<size_t>(kKills + 1));
  ASSERT_EQ(job["completions"].size(), 1u) << "killed runs report nothing";
  EXPECT_EQ(JsonString(job["completions"][0]["body"]["result"], "status"), "SUCCESS");
}

}  // namespace
}  // namespace pellomira::testing
