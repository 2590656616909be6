// Heartbeats while a job runs: what they carry, how failures are retried, and what each answer
// of the server does to the job.
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

class HeartbeatTest : public RunnerTest {
 protected:
  bool HasVerifyingBeat(const std::string& job_id) {
    Json job = Job(job_id);
    for (const Json& beat : job["heartbeats"]) {
      if (JsonString(beat["body"]["progress"], "phase") == "verifying") return true;
    }
    return false;
  }
  // Lets a heartbeat interval pass and waits for the job's `n`th recorded beat.
  void BeatAndWait(const std::string& job_id, size_t n) {
    Beat();
    ASSERT_TRUE(WaitUntil([&] { return Job(job_id)["heartbeats"].size() >= n; }));
  }
};

// More than the transfer writes at once (32 KiB): once the partial file is this much longer than
// a beat reported, the transfer's byte count has moved past that beat too.
constexpr long long kMoreThanAWrite = 64 << 10;

TEST_F(HeartbeatTest, ProgressWhileDownloadingAndVerifying) {
  // One second of budget passes at once, the rest takes two more.
  const std::string content = RandomContent(3 << 20, 2);
  const long long size = static_cast<long long>(content.size());
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 1024}});
  Enqueue({{"job_id", "job-hb"},
           {"url", Serve("hb.bin", content)},
           {"expected_size", size},
           {"dedupe_key", "hb"}});
  std::atomic<bool> hashing = false;
  std::atomic<bool> held = false;
  StartRun([&](RunnerOptions& r) {
    // The hashing waits until a heartbeat has reported it.
    r.VerifyBlockHook = [&](int64_t) {
      hashing = true;
      if (!held) held = WaitUntil([&] { return HasVerifyingBeat("job-hb"); });
    };
  });
  // Two beats while the transfer runs, the second once the file has grown past the first.
  const std::string part = Download("hb.bin.part");
  ASSERT_TRUE(WaitUntil([&] { return FileSize(part) > kMoreThanAWrite; }));
  BeatAndWait("job-hb", 1);
  const long long first = JsonInt(Job("job-hb")["heartbeats"][0]["body"]["progress"], "bytes_done");
  ASSERT_TRUE(WaitUntil([&] { return FileSize(part) > first + kMoreThanAWrite; }));
  BeatAndWait("job-hb", 2);
  ASSERT_TRUE(WaitUntil([&] { return hashing.load(); }));
  Beat();
  ASSERT_TRUE(WaitForJobState("job-hb", "succeeded"));
  EXPECT_TRUE(held);

  Json job = Job("job-hb");
  const std::string attempt = JsonString(job["attempts"][0], "attempt_id");
  std::vector<long long> downloading;
  int verifying = 0;
  long long last = 0;
  for (const Json& beat : job["heartbeats"]) {
    SCOPED_TRACE(WriteJson(beat));
    const Json& body = beat["body"];
    EXPECT_EQ(JsonString(body, "client_id"), client_id_);
    EXPECT_EQ(JsonString(body, "attempt_id"), attempt);
    EXPECT_EQ(JsonInt(body, "extend_seconds"), 60);
    EXPECT_EQ(JsonString(body, "dedupe_key"), "hb");
    const Json& p = body["progress"];
    const long long done = JsonInt(p, "bytes_done");
    EXPECT_GE(done, last);
    last = done;
    EXPECT_EQ(JsonInt(p, "bytes_total"), size);
    if (JsonString(p, "phase") == "verifying") {
      ++verifying;
      EXPECT_EQ(done, size);
      EXPECT_EQ(JsonInt(p, "pct"), 100);
      EXPECT_FALSE(p.contains("speed_bps"));
    } else {
      EXPECT_EQ(JsonString(p, "phase"), "downloading");
      EXPECT_EQ(JsonInt(p, "pct"), done * 100 / size);
      if (done > 0 && done < size) downloading.push_back(done);
    }
  }
  EXPECT_GE(verifying, 1);
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_LT(downloading.front(), downloading.back());
  EXPECT_EQ(ReadFileOrEmpty(Download("hb.bin")), content);
}

TEST_F(HeartbeatTest, TransportFailuresLeaveTheTransferRunning) {
  const std::string content = RandomContent(1 << 20, 3);
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}});
  // Four undecodable answers: one whole tick fails.
  Force({{"endpoint", "heartbeat"}, {"status", 200}, {"raw_body", ""}, {"count", 4}});
  Enqueue({{"job_id", "job-flaky"}, {"url", Serve("flaky.bin", content)}});
  StartRun([&](RunnerOptions& r) {
    // The job ends only after a beat got through.
    r.VerifyBlockHook = [&](int64_t) {
      (void)WaitUntil([&] { return !Job("job-flaky")["heartbeats"].empty(); });
    };
  });
  // The failing tries fall within the transfer.
  ASSERT_TRUE(WaitUntil([&] { return Exists(Download("flaky.bin.part")); }));
  ASSERT_TRUE(AdvanceUntil([&] { return JobState("job-flaky") == "succeeded"; }));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(
        LogCount("heartbeat transport error job=job-flaky (try " + std::to_string(i) + "/4): "), 1);
  }
  EXPECT_GE(Job("job-flaky")["heartbeats"].size(), 1u) << "the next tick got through";
  EXPECT_EQ(ReadFileOrEmpty(Download("flaky.bin")), content);
}

