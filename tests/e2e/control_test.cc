// The server steers a running job through heartbeat answers: cancel, pause, and an attempt it no
// longer knows.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "support/nginx_server.h"

namespace pellomira::testing {
namespace {

constexpr size_t kMiB = 1024 * 1024;

using ControlTest = EndToEndTest;

// Both jobs are stopped in mid-download by the server. A cancel must leave neither the partial nor
// its metadata, while a pause must leave the partial so that the resumed job can fetch just the
// rest.
TEST_F(ControlTest, CancelRemovesThePartialAndPauseKeepsItForTheResume) {
  StartJobServer();
  // nginx serves the same directory as the job server; its access log is what shows the range the
  // client asked for.
  auto nginx = NginxServer::Start(files_dir());
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string cancel_content = Serve("c.bin", 2 * kMiB, 5);
  const std::string pause_content = Serve("p.bin", 2 * kMiB, 6);
  // The limit stretches 2 MiB to about 4 seconds. The waits below end at 256 KiB, after roughly
  // half a second, so the heartbeat that comes every second can deliver the order before the file
  // is complete.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}});
  const std::string c_part = download_dir() + "/c.bin.part";
  const std::string p_part = download_dir() + "/p.bin.part";

  Enqueue({{"job_id", "job-cancel"},
           {"url", (*nginx)->Url("/c.bin")},
           {"expected_size", cancel_content.size()},
           {"dedupe_key", "c"}});
  StartClient();
  ASSERT_TRUE(WaitUntil([&] { return FileSize(c_part) >= 256 * 1024; }));
  ASSERT_EQ(Admin("POST", "/admin/jobs/job-cancel/cancel", Json::object()).status, 200);
  ASSERT_TRUE(WaitForJobState("job-cancel", "canceled"));
  Json job = Job("job-cancel");
  ASSERT_EQ(job["completions"].size(), 1u);
  const Json& canceled = job["completions"][0]["body"]["result"];
  EXPECT_EQ(JsonString(canceled, "status"), "CANCELED");
  EXPECT_EQ(JsonString(canceled, "error"), "job_canceled");
  EXPECT_EQ(canceled["data"], Json({{"dedupe_key", "c"}, {"reason", "CANCELED_BY_SERVER"}}));
  EXPECT_FALSE(Exists(c_part));
  EXPECT_FALSE(Exists(c_part + ".meta.json"));
  EXPECT_FALSE(Exists(download_dir() + "/c.bin"));

  Enqueue({{"job_id", "job-pause"},
           {"url", (*nginx)->Url("/p.bin")},
           {"expected_size", pause_content.size()},
           {"dedupe_key", "p"}});
  ASSERT_TRUE(WaitUntil([&] { return FileSize(p_part) >= 256 * 1024; }));
  ASSERT_EQ(Admin("POST", "/admin/jobs/job-pause/pause", Json::object()).status, 200);
  ASSERT_TRUE(WaitForJobState("job-pause", "paused"));
  job = Job("job-pause");
  ASSERT_EQ(job["completions"].size(), 1u);
  const Json& paused = job["completions"][0]["body"]["result"];
  EXPECT_EQ(JsonString(paused, "status"), "PAUSED");
  EXPECT_EQ(JsonString(paused, "error"), "job_paused");
  EXPECT_EQ(paused["data"], Json({{"dedupe_key", "p"}, {"reason", "PAUSED_BY_USER"}}));
  // Taken after the job is reported as paused, when the partial should no longer grow. The resume
  // is checked against exactly this size.
  const long long kept = FileSize(p_part);
  EXPECT_GT(kept, 0);

  ASSERT_EQ(Admin("POST", "/admin/jobs/job-pause/resume", Json::object()).status, 200);
  ASSERT_TRUE(WaitForJobState("job-pause", "succeeded"));
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/p.bin"), pause_content);
  // The log also holds the fetch of c.bin, so only the p.bin lines are kept: one before the pause
  // and one after it.
  std::vector<std::string> fetches;
  for (const std::string& line : (*nginx)->AccessLog(3)) {
    if (line.starts_with("GET /p.bin ")) fetches.push_back(line);
  }
  ASSERT_EQ(fetches.size(), 2u);
  // With 300000 bytes kept, for example, the second request must carry range="bytes=300000-", open
  // at the end. A restart from zero would produce the right file too, so only this check tells the
  // two apart.
  EXPECT_NE(fetches[1].find("range=\"bytes=" + std::to_string(kept) + "-\""), std::string::npos)
      << fetches[1];
}

TEST_F(ControlTest, LostAttemptSendsNoCompletion) {
  // The client gives up without telling the server, so the job returns only when the lease runs
  // out. Three seconds, here and in heartbeat_extend_sec, keep that wait short.
  StartJobServer({"--lease-seconds", "3"});
  const std::string content = Serve("lost.bin", 2 * kMiB, 7);
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}, {"heartbeat_extend_sec", 3}});
  // The first heartbeat hears that the attempt is closed.
  ASSERT_EQ(Admin("POST", "/admin/force", {{"endpoint", "heartbeat"}, {"status", 409}}).status,
            200);
  Enqueue({{"job_id", "job-lost"},
           {"url", JobServerFileURL("lost.bin")},
           {"expected_size", content.size()}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-lost", "succeeded"));

  Json job = Job("job-lost");
  // The first attempt has to be "expired", meaning that it ended by its lease and not by a report
  // from the client.
  ASSERT_EQ(job["attempts"].size(), 2u) << WriteJson(job["attempts"]);
  const std::string first = JsonString(job["attempts"][0], "attempt_id");
  EXPECT_EQ(JsonString(job["attempts"][0], "state"), "expired");
  // The only report must carry the second attempt's id. One from the first would show that the
  // client still reported an attempt it had been told was closed.
  ASSERT_EQ(job["completions"].size(), 1u) << WriteJson(job["completions"]);
  EXPECT_EQ(JsonString(job["completions"][0]["body"], "attempt_id"),
            JsonString(job["attempts"][1], "attempt_id"));
  EXPECT_EQ(
      client().LogCount("heartbeat 409 attempt_not_open, giving up job=job-lost attempt=" + first),
      1);
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/lost.bin"), content);
}

}  // namespace
}  // namespace pellomira::testing
