// The real client against the real reference job server over loopback.
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/protocol.h"
#include "base/strings.h"
#include "support/jobserver_process.h"

namespace pellomira::api {
namespace {

#ifdef JOBSERVER_BINARY

using testing::JobServerProcess;

// Each test gets its own fixture object and so its own server process, which keeps pairings, jobs
// and forced answers of one test out of the next. The usual path through a test is SetUp, then
// PairedClient, then QueueJob, then the client calls under test, with the admin routes used to
// change or inspect the server's side.
class JobServerTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a bare return. When the start
  // fails during SetUp, gtest sees the fatal failure and does not run the test body.
  void StartServer(std::vector<std::string> args) {
    auto started = JobServerProcess::Start(JOBSERVER_BINARY, args);
    ASSERT_TRUE(started.ok()) << started.error().message();
    // A second call replaces the first server. The new process has already started when the old
    // object is destroyed, so a client must be built from server_->URL() after the call, not
    // before it.
    server_ = std::move(started).value();
  }
  void SetUp() override {
    // Both numbers are picked up again by the tests: 7 must arrive as RetryAfterSeconds of a lease
    // without a job, and 4 as PollAfterSeconds of a started pairing. Change them together with
    // those expectations.
    StartServer({"--retry-after-seconds", "7", "--pairing-poll-seconds", "4"});
  }

  // The client name is searched for in the admin's list of pairings, and the instance id is the
  // same one PairedClient puts on the finished client, so registration and later calls describe
  // one installation.
  RegisterStartRequest StartRequest() const {
    return {.ClientName = "test-box",
            .Platform = "linux",
            .Arch = "amd64",
            .Version = "1.0.0",
            .Protocol = NewClientProtocolInfo("11111111-2222-4333-8444-555555555555")};
  }

  // Pairs a new client through the admin's approval and returns a client holding its
  // credentials.
  std::shared_ptr<Client> PairedClient() {
    // This helper returns a value, so it cannot use ASSERT. It records failures with EXPECT and
    // hands back the client without credentials, which gives the caller a usable pointer in a test
    // that has already failed.
    auto anonymous = New(server_->URL(), "", "");
    auto start = anonymous->RegisterStart(ctx_, StartRequest());
    EXPECT_TRUE(start.ok()) << start.error().message();
    if (!start.ok()) return anonymous;
    // Approval has to come between start and poll, since a poll before it answers PENDING with an
    // empty ClientID. The admin names the pairing by its code, the client by its id.
    EXPECT_EQ(
        server_->Admin("POST", "/admin/pairings/approve", {{"code", start->PairingCode}}).status,
        200);
    auto poll = anonymous->RegisterPoll(ctx_, {.PairingID = start->PairingID});
    EXPECT_TRUE(poll.ok()) << poll.error().message();
    if (!poll.ok()) return anonymous;
    auto client = New(server_->URL(), poll->ClientID, poll->ClientToken);
    // Metadata and Protocol are plain members that New does not take as arguments, so they are
    // filled in here before the first lease. The lease test looks for a piece of them on the
    // server.
    client->Metadata = {.Version = "1.0.0", .Platform = "linux", .Arch = "amd64"};
    client->Protocol = NewClientProtocolInfo("11111111-2222-4333-8444-555555555555");
    return client;
  }

  // Queues an HTTP job for `client_id` and returns its id.
  std::string QueueJob(const std::string& client_id, const std::string& job_id,
                       const Json& extra = Json::object()) {
    // The URL carries an escaped blank and an "&" so that the lease test can check that both
    // survive the trip. The tests here lease the job and report on it without opening the URL.
    Json job = {{"job_id", job_id},
                {"client_id", client_id},
                {"url", "http://127.0.0.1:1/files/Show%20One.mkv?a=1&b=2"},
                {"expected_size", 1234}};
    // Extra keys go in last and win over the defaults: {"dedupe_key": "k-1"} adds a key, while an
    // "expected_size" would replace 1234.
    for (const auto& [k, v] : extra.items()) job[k] = v;
    auto answer = server_->Admin("POST", "/admin/jobs", job);
    EXPECT_EQ(answer.status, 201) << WriteJson(answer.body);
    return job_id;
  }