TEST_F(HeartbeatTest, ServerAnswers) {
  enum class End { kCompleted, kLost, kRevoked };
  struct Case {
    const char* job_id;
    int status;
    Json body;
    End end;
    const char* completion;  // status of the report, when one is sent
    Json data;
    bool part_kept;
  } cases[] = {
      {"lost-404",
       404,
       {{"error", "attempt_not_found"}, {"message", "gone"}},
       End::kLost,
       "",
       nullptr,
       true},
      {"lost-409",
       409,
       {{"error", "attempt_not_open"}, {"message", "closed"}},
       End::kLost,
       "",
       nullptr,
       true},
      {"pause-or-cancel",
       409,
       {{"error", "job_paused"}, {"message", "m"}, {"canceled_at", "2026-03-07T12:00:00Z"}},
       End::kCompleted,
       "CANCELED",
       {{"reason", "CANCELED_BY_SERVER"}},
       false},
      {"paused",
       409,
       {{"error", "job_paused"}, {"message", "m"}},
       End::kCompleted,
       "PAUSED",
       {{"reason", "PAUSED_BY_USER"}},
       true},
      {"hiccup",
       500,
       {{"error", "oops"}, {"message", "m"}},
       End::kCompleted,
       "SUCCESS",
       nullptr,
       false},
      {"revoked",
       403,
       {{"error", "CLIENT_REVOKED_OR_MISSING"}, {"message", "m"}},
       End::kRevoked,
       "",
       nullptr,
       true},
  };
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}});
  const std::string content = RandomContent(1 << 20, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    const std::string name = std::string(c.job_id) + ".bin";
    const std::string target = Download(name);
    Force({{"endpoint", "heartbeat"}, {"status", c.status}, {"body", c.body}});
    Enqueue({{"job_id", c.job_id},
             {"url", Serve(name, content)},
             {"expected_size", content.size()},
             {"dedupe_key", c.job_id}});
    StartRun();
    // The one beat comes once the transfer has created its partial file.
    ASSERT_TRUE(
        WaitUntil([&] { return Exists(target + ".part.meta.json") && Exists(target + ".part"); }));
    Beat();
    Error err;
    switch (c.end) {
      case End::kCompleted:
        ASSERT_TRUE(WaitUntil([&] { return !Job(c.job_id)["completions"].empty(); }));
        break;
      case End::kLost:
        ASSERT_TRUE(WaitUntil(
            [&] { return observer_->Count("finished " + name + " download_canceled") == 1; }));
        break;
      case End::kRevoked:
        ASSERT_TRUE(RunEnded());
        break;
    }
    err = StopRun();
    Json job = Job(c.job_id);
    if (c.end == End::kRevoked) {
      EXPECT_TRUE(Is(err, kErrClientRevoked)) << err.message();
    } else {
      EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
    }
    if (*c.completion == '\0') {
      EXPECT_TRUE(job["completions"].empty()) << WriteJson(job["completions"]);
    } else {
      ASSERT_EQ(job["completions"].size(), 1u);
      const Json& result = job["completions"][0]["body"]["result"];
      EXPECT_EQ(JsonString(result, "status"), c.completion);
      if (c.data.is_object()) {
        // Keys in sorted order, as the worker sends them.
        Json want = {{"dedupe_key", c.job_id}, {"reason", c.data["reason"]}};
        EXPECT_EQ(result["data"], want);
        EXPECT_EQ(JsonString(result, "error"),
                  std::string(c.completion) == "PAUSED" ? "job_paused" : "job_canceled");
      }
    }
    if (c.end == End::kLost) {
      std::string line = fmt::format("heartbeat {} {}, giving up job={} attempt={}", c.status,
                                     JsonString(c.body, "error"), c.job_id,
                                     JsonString(job["attempts"][0], "attempt_id"));
      EXPECT_EQ(LogCount(line), 1) << line;
    }
    if (c.status == 500) {
      EXPECT_EQ(
          LogCount("heartbeat non-200 job=hiccup: code=500 api_error=\"oops\" canceled_at=<nil>"),
          1);
      EXPECT_EQ(ReadFileOrEmpty(target), content);
    }
    EXPECT_EQ(Exists(target + ".part"), c.part_kept);
    EXPECT_EQ(Exists(target + ".part.meta.json"), c.part_kept);
  }
}

}  // namespace
}  // namespace pellomira::worker::testing
