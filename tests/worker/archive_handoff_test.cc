// A successful archive job is filed in the archive queue and reported at once; its receipt is
// forgotten only when both the server's acknowledgement and the completed record are in.
#include "worker/archive_handoff.h"

#include <zip.h>

#include "archive/queue.h"
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

// A ZIP holding a.txt and b/c.txt.
std::string ZipBytes(const TempDir& tmp) {
  std::string path = tmp.Join("make.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  static const char kA[] = "alpha";
  static const char kC[] = "gamma";
  zip_file_add(z, "a.txt", zip_source_buffer(z, kA, 5, 0), 0);
  zip_file_add(z, "b/c.txt", zip_source_buffer(z, kC, 5, 0), 0);
  EXPECT_EQ(zip_close(z), 0);
  return ReadFileOrEmpty(path);
}

class ArchiveHandoffTest : public RunnerTest {
 protected:
  std::string QueueDir() const { return root_.Join("archive-queue"); }

  // Starts a worker with the archive queue on; the queue makes one pass at once and the next
  // when the test moves the clock by a tick.
  void StartArchiveRun(std::function<void(RunnerOptions&)> adjust = nullptr) {
    StartRun([&](RunnerOptions& r) {
      r.ArchiveQueueDir = QueueDir();
      if (adjust) adjust(r);
    });
  }

  std::string EnqueueArchiveJob(const std::string& job_id, const std::string& name,
                                const Json& policy) {
    static const std::string zip = ZipBytes(root_);
    return Enqueue({{"job_id", job_id},
                    {"url", Serve(name, zip)},
                    {"filename", name},
                    {"archive_processing", policy}});
  }

  // The job's queue record; nullopt when there is none.
  std::optional<archive::Item> FindRecord(const std::string& job_id) {
    archive::Queue queue(QueueDir());
    auto items = queue.History(client_id_, 100);
    EXPECT_TRUE(items.ok());
    for (const archive::Item& item : *items) {
      if (item.JobID == job_id) return item;
    }
    return std::nullopt;
  }
  archive::Item Record(const std::string& job_id) {
    return FindRecord(job_id).value_or(archive::Item{});
  }
  std::optional<archive::QueueStatus> RecordStatus(const std::string& job_id) {
    auto item = FindRecord(job_id);
    return item ? std::optional(item->Status) : std::nullopt;
  }
  bool HasReceipt(const std::string& job_id) const {
    return !ReadFileOrEmpty(ReceiptPath(job_id)).empty();
  }
  // The server's state changes before the client has recorded its acknowledgement.
  bool Acknowledged(const std::string& job_id) {
    Json receipt = Receipt(job_id);
    return receipt.is_object() &&
           JsonString(receipt["attempts"][0], "report_state") == "acknowledged";
  }
};

TEST_F(ArchiveHandoffTest, AcknowledgedFirstThenTheQueueSweepForgets) {
  const Json policy = {{"enabled", true}, {"layout", "separate"}};
  StartArchiveRun();
  // The queue's first pass and the first lease are over before the job arrives.
  ASSERT_TRUE(clock_.AwaitSleepers(2));
  EnqueueArchiveJob("job-zip", "set.zip", policy);
  clock_.Advance(1s);  // the poll interval, short of a queue tick
  ASSERT_TRUE(WaitForJobState("job-zip", "succeeded"));
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("job-zip"); }))
      << "acknowledged, but the archive is not finished: the receipt stays";
  (void)StopRun();
  EXPECT_EQ(RecordStatus("job-zip"), archive::QueueStatus::kQueued);
  EXPECT_EQ(LogCount("archive extraction queued: " + Download("set.zip")), 1);
  EXPECT_EQ(JsonString(Receipt("job-zip"), "phase"), "transferred");

  StartArchiveRun();
  ASSERT_TRUE(WaitUntil([&] { return !HasReceipt("job-zip"); })) << Log();
  archive::Item item = Record("job-zip");
  EXPECT_EQ(item.Status, archive::QueueStatus::kCompleted);
  EXPECT_EQ(item.Destination, Download("set.zip") + ".extracted");
  EXPECT_EQ(ReadFileOrEmpty(item.Destination + "/b/c.txt"), "gamma");
  EXPECT_EQ(LogCount("archive extraction finished: set.zip -> " + item.Destination), 1);
}