  Context ctx_ = Context::Background();
  // Owned by the fixture, so the process object goes away with it at the end of each test. Clients
  // keep only the URL text they were given and must not be used after that.
  std::unique_ptr<JobServerProcess> server_;
};

TEST_F(JobServerTest, PairingStartAndPoll) {
  // The two extra slashes check that a base URL ending in slashes still reaches the register
  // endpoints.
  auto anonymous = New(server_->URL() + "//", "", "");
  auto start = anonymous->RegisterStart(ctx_, StartRequest());
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_FALSE(start->PairingID.empty());
  EXPECT_EQ(start->PairingCode.size(), 9u);  // ABCD-EFGH
  EXPECT_TRUE(start->ExpiresAt.has_value());
  EXPECT_EQ(start->PollAfterSeconds, 4);

  // Polling before the admin has decided is a successful call. The waiting state shows in Status,
  // and the credentials stay empty.
  auto pending = anonymous->RegisterPoll(ctx_, {.PairingID = start->PairingID});
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(pending->Status, "PENDING");
  EXPECT_TRUE(pending->ClientID.empty());

  // The server saw what was sent.
  auto pairings = server_->Admin("GET", "/admin/pairings");
  ASSERT_EQ(pairings.status, 200);
  // The body is searched as text, so the check does not depend on where the server places the name
  // in its answer.
  EXPECT_NE(WriteJson(pairings.body).find("test-box"), std::string::npos);

  ASSERT_EQ(
      server_->Admin("POST", "/admin/pairings/approve", {{"code", start->PairingCode}}).status,
      200);
  auto approved = anonymous->RegisterPoll(ctx_, {.PairingID = start->PairingID});
  ASSERT_TRUE(approved.ok()) << approved.error().message();
  EXPECT_EQ(approved->Status, "APPROVED");
  EXPECT_FALSE(approved->ClientID.empty());
  EXPECT_FALSE(approved->ClientToken.empty());

  // Rejected and expired codes, decided by the admin.
  for (const std::string decision : {"reject", "expire"}) {
    // Each decision needs a fresh pairing, because the one above is already approved. The word
    // itself is the last part of the admin path, and these two routes are given the pairing id
    // instead of the code.
    auto s = anonymous->RegisterStart(ctx_, StartRequest());
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(server_->Admin("POST", "/admin/pairings/" + decision, {{"pairing_id", s->PairingID}})
                  .status,
              200);
    // A refused or expired pairing also comes back as a successful poll, so callers must look at
    // Status and not only at ok().
    auto p = anonymous->RegisterPoll(ctx_, {.PairingID = s->PairingID});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Status, decision == "reject" ? "REJECTED" : "EXPIRED");
  }

  // An unknown pairing is a generic status error.
  auto unknown = anonymous->RegisterPoll(ctx_, {.PairingID = "nope"});
  ASSERT_FALSE(unknown.ok());
  // Only the part up to the opening brace is compared. It fixes the method, path and status in the
  // message and leaves the server's own wording free.
  EXPECT_TRUE(unknown.error().message().starts_with(
      "POST /api/client/v1/register/poll failed: status=404 body={"))
      << unknown.error().message();
}

TEST_F(JobServerTest, AutoApprovedPairingIssuesCredentialsAtOnce) {
  // SetUp has already started a server with the usual flags; this one takes its place, and the
  // retry and poll settings from SetUp do not apply to it.
  StartServer({"--auto-approve"});
  auto anonymous = New(server_->URL(), "", "");
  auto start = anonymous->RegisterStart(ctx_, StartRequest());
  ASSERT_TRUE(start.ok()) << start.error().message();
  // No admin call stands between start and poll, so the very first poll must already carry the
  // approval and a token that is not blank.
  auto poll = anonymous->RegisterPoll(ctx_, {.PairingID = start->PairingID});
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(poll->Status, "APPROVED");
  EXPECT_FALSE(Trim(poll->ClientToken).empty());
}

