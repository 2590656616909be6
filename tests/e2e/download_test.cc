// A paired client downloads a job and reports it, and a success the server did not take is
// reported again from the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/sha256.h"
#include "client_fixture.h"
#include "support/nginx_server.h"

namespace pellomira::testing {
namespace {

// Both tests run a client against a job server and judge it from three sides: the attempts,
// heartbeats and completions the server recorded, the files in the download folder, and the
// client's configuration or log. Content and runtime configuration are in place before the client
// starts, so its first lease already runs under them. The first test follows one throttled job
// from pairing to a clean exit. The second has the server refuse a completion and then counts
// fetches in the nginx log, which shows whether the repeated attempt transferred the file again.
constexpr size_t kMiB = 1024 * 1024;

// Lines of the nginx log that fetched `uri`.
std::vector<std::string> Fetches(const NginxServer& nginx, const std::string& uri) {
  // The spaces around `uri` make the match exact: "/a.bin" does not pick up "/a.bin.part" or
  // "/files/a.bin".
  std::vector<std::string> lines;
  for (const std::string& line : nginx.AccessLog(1)) {
    if (line.find(" " + uri + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

using DownloadTest = EndToEndTest;

TEST_F(DownloadTest, PairsLeasesDownloadsAndReportsSuccess) {
  StartJobServer();
  const std::string content = Serve("movie.bin", 2 * kMiB, 1);
  // Throttled so that heartbeats (every second) see the transfer grow: the first second's
  // budget passes at once, the rest takes three seconds.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}, {"client_name", "living room"}});
  Enqueue({{"job_id", "job-ok"},
           {"url", JobServerFileURL("movie.bin")},
           {"dir", "films"},
           {"expected_size", content.size()},
           {"dedupe_key", "movie"}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-ok", "succeeded"));

  Json cfg = ConfigFile();
  const std::string client_id = JsonString(cfg, "client_id");
  EXPECT_FALSE(client_id.empty());
  EXPECT_FALSE(JsonString(cfg, "client_token").empty());
  EXPECT_EQ(JsonString(cfg, "client_name"), "living room") << "the server's name is kept";
  Json clients = Admin("GET", "/admin/clients").body;
  ASSERT_EQ(clients.size(), 1u) << WriteJson(clients);
  EXPECT_EQ(JsonString(clients[0], "client_id"), client_id);

  Json job = Job("job-ok");
  // A single attempt means the lease held for the whole transfer; the check is fatal because the
  // next line indexes the list.
  ASSERT_EQ(job["attempts"].size(), 1u);
  const std::string attempt = JsonString(job["attempts"][0], "attempt_id");
  const std::string target = download_dir() + "/films/movie.bin";

  const Json& beats = job["heartbeats"];
  ASSERT_GE(beats.size(), 2u) << WriteJson(beats);
  // Carried from beat to beat: progress may stand still between two heartbeats but must not go
  // back.
  long long last_bytes = 0;
  long long last_pct = 0;
  std::vector<long long> downloading;
  int with_speed = 0;
  for (const Json& beat : beats) {
    SCOPED_TRACE(WriteJson(beat));
    EXPECT_EQ(JsonInt(beat, "status"), 200);
    const Json& body = beat["body"];
    EXPECT_EQ(JsonString(body, "client_id"), client_id);
    EXPECT_EQ(JsonString(body, "attempt_id"), attempt);
    // This test leaves heartbeat_extend_sec unset, so 30 is the value in force without it.
    EXPECT_EQ(JsonInt(body, "extend_seconds"), 30);
    EXPECT_EQ(JsonString(body, "dedupe_key"), "movie");
    const Json& progress = body["progress"];
    std::string phase = JsonString(progress, "phase");
    long long bytes = JsonInt(progress, "bytes_done");
    long long pct = JsonInt(progress, "pct");
    EXPECT_TRUE(phase == "downloading" || phase == "verifying") << phase;
    EXPECT_EQ(JsonInt(progress, "bytes_total"), static_cast<long long>(content.size()));
    EXPECT_GE(bytes, last_bytes);
    EXPECT_GE(pct, last_pct);
    // Integer division rounds the percentage down: 1500000 of 2097152 bytes must be reported as
    // 71, not 72.
    EXPECT_EQ(pct, bytes * 100 / static_cast<long long>(content.size()));
    // Beats at zero or at the full size are left out, since they would not prove that progress was
    // reported while the body was flowing.
    if (phase == "downloading" && bytes > 0 && bytes < static_cast<long long>(content.size())) {
      downloading.push_back(bytes);
      // The speed is left out until a second of this attempt's transfer was measured.
      if (progress.contains("speed_bps")) {
        EXPECT_GT(JsonInt(progress, "speed_bps"), 0);
        ++with_speed;
      }
    }
    // By the time of verification the whole file has arrived, so the count must equal the full
    // size and no transfer is left to give a speed.
    if (phase == "verifying") {
      EXPECT_EQ(bytes, static_cast<long long>(content.size()));
      EXPECT_FALSE(progress.contains("speed_bps"));
    }
    last_bytes = bytes;
    last_pct = pct;
  }
  ASSERT_GE(downloading.size(), 2u) << "heartbeats should show the transfer growing";
  // Neighbouring beats may be equal, so growth is proved by comparing the first and the last one
  // taken in mid-transfer.
  EXPECT_LT(downloading.front(), downloading.back());
  EXPECT_GE(with_speed, 1) << "a later heartbeat carries the measured speed";

  ASSERT_EQ(job["completions"].size(), 1u);
  const Json& completion = job["completions"][0];
  EXPECT_EQ(JsonInt(completion, "status"), 200);
  EXPECT_EQ(JsonString(completion["body"], "attempt_id"), attempt);
  const Json& result = completion["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "SUCCESS");
  EXPECT_FALSE(result.contains("error")) << "an empty error code is omitted";
  // The data object is compared as a whole, so a missing or additional key fails the test. Fields
  // without a value are expected as empty strings, unlike the error code.
  Json want = {{"bytes", content.size()}, {"candidate_id", ""},
               {"dedupe_key", "movie"},   {"file_path", target},
               {"provider", ""},          {"quality", {{"requested", ""}, {"selected", ""}}},
               {"quality_selected", ""},  {"website_url", ""}};
  EXPECT_EQ(result["data"], want) << WriteJson(result["data"]);

  std::string got = ReadFileOrEmpty(target);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(content));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // read for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(Exists(target + ".part"));
  EXPECT_FALSE(Exists(target + ".part.meta.json"));
  // Polled, because the server can show the job as succeeded before the client has handled the
  // answer and removed its receipt.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(ReceiptPath("job-ok")); }))
      << "an acknowledged success leaves no receipt";

  // Stopped while idle, the client ends cleanly.
  client().Signal(SIGTERM);
  EXPECT_EQ(client().Wait(), 0);
}

// The forced 409 leaves a finished file whose report was refused. Once that attempt expires the
// job is leased again, and the client answers the second lease from its receipt, with
// LOCAL_RECEIPT as the reason, instead of downloading.
TEST_F(DownloadTest, UnacknowledgedSuccessIsReportedFromTheReceipt) {
  // Short leases: the attempt whose report was refused expires a few seconds later.
  StartJobServer({"--lease-seconds", "3"});
  const std::string content = RandomContent(2 * kMiB, 2);
  // Served through nginx and not by the job server, because the test counts fetches in the nginx
  // access log.
  root_.WriteFile("files/a.bin", content);
  auto nginx = NginxServer::Start(files_dir());
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  // Heartbeats must not stretch the short lease: with the 30 seconds seen in the first test, the
  // refused attempt could stay alive far longer than the three seconds intended here.
  SetRuntimeConfig({{"heartbeat_extend_sec", 3}});
  // Set before the job is queued, so that the first completion meets the refusal; the next one is
  // accepted.
  ASSERT_EQ(Admin("POST", "/admin/force", {{"endpoint", "complete"}, {"status", 409}}).status, 200);
  Enqueue({{"job_id", "job-409"},
           {"url", (*nginx)->Url("/a.bin")},
           {"expected_size", content.size()},
           {"dedupe_key", "a"}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-409", "succeeded"));

  Json job = Job("job-409");
  ASSERT_EQ(job["attempts"].size(), 2u) << WriteJson(job["attempts"]);
  EXPECT_EQ(JsonString(job["attempts"][0], "state"), "expired");
  // The refused report was forced, so the server recorded only the second one.
  ASSERT_EQ(job["completions"].size(), 1u);
  const Json& body = job["completions"][0]["body"];
  EXPECT_EQ(JsonString(body, "attempt_id"), JsonString(job["attempts"][1], "attempt_id"));
  EXPECT_EQ(JsonString(body["result"], "status"), "SUCCESS");
  Json want = {{"bytes", content.size()},
               {"dedupe_key", "a"},
               {"file_path", download_dir() + "/a.bin"},
               {"reason", "LOCAL_RECEIPT"}};
  EXPECT_EQ(body["result"]["data"], want) << WriteJson(body["result"]["data"]);

  std::vector<std::string> fetches = Fetches(**nginx, "/a.bin");
  ASSERT_EQ(fetches.size(), 1u) << "the second lease must not fetch again";
  // Status 200 with an empty range means that the one fetch was a plain request for the whole
  // file.
  EXPECT_TRUE(fetches[0].starts_with("GET /a.bin 200 range=\"\"")) << fetches[0];
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/a.bin"), content);
  EXPECT_EQ(client().LogCount("complete 409 (late complete), lease lost: job-409"), 1);
  EXPECT_EQ(client().LogCount("download recovered from journal: a.bin"), 1);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(ReceiptPath("job-409")); }));
}

}  // namespace
}  // namespace pellomira::testing