TEST_F(ArchiveHandoffTest, FinishedFirstThenTheAcknowledgementForgets) {
  Force({{"endpoint", "complete"}, {"status", 503}, {"count", 1}});
  EnqueueArchiveJob("job-zip", "set.zip", {{"enabled", true}, {"layout", "same"}});
  // The retry waits longer than a queue tick.
  StartArchiveRun([](RunnerOptions& r) { r.Timing.completion_waits = {10s, 10s}; });
  // The first report failed; the queue finishes while the retry waits.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("complete retry 1/3 failed job=job-zip") == 1; }));
  ASSERT_TRUE(clock_.AwaitSleepers(2));
  clock_.Advance(Timings{}.archive_tick);
  ASSERT_TRUE(WaitUntil([&] {
    return RecordStatus("job-zip") == archive::QueueStatus::kCompleted &&
           Record("job-zip").StagingDir.empty();
  }));
  EXPECT_NE(JsonString(Job("job-zip"), "state"), "succeeded");
  EXPECT_TRUE(HasReceipt("job-zip")) << "the sweep keeps a receipt the server has not taken";
  ASSERT_TRUE(AdvanceUntil([&] { return JobState("job-zip") == "succeeded"; }));
  ASSERT_TRUE(WaitUntil([&] { return !HasReceipt("job-zip"); }));
  EXPECT_EQ(ReadFileOrEmpty(Download("set/b/c.txt")), "gamma");
  EXPECT_TRUE(std::filesystem::exists(Download("set.zip")));
  EXPECT_FALSE(std::filesystem::exists(Download("set.zip.extracted")));
}

// Run's return cancels the archive task, and the cancellation reaches the work in progress.
TEST_F(ArchiveHandoffTest, StopResetsTheRecordInProgress) {
  const std::string big = Download("big.zip");
  root_.WriteFile("downloads/big.zip", RandomContent(128 << 20, 7));
  archive::Queue queue(QueueDir());
  Error filed = queue.Enqueue({client_id_, "job-big", big, Sha256Hex(ReadFileOrEmpty(big)),
                               archive::Policy{"separate", false}, 0});
  ASSERT_FALSE(filed) << filed.message();
  StartArchiveRun();
  ASSERT_TRUE(
      WaitUntil([&] { return RecordStatus("job-big") == archive::QueueStatus::kExtracting; }));
  (void)StopRun();
  EXPECT_EQ(RecordStatus("job-big"), archive::QueueStatus::kQueued);
  EXPECT_EQ(Record("job-big").ErrorCode, "");
  EXPECT_EQ(LogCount("archive worker shutdown timeout"), 0);
}

// Jobs the queue does not take: their receipts follow the policy alone.
TEST_F(ArchiveHandoffTest, JobsWithoutAQueueRecord) {
  struct Case {
    const char* job;
    const char* name;
    Json policy;
    bool queue_dir;
    bool receipt_stays;
    const char* log;
  } cases[] = {
      {"job-txt",
       "notes.txt",
       {{"enabled", true}, {"layout", "same"}, {"nested_depth", 2}},
       true,
       false,
       nullptr},
      {"job-nolayout", "a.zip", {{"enabled", true}}, true, true, nullptr},
      {"job-nodir",
       "b.zip",
       {{"enabled", true}, {"layout", "separate"}},
       false,
       true,
       "archive extraction not queued: archive_queue_dir_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    EnqueueArchiveJob(c.job, c.name, c.policy);
    StartArchiveRun([&](RunnerOptions& r) { r.ArchiveQueueDir = c.queue_dir ? QueueDir() : ""; });
    ASSERT_TRUE(WaitForJobState(c.job, "succeeded"));
    ASSERT_TRUE(
        WaitUntil([&] { return c.receipt_stays ? Acknowledged(c.job) : !HasReceipt(c.job); }));
    (void)StopRun();
    EXPECT_EQ(RecordStatus(c.job), std::nullopt);
    EXPECT_EQ(HasReceipt(c.job), c.receipt_stays);
    if (c.receipt_stays) {
      EXPECT_EQ(JsonString(Receipt(c.job), "phase"), "transferred");
    }
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), 1);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Download("a.zip.extracted")));
}

