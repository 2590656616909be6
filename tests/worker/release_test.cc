// A worker stopped in the middle of a transfer hands the job back with the reason its stop mode
// names, and keeps the partial file for the next attempt.
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

using ReleaseTest = RunnerTest;

// Each case starts its own worker, stops it once some bytes are on disk, and checks what the
// server recorded.
TEST_F(ReleaseTest, StopModeNamesTheReason) {
  struct Case {
    const char* job_id;
    // Surrounding spaces are ignored but case matters: " pause " counts as a pause, "Pause" is
    // treated like a shutdown.
    std::optional<std::string> mode;  // the stop mode getter's answer; none: no getter
    const char* code;
    const char* reason;
    // The status the observer sees, which tells a pause from a cancel even though the server gets
    // RETRYABLE_ERROR for both.
    const char* observed;
  } cases[] = {
      {"paused", " pause ", "client_paused", "CLIENT_PAUSED", "download_paused"},
      {"shutdown", "shutdown", "client_shutdown", "CLIENT_SHUTDOWN", "download_canceled"},
      {"no-mode", std::nullopt, "client_shutdown", "CLIENT_SHUTDOWN", "download_canceled"},
      {"other-mode", "Pause", "client_shutdown", "CLIENT_SHUTDOWN", "download_canceled"},
  };
  // At 256 KiB per second of a clock that stands still here, the 2 MiB file cannot finish before
  // the stop.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 256}});
  const std::string content = RandomContent(2 << 20, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    const std::string name = std::string(c.job_id) + ".bin";
    const std::string part = Download(name + ".part");
    Enqueue({{"job_id", c.job_id}, {"url", Serve(name, content)}, {"dedupe_key", c.job_id}});
    Context parent = Context::Background();
    if (c.mode) {
      std::string mode = *c.mode;
      // The getter travels in the parent context, from which StartRun derives the one it cancels.
      // It holds its own copy of the mode.
      parent = WithValue(parent, kStopModeGetterKey, StopModeGetter([mode] { return mode; }));
    }
    StartRun(nullptr, parent);
    ASSERT_TRUE(WaitUntil([&] { return FileSize(part) > 0; }));
    // Returns only after the worker's run has ended, so the checks below need no waiting.
    Error err = StopRun();
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();

    Json job = Job(c.job_id);
    // The release is recorded as a completion, yet the job goes back to the queue instead of
    // ending.
    EXPECT_EQ(JsonString(job, "state"), "queued");
    ASSERT_EQ(job["completions"].size(), 1u);
    const Json& result = job["completions"][0]["body"]["result"];
    EXPECT_EQ(JsonString(result, "status"), "RETRYABLE_ERROR");
    EXPECT_EQ(JsonString(result, "error"), c.code);
    EXPECT_EQ(result["data"], Json({{"dedupe_key", c.job_id}, {"reason", c.reason}}));
    EXPECT_EQ(observer_->Count("finished " + name + " " + c.observed), 1);
    EXPECT_GT(FileSize(part), 0) << "the partial file stays for a resume";
    EXPECT_EQ(LogCount(std::string("graceful job release acknowledged job=") + c.job_id +
                       " reason=" + c.code),
              1);
    // Out of the way of the next case's lease.
    ASSERT_EQ(
        Admin("POST", std::string("/admin/jobs/") + c.job_id + "/cancel", Json::object()).status,
        200);
  }
}

// A stop must also get through while the heartbeat is between two tries.
TEST_F(ReleaseTest, StopWhileAHeartbeatWaitsToRetry) {
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 256}});
  Force({{"endpoint", "heartbeat"}, {"status", 200}, {"raw_body", ""}, {"count", 4}});
  Enqueue({{"job_id", "job-wait"}, {"url", Serve("wait.bin", RandomContent(2 << 20, 6))}});
  StartRun();
  Beat();
  // The first try has failed by now. The clock is not moved again, so the wait for the second try
  // can end only through the stop.
  ASSERT_TRUE(
      WaitUntil([&] { return LogCount("heartbeat transport error job=job-wait (try 1/4)") == 1; }));
  Error err = StopRun();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  Json job = Job("job-wait");
  ASSERT_EQ(job["completions"].size(), 1u) << "the stop still hands the job back";
  const Json& result = job["completions"][0]["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "RETRYABLE_ERROR");
  // With no stop mode getter in the context, the reason is the shutdown one.
  EXPECT_EQ(JsonString(result, "error"), "client_shutdown");
  EXPECT_EQ(JsonString(job, "state"), "queued");
}

}  // namespace
}  // namespace pellomira::worker::testing