TEST_F(JobServerTest, LeaseWithoutAndWithAJob) {
  auto client = PairedClient();
  // Having no work is not an error: the call succeeds, Job is empty, and the 7 seconds given to
  // the server in SetUp tell the client when to ask again.
  auto empty = client->LeaseJob(ctx_);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_FALSE(empty->Job.has_value());
  EXPECT_EQ(empty->RetryAfterSeconds, 7);

  // The admin route takes these settings as flat keys of the job, and the lease returns them as
  // separate parts of the payload, checked below as ArchiveProcessing and Dedupe.
  QueueJob(
      client->ClientID(), "job-1",
      {{"archive_processing",
        {{"enabled", true}, {"layout", "same"}, {"delete_original", false}, {"nested_depth", 1}}},
       {"dedupe_key", "show-one"}});
  auto leased = client->LeaseJob(ctx_);
  ASSERT_TRUE(leased.ok()) << leased.error().message();
  ASSERT_TRUE(leased->Job.has_value());
  const LeasedJob& job = *leased->Job;
  EXPECT_EQ(job.JobID, "job-1");
  EXPECT_FALSE(job.Lease.AttemptID.empty());
  EXPECT_TRUE(job.Lease.ExpiresAt.has_value());
  ASSERT_TRUE(job.Payload.Download.has_value());
  const DownloadInstruction& ins = job.Payload.Download->Instruction;
  EXPECT_EQ(ins.VideoURL, "http://127.0.0.1:1/files/Show%20One.mkv?a=1&b=2");
  EXPECT_EQ(ins.ExpectedSize, 1234);
  ASSERT_TRUE(job.Payload.ArchiveProcessing.has_value());
  // A nested depth of 1 is valid here because processing is enabled. With enabled set to false the
  // same depth would be refused.
  EXPECT_TRUE(job.Payload.ArchiveProcessing->Validate());
  ASSERT_TRUE(job.Payload.Dedupe.has_value());
  EXPECT_EQ(job.Payload.Dedupe->DedupeKey, "show-one");
  // The canonical bytes escape the URL's "&" and read back to the same bytes.
  std::string canonical = ins.Canonical();
  EXPECT_NE(canonical.find(R"(?a=1\u0026b=2)"), std::string::npos) << canonical;
  auto again = DownloadInstruction::FromJSON(*ParseJson(canonical));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Canonical(), canonical);

  // The lease carried the client's metadata and protocol information.
  auto clients = server_->Admin("GET", "/admin/clients");
  std::string text = WriteJson(clients.body);
  EXPECT_NE(text.find("irc_tls_policy"), std::string::npos) << text;
}

TEST_F(JobServerTest, RefusedCredentials) {
  auto client = PairedClient();
  // The client id is a real one, so the refusal is about the token alone. A separate client is
  // used because the paired one is still needed for the revocation below.
  Client wrong_token(server_->URL(), client->ClientID(), "not-the-token");
  auto denied = wrong_token.LeaseJob(ctx_);
  ASSERT_FALSE(denied.ok());
  // As gives a null pointer when the error is of another type, so the fatal check has to stand
  // before the first use of d.
  const auto* d = As<AuthDeniedError>(denied.error());
  ASSERT_NE(d, nullptr) << denied.error().message();
  EXPECT_EQ(d->Status, 401);
  EXPECT_EQ(denied.error().message(), "invalid client credentials");
  EXPECT_NE(As<AuthDeniedError>(wrong_token.GetRuntimeConfig(ctx_).error()), nullptr);

  // The job must be leased before the revocation: the heartbeat and completion below need an
  // attempt id, and a revoked client can no longer obtain one.
  QueueJob(client->ClientID(), "job-r");
  auto leased = client->LeaseJob(ctx_);
  ASSERT_TRUE(leased.ok() && leased->Job.has_value());
  const std::string attempt = leased->Job->Lease.AttemptID;

  ASSERT_EQ(server_->Admin("POST", "/admin/clients/" + client->ClientID() + "/revoke").status, 200);
  auto revoked = client->LeaseJob(ctx_);
  ASSERT_FALSE(revoked.ok());
  const auto* r = As<RevokedError>(revoked.error());
  ASSERT_NE(r, nullptr) << revoked.error().message();
  EXPECT_EQ(r->Status, 403);
  EXPECT_NE(As<RevokedError>(client->GetRuntimeConfig(ctx_).error()), nullptr);
  // Heartbeat and Complete return an answer struct instead of a result, so the revocation must
  // show twice, as 403 in Status and as a RevokedError in Err.
  HeartbeatAnswer hb = client->Heartbeat(ctx_, "job-r", {.AttemptID = attempt});
  EXPECT_EQ(hb.Status, 403);
  EXPECT_NE(As<RevokedError>(hb.Err), nullptr);
  CompleteAnswer done = client->Complete(ctx_, "job-r", {.AttemptID = attempt});
  EXPECT_EQ(done.Status, 403);
  EXPECT_NE(As<RevokedError>(done.Err), nullptr);
}