// The archive task alone, with the log captured.
class ArchiveTaskTest : public ::testing::Test {
 protected:
  int LogCount(const std::string& text) const { return log_.Count(text); }

  pellomira::testing::LogCapture log_;
  TempDir tmp_;
};

TEST_F(ArchiveTaskTest, AnErrorPausesOnceNotTwice) {
  // A queue directory that cannot be listed fails every pass without taking a record.
  tmp_.WriteFile("queue", "not a directory");
  auto [ctx, cancel] = WithCancel(Context::Background());
  pellomira::testing::FakeClock clock;
  ArchiveTaskOptions options;
  options.queue = std::make_shared<archive::Queue>(tmp_.Join("queue"));
  options.client_id = "c1";
  options.journal_dir = tmp_.Join("journal");
  options.tick = 1h;
  options.clock = &clock;
  ArchiveQueueTask task(ctx, std::move(options));
  std::vector<int> failures_before_wait;
  for (size_t waits = 1; waits <= 3; ++waits) {
    ASSERT_TRUE(WaitUntil([&] { return clock.Sleeps().size() >= waits; }));
    ASSERT_TRUE(clock.AwaitSleepers(1));
    failures_before_wait.push_back(LogCount("archive post-processing failed: "));
    if (waits < 3) clock.Advance(1h);
  }
  cancel();
  EXPECT_TRUE(task.Stop());
  EXPECT_EQ(failures_before_wait, (std::vector<int>{1, 2, 3})) << "one wait per failed pass";
}

TEST_F(ArchiveTaskTest, DestroyingAStuckTaskWaitsOnlyBriefly) {
  // A completed record whose clean-up hangs in the journal hook (a hung network share).
  std::string archive_path = tmp_.Join("dl/a.zip");
  {
    std::filesystem::create_directories(tmp_.Join("dl"));
    zip_t* z = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    static const char kA[] = "alpha";
    zip_file_add(z, "a.txt", zip_source_buffer(z, kA, 5, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  auto queue = std::make_shared<archive::Queue>(tmp_.Join("queue"));
  ASSERT_TRUE(queue
                  ->Enqueue({"c1", "j1", archive_path, Sha256Hex(ReadFileOrEmpty(archive_path)),
                             archive::Policy{"separate", true}, 0})
                  .ok());
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::atomic<bool>>(false);
  queue->BeforeRemove = [entered, left, hold = release->get_future().share()](auto&...) {
    entered->set_value();
    hold.wait();
    left->store(true);
    return Error::New("share went away");
  };
  ArchiveTaskOptions options;
  options.queue = queue;
  options.client_id = "c1";
  options.journal_dir = tmp_.Join("journal");
  options.stop_wait = 10ms;
  auto task = std::make_unique<ArchiveQueueTask>(Context::Background(), std::move(options));
  entered->get_future().wait();
  auto destroyed = std::async(std::launch::async, [&] { task.reset(); });
  bool returned = destroyed.wait_for(30s) == std::future_status::ready;
  release->set_value();
  destroyed.wait();
  EXPECT_TRUE(returned) << "the owner waited for the stuck task";
  // The abandoned task goes on safely on its own state, and deletes nothing.
  EXPECT_TRUE(WaitUntil([&] { return left->load(); }));
  EXPECT_EQ(LogCount("archive worker shutdown timeout"), 1);
  EXPECT_TRUE(std::filesystem::exists(archive_path));
}

}  // namespace
}  // namespace pellomira::worker::testing
