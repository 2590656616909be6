// What the client answers for jobs it must not or need not download, and how it treats files
// that already stand where a download would go.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "client_fixture.h"
#include "net/http.h"

namespace pellomira::testing {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// A second client that the test drives by hand through the client API.
class RawClient {
 public:
  RawClient(std::string base) : base_(std::move(base)) {}

  // One poll is enough because the job server runs with --auto-approve. If the approval is
  // missing, ASSERT_EQ leaves only this method, and id_ and token_ stay empty.
  void Pair() {
    Json start = Call("register/start", {{"client_name", "other"}});
    Json poll = Call("register/poll", {{"pairing_id", JsonString(start, "pairing_id")}});
    ASSERT_EQ(JsonString(poll, "status"), "APPROVED") << WriteJson(poll);
    id_ = JsonString(poll, "client_id");
    token_ = JsonString(poll, "client_token");
  }
  const std::string& id() const { return id_; }

  // A transport error fails the test and returns null. A status other than 200 also fails it, but
  // the body is still parsed and returned, so the caller's own messages can show it. A body that
  // does not parse yields a default Json without a failure of its own.
  Json Call(const std::string& path, const Json& body) {
    net::Request req{.method = "POST",
                     .url = base_ + "/api/client/v1/" + path,
                     .body = WriteJson(body),
                     .timeout = std::chrono::seconds(30)};
    req.headers.emplace_back("Content-Type", "application/json");
    // The two register calls run before there is an id, so they go out without credentials; calls
    // after Pair carry them.
    if (!id_.empty()) req.headers.emplace_back("Authorization", "Client " + id_ + ":" + token_);
    auto res = net::Do(Context::Background(), req);
    if (!res.ok()) {
      ADD_FAILURE() << path << ": " << res.error().message();
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    auto parsed = ParseJson(res->body);
    return parsed.ok() ? *parsed : Json();
  }

  // Leases the next job and claims `key` for it; returns the lease.
  Json LeaseAndClaim(const std::string& key) {
    // The claim names the attempt that was just leased. Its ttl of an hour outlasts the test, so a
    // key claimed here does not lapse while our client asks for it.
    Json job = Call("jobs/lease", {{"client_id", id_}})["job"];
    Json claim = Call("dedupe/claim", {{"client_id", id_},
                                       {"job_id", JsonString(job, "job_id")},
                                       {"attempt_id", JsonString(job["lease"], "attempt_id")},
                                       {"dedupe_key", key},
                                       {"ttl_seconds", 3600}});
    EXPECT_EQ(JsonString(claim, "status"), "CLAIMED") << WriteJson(claim);
    return job;
  }

 private:
  std::string base_;
  std::string id_;
  std::string token_;
};

using AdmissionTest = EndToEndTest;

// Each case is a job that has to end in one completion report without a file being written. The
// other client and the forced answers are set up first, then all cases are queued, and only then
// does our client start.
TEST_F(AdmissionTest, RefusedDedupedAndUnsafeJobs) {
  StartJobServer();
  SetRuntimeConfig();
  Serve("ok.bin", 1000, 8);
  const std::string url = JobServerFileURL("ok.bin");
  std::filesystem::create_directories(root_.Join("elsewhere"));
  // The link sits inside the download directory but leads out of it. The link-dir case names it as
  // its directory, and "elsewhere" must still be empty at the end.
  std::filesystem::create_directory_symlink(root_.Join("elsewhere"), download_dir() + "/escape");

  // Another client holds one dedupe key and has finished another.
  RawClient other(server_->URL());
  other.Pair();
  // Both jobs are bound to the other client and are leased before ours starts. The order of
  // queuing matters: the second lease has to be "finisher", because its attempt_id is sent to
  // jobs/finisher/complete below.
  Enqueue({{"job_id", "holder"}, {"url", url}, {"client_id", other.id()}});
  Enqueue({{"job_id", "finisher"}, {"url", url}, {"client_id", other.id()}});
  // This job is never completed, so "busy" stays claimed and our client hears that it is in
  // progress.
  other.LeaseAndClaim("busy");
  Json finished = other.LeaseAndClaim("done");
  other.Call("jobs/finisher/complete",
             {{"client_id", other.id()},
              {"attempt_id", JsonString(finished["lease"], "attempt_id")},
              {"result",
               {{"status", "SUCCESS"},
                {"data", {{"reason", "ELSEWHERE"}, {"file_path", "/srv/x.bin"}}}}}});
  // The first two claims of our client get forced answers.
  ASSERT_EQ(Admin("POST", "/admin/force",
                  {{"endpoint", "dedupe_claim"}, {"status", 200}, {"body", {{"status", "MAYBE"}}}})
                .status,
            200);
  // The forced answers follow the table: MAYBE meets unknown-claim and this 500 meets claim-down,
  // the first two cases with a dedupe_key. They are set after the other client's two claims, which
  // would otherwise have received them.
  ASSERT_EQ(Admin("POST", "/admin/force",
                  {{"endpoint", "dedupe_claim"},
                   {"status", 500},
                   {"body", {{"message", "claims down"}, {"error", "unavailable"}}}})
                .status,
            200);

  Json irc = {{"host", "irc.example"}, {"port", 6697}, {"channel", "#c"}, {"bot", "Bot"}};
  Json pinned = irc;
  pinned["tls_verification"] = "pinned";
  // Expected outcome per job. An empty error stands for success, and data is compared as a whole,
  // so an extra field fails the case too. The last case sends the key as " done " and expects
  // "done" back, which shows that the client trims it before claiming.
  struct Case {
    const char* job_id;
    Json description;
    const char* status;
    std::string error;
    Json data;
  } cases[] = {
      {"no-download",
       {{"payload", {{"schema_version", 3}}}},
       "FAILED",
       "missing payload.download",
       Json::object()},
      {"irc-v1",
       {{"schema_version", 1},
        {"instruction",
         {{"download_method", "irc_command"},
          {"mode", "xdcc"},
          {"irc", irc},
          {"output", {{"filename_video", "x.mkv"}}}}}},
       "FAILED",
       "irc_command_requires_schema_v2_or_v3",
       Json::object()},
      {"pinned-v2",
       {{"schema_version", 2},
        {"instruction",
         {{"mode", "xdcc"}, {"irc", pinned}, {"output", {{"filename_video", "x.mkv"}}}}}},
       "FAILED",
       "irc_tls_policy_requires_schema_v3",
       Json::object()},
      {"no-url",
       {{"instruction", {{"mode", "single"}, {"output", {{"filename_video", "x.bin"}}}}}},
       "FAILED",
       "missing instruction.video_url",
       Json::object()},
      {"odd-mode",
       {{"instruction",
         {{"mode", "torrent"}, {"video_url", url}, {"output", {{"filename_video", "x.bin"}}}}}},
       "FAILED",
       "unsupported instruction.mode: torrent",
       Json::object()},
      {"up-dir",
       {{"url", url}, {"dir", "../outside"}},
       "FAILED",
       "invalid_download_directory",
       Json::object()},
      {"abs-dir",
       {{"url", url}, {"dir", root_.Join("outside")}},
       "FAILED",
       "invalid_download_directory",
       Json::object()},
      {"part-name",
       {{"url", url}, {"filename", "x.bin.PART"}},
       "FAILED",
       "invalid_download_filename",
       Json::object()},
      {"link-dir",
       {{"url", url}, {"dir", "escape"}},
       "FAILED",
       "download_path_symlink",
       Json::object()},
      {"unknown-claim",
       {{"url", url}, {"filename", "u.bin"}, {"dedupe_key", "u"}},
       "RETRYABLE_ERROR",
       "unknown_dedupe_status: MAYBE",
       Json::object()},
      {"claim-down",
       {{"url", url}, {"filename", "d.bin"}, {"dedupe_key", "d"}},
       "RETRYABLE_ERROR",
       "dedupe_claim_failed: POST /api/client/v1/dedupe/claim failed: status=500 "
       "body={claims down unavailable <nil>}",
       Json::object()},
      {"busy",
       {{"url", url}, {"filename", "b.bin"}, {"dedupe_key", "busy"}},
       "NOT_FOUND_YET",
       "dedupe_in_progress",
       {{"dedupe_key", "busy"}}},
      {"done",
       {{"url", url}, {"filename", "f.bin"}, {"dedupe_key", " done "}},
       "SUCCESS",
       "",
       {{"dedupe_key", "done"}, {"file_path", "/srv/x.bin"}, {"reason", "ELSEWHERE"}}},
  };
  for (Case& c : cases) {
    c.description["job_id"] = c.job_id;
    // RETRYABLE_ERROR and NOT_FOUND_YET jobs may be handed out again. An hour's delay keeps that
    // out of the test's lifetime, so the check for exactly one completion holds.
    c.description["retry_delay_seconds"] = 3600;
    Enqueue(c.description);
  }
  // Starting only now, with the whole table queued, keeps the claims in table order, on which the
  // forced answers depend.
  StartClient();
  for (const Case& c : cases) {
    ASSERT_TRUE(WaitUntil([&] { return !Job(c.job_id)["completions"].empty(); })) << c.job_id;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    Json job = Job(c.job_id);
    ASSERT_EQ(job["completions"].size(), 1u);
    const Json& result = job["completions"][0]["body"]["result"];
    EXPECT_EQ(JsonString(result, "status"), c.status);
    EXPECT_EQ(JsonString(result, "error"), c.error);
    // A result without data counts as an empty object, which is what the refused cases expect.
    EXPECT_EQ(result.value("data", Json::object()), c.data) << WriteJson(result);
  }
  // "../outside" seen from the download directory and the absolute path of abs-dir are the same
  // place, so this one check covers both cases.
  EXPECT_FALSE(Exists(root_.Join("outside")));
  EXPECT_TRUE(std::filesystem::is_empty(root_.Join("elsewhere")));
  for (const char* name : {"u.bin", "d.bin", "b.bin", "f.bin"}) {
    EXPECT_FALSE(Exists(download_dir() + "/" + name)) << name;
  }
}

// Two ways to meet a foreign file at the target: a fresh job steps aside to a new name, while a
// job that was already under way there fails. The file keeps its content in both.
TEST_F(AdmissionTest, ExistingFilesAreNeverOverwritten) {
  StartJobServer();
  const std::string a = Serve("a.bin", kMiB, 9);
  const std::string b = Serve("b.bin", 2 * kMiB, 10);
  // At 512 KiB/s the 2 MiB of b.bin take about 4 seconds, which leaves time to stop the client in
  // the middle of the download.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 512}});

  // A file without a receipt at the target: the download takes a new name.
  root_.WriteFile("downloads/a.bin", "mine");
  Enqueue({{"job_id", "job-a"}, {"url", JobServerFileURL("a.bin")}});
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-a", "succeeded"));
  // The job id goes between stem and extension without its hyphen: a.bin for job-a becomes
  // a.joba.bin.
  const std::string renamed = download_dir() + "/a.joba.bin";
  Json data = Job("job-a")["completions"][0]["body"]["result"]["data"];
  EXPECT_EQ(JsonString(data, "file_path"), renamed);
  EXPECT_EQ(ReadFileOrEmpty(renamed), a);
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/a.bin"), "mine");

  // A retried job whose first attempt did not finish, and a file appeared at its target.
  Enqueue({{"job_id", "job-b"}, {"url", JobServerFileURL("b.bin")}});
  const std::string target = download_dir() + "/b.bin";
  // 128 KiB of the 2 MiB proves that the first attempt has begun to write and is far from done.
  ASSERT_TRUE(WaitUntil([&] { return FileSize(target + ".part") >= 128 * 1024; }));
  client().Signal(SIGTERM);
  // The client must be gone before the file is placed, so that it finds the file only on its next
  // start. StartClient also expects the previous client to have ended.
  ASSERT_EQ(client().Wait(), 0);
  root_.WriteFile("downloads/b.bin", "placed by hand");
  StartClient();
  ASSERT_TRUE(WaitForJobState("job-b", "failed"));
  Json job = Job("job-b");
  // The stopped attempt accounts for the first report; index 1 is the one made after the restart.
  ASSERT_EQ(job["completions"].size(), 2u);
  const Json& result = job["completions"][1]["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "FAILED");
  EXPECT_EQ(JsonString(result, "error"), "existing_file_unverified");
  EXPECT_EQ(ReadFileOrEmpty(target), "placed by hand");
  // LogCount reads only the current client's log, so the line was written after the restart, and
  // once.
  EXPECT_EQ(client().LogCount("download target already exists without verified receipt: " + target),
            1);
}

}  // namespace
}  // namespace pellomira::testing