TEST_F(JobServerTest, HeartbeatAnswers) {
  auto client = PairedClient();
  QueueJob(client->ClientID(), "job-h");
  auto leased = client->LeaseJob(ctx_);
  ASSERT_TRUE(leased.ok() && leased->Job.has_value());
  const std::string attempt = leased->Job->Lease.AttemptID;

  // Pct and BytesDone are set to 0 on purpose. They are optional values, so a zero that is set
  // must be sent, unlike one that was left out.
  HeartbeatAnswer ok = client->Heartbeat(
      ctx_, "job-h",
      {.AttemptID = attempt,
       .ExtendSeconds = 600,
       .Progress =
           ProgressInfo{.Phase = "downloading", .Pct = 0, .BytesDone = 0, .BytesTotal = 1234}});
  EXPECT_FALSE(ok.Err) << ok.Err.message();
  EXPECT_EQ(ok.Status, 200);
  ASSERT_TRUE(ok.Response.has_value());
  EXPECT_TRUE(ok.Response->OK);
  ASSERT_TRUE(ok.Response->LeaseExpiresAt.has_value());
  // The comparison is with the expiry handed out by the lease, so it holds only if the server
  // really moved the end of the lease.
  EXPECT_GT(*ok.Response->LeaseExpiresAt, *leased->Job->Lease.ExpiresAt);

  // The server recorded the progress as sent, zeros included.
  auto job = server_->Admin("GET", "/admin/jobs/job-h");
  EXPECT_NE(WriteJson(job.body).find(R"("bytes_done":0)"), std::string::npos)
      << WriteJson(job.body);

  // For a heartbeat, a 404 or 409 is an answer and not a failure: Err stays empty, and the caller
  // decides from Status and ErrorBody.
  HeartbeatAnswer unknown = client->Heartbeat(ctx_, "job-h", {.AttemptID = "other"});
  EXPECT_FALSE(unknown.Err);
  EXPECT_EQ(unknown.Status, 404);
  ASSERT_TRUE(unknown.ErrorBody.has_value());
  EXPECT_EQ(unknown.ErrorBody->Error, "attempt_not_found");

  ASSERT_EQ(server_->Admin("POST", "/admin/jobs/job-h/cancel").status, 200);
  HeartbeatAnswer canceled = client->Heartbeat(ctx_, "job-h", {.AttemptID = attempt});
  EXPECT_FALSE(canceled.Err);
  EXPECT_EQ(canceled.Status, 409);
  ASSERT_TRUE(canceled.ErrorBody.has_value());
  EXPECT_EQ(canceled.ErrorBody->Error, "job_canceled");
  EXPECT_TRUE(canceled.ErrorBody->CanceledAt.has_value());

  // A forced 401 reaches the caller as a status with its body and no error.
  ASSERT_EQ(
      server_->Admin("POST", "/admin/force", {{"endpoint", "heartbeat"}, {"status", 401}}).status,
      200);
  // The same attempt got 409 just above, so a 401 here can only come from the forced status. A
  // lease refused with 401 gives an AuthDeniedError instead.
  HeartbeatAnswer refused = client->Heartbeat(ctx_, "job-h", {.AttemptID = attempt});
  EXPECT_FALSE(refused.Err);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_TRUE(refused.ErrorBody.has_value());
}

