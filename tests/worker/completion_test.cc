// A success the server did not acknowledge stays in the journal, and the next lease of the job
// reports it from there without fetching the file again.
#include "runner_fixture.h"
#include "support/nginx_server.h"

namespace pellomira::worker::testing {
namespace {

using pellomira::testing::NginxServer;

class CompletionTest : public RunnerTest {};

// Each case has two attempts. The first downloads the file but has its success report refused,
// which leaves a receipt in the journal; after the lease expires, the second attempt reports from
// that receipt.
TEST_F(CompletionTest, UnacknowledgedSuccessIsReportedFromTheReceipt) {
  struct Case {
    const char* name;
    Json forced;
    const char* report_state;  // of the first attempt, once it gave up
    // Zero also selects the lost-lease branches below, which plant a spare refusal and later check
    // that it is still there.
    int retries_logged;
  } cases[] = {
      // A lost lease is final: no second try.
      {"late", {{"endpoint", "complete"}, {"status", 409}}, "lease_lost", 0},
      // Three failed tries leave the report pending.
      {"server down",
       {{"endpoint", "complete"},
        {"status", 503},
        {"count", 3},
        {"body", {{"message", "down"}, {"error", "unavailable"}}}},
       "pending",
       3},
  };
  root_.WriteFile("files/a.bin", RandomContent(1 << 20, 1));
  auto nginx = NginxServer::Start(root_.Join("files"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string content = ReadFileOrEmpty(root_.Join("files/a.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name may hold a space, so the id is built from its first letter: "late" gives
    // job-late, "server down" gives job-down.
    const std::string job_id = std::string("job-") + (c.name[0] == 'l' ? "late" : "down");
    const std::string name = job_id + ".bin";
    const std::string target = Download(name);
    // The log keeps growing across the cases, so only the difference belongs to this one.
    const int retries_before = LogCount("complete retry ");
    Force(c.forced);
    // A spare refusal: a second try after a lost lease would take it.
    if (c.retries_logged == 0) Force({{"endpoint", "complete"}, {"status", 500}});
    Enqueue({{"job_id", job_id},
             {"url", (*nginx)->Url("/a.bin")},
             {"filename", name},
             {"dedupe_key", job_id}});
    StartRun();
    // Moving the clock lets the waits between tries run out. The receipt may not exist yet, hence
    // the object check before its attempts are read.
    ASSERT_TRUE(AdvanceUntil([&] {
      Json receipt = Receipt(job_id);
      return receipt.is_object() && !receipt["attempts"].empty() &&
             JsonString(receipt["attempts"][0], "report_state") == c.report_state &&
             LogCount("complete error after success job=" + job_id) == 1;
    })) << WriteJson(Receipt(job_id));
    Json receipt = Receipt(job_id);
    EXPECT_EQ(JsonString(receipt, "phase"), "transferred");
    EXPECT_EQ(JsonString(receipt["attempts"][0], "result"), "SUCCESS");
    // Taken from the server while there is just one attempt, to match the id in the worker's log
    // line.
    const std::string first = JsonString(Job(job_id)["attempts"][0], "attempt_id");
    EXPECT_EQ(LogCount("complete retry ") - retries_before, c.retries_logged);
    if (c.retries_logged == 0) {
      EXPECT_EQ(Admin("GET", "/admin/force").body.size(), 1u) << "no second try after a 409";
      // Left in place, the spare refusal would hit the second attempt's report.
      ASSERT_EQ(Admin("DELETE", "/admin/force").status, 200);
    } else {
      EXPECT_EQ(LogCount("complete retry 3/3 failed job=" + job_id + " attempt=" + first +
                         " status=SUCCESS err=POST /api/client/v1/jobs/" + job_id +
                         "/complete failed: status=503 body={down unavailable <nil>}"),
                1);
    }

    // The refused reports never closed the attempt on the server, so the job can be leased again
    // only once its 60 s lease has run out.
    ExpireLeases();
    ASSERT_TRUE(AdvanceUntil([&] { return JobState(job_id) == "succeeded"; }));
    Json job = Job(job_id);
    ASSERT_EQ(job["attempts"].size(), 2u);
    // Forced refusals are not recorded as completions; the one entry is the second attempt's
    // report.
    ASSERT_EQ(job["completions"].size(), 1u);
    const Json& result = job["completions"][0]["body"]["result"];
    EXPECT_EQ(result["data"], Json({{"bytes", content.size()},
                                    {"dedupe_key", job_id},
                                    {"file_path", target},
                                    {"reason", "LOCAL_RECEIPT"}}));
    // The server marks the job succeeded before the worker has handled the answer, so the receipt
    // can outlive that state briefly.
    EXPECT_TRUE(WaitUntil([&] { return Receipt(job_id).is_null(); }))
        << "the acknowledged success forgets the receipt";
    EXPECT_EQ(ReadFileOrEmpty(target), content);
    EXPECT_TRUE(Is(StopRun(), kErrCanceled));
  }
  int fetches = 0;
  for (const std::string& line : (*nginx)->AccessLog(2)) {
    // An empty range means the whole file was requested, not a resume.
    EXPECT_TRUE(line.starts_with("GET /a.bin 200 range=\"\"")) << line;
    ++fetches;
  }
  EXPECT_EQ(fetches, 2) << "one fetch per job, none for the reports from the journal";
}

}  // namespace
}  // namespace pellomira::worker::testing