TEST_F(JobServerTest, CompletionAndDedupeClaim) {
  auto client = PairedClient();
  QueueJob(client->ClientID(), "job-c", {{"dedupe_key", "k-1"}});
  auto leased = client->LeaseJob(ctx_);
  ASSERT_TRUE(leased.ok() && leased->Job.has_value());
  const std::string attempt = leased->Job->Lease.AttemptID;

  // The request names a foreign client id, and the claim must still succeed for the paired client.
  // The order matters from here on: claim, complete with SUCCESS, then a second claim on the same
  // key.
  auto claim = client->DedupeClaim(ctx_, {.ClientID = "someone-else",
                                          .JobID = "job-c",
                                          .AttemptID = attempt,
                                          .DedupeKey = "k-1",
                                          .TTLSeconds = 1800,
                                          .Meta = {{"source", "test"}}});
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_EQ(claim->Status, "CLAIMED");
  EXPECT_TRUE(claim->LeaseExpiresAt.has_value());

  CompleteAnswer done = client->Complete(
      ctx_, "job-c",
      {.AttemptID = attempt,
       .Result = {.Status = "SUCCESS", .Data = {{"size", 1234}, {"sha256", "ab"}}}});
  EXPECT_FALSE(done.Err) << done.Err.message();
  EXPECT_EQ(done.Status, 200);
  auto job = server_->Admin("GET", "/admin/jobs/job-c");
  EXPECT_NE(WriteJson(job.body).find(R"("sha256":"ab")"), std::string::npos) << WriteJson(job.body);

  // A second job with the same key learns the first one's result.
  QueueJob(client->ClientID(), "job-d", {{"dedupe_key", "k-1"}});
  auto second = client->LeaseJob(ctx_);
  ASSERT_TRUE(second.ok() && second->Job.has_value());
  // ClientID is left empty this time. The claim must report job-c as the source of the result,
  // although the request is made for job-d.
  auto dup = client->DedupeClaim(ctx_, {.JobID = "job-d",
                                        .AttemptID = second->Job->Lease.AttemptID,
                                        .DedupeKey = "k-1",
                                        .TTLSeconds = 60});
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  EXPECT_EQ(dup->Status, "ALREADY_SUCCEEDED");
  EXPECT_EQ(dup->ResultJobID, "job-c");
  ASSERT_TRUE(dup->Result.has_value());
  EXPECT_EQ(dup->Result->Status, "SUCCESS");

  // Completing an attempt the server does not know: the generic status error with the status.
  CompleteAnswer unknown =
      client->Complete(ctx_, "job-d", {.AttemptID = "other", .Result = {.Status = "SUCCESS"}});
  // Unlike Heartbeat, Complete reports a 404 in both places, Status and Err.
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_TRUE(unknown.Err.message().starts_with(
      "POST /api/client/v1/jobs/job-d/complete failed: status=404 body={"))
      << unknown.Err.message();
}

TEST_F(JobServerTest, RuntimeConfiguration) {
  auto client = PairedClient();
  // Two levels have to be told apart: ok() says the call worked, and the optional inside says
  // whether the server has a configuration. Before the PUT below the call works and the optional
  // is empty.
  auto none = client->GetRuntimeConfig(ctx_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_EQ(server_
                ->Admin("PUT", "/admin/config",
                        {{"client_name", "from-server"},
                         {"poll_interval_sec", 15},
                         {"bandwidth_limit_kib_per_sec", 512},
                         {"heartbeat_interval_sec", 5}})
                .status,
            200);
  auto found = client->GetRuntimeConfig(ctx_);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ClientName, "from-server");
  EXPECT_EQ((*found)->PollIntervalSec, 15);
  EXPECT_EQ((*found)->BandwidthLimitKiBPerSec, 512);
  EXPECT_EQ((*found)->HeartbeatIntervalSec, 5);
  // This setting was not part of the PUT, so it reads as 0. A zero therefore cannot be told apart
  // from a setting the server did not send.
  EXPECT_EQ((*found)->MaxParallelDownloads, 0);
}

#else

// Takes the place of the tests above when JOBSERVER_BINARY is not defined, so the report shows a
// skip instead of nothing. A plain TEST may reuse the suite name only because the fixture is not
// compiled in this branch.
TEST(JobServerTest, NeedsTheReferenceServer) {
  GTEST_SKIP() << "pellomira-jobserver is not part of this build";
}

#endif

}  // namespace
}  // namespace pellomira::api
