// Leases, heartbeats, completions and dedupe claims over the client API.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace pellomira::jobserver::testing {
namespace {

using std::chrono::seconds;

class JobsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base SetUp must come first: Pair sends HTTP requests and needs the server running.
    ServerTest::SetUp();
    creds_ = Pair();
  }

  // With `as` set, both the body's client_id and the Authorization header switch to that client,
  // so the two stay consistent.
  Answer Heartbeat(const Json& job, Json extra = Json::object(), const Credentials* as = nullptr) {
    Json body = {{"client_id", (as ? *as : creds_).client_id},
                 {"attempt_id", job["lease"]["attempt_id"]},
                 {"extend_seconds", 120}};
    // Merged last so that extra can replace the defaults as well as add fields: {"attempt_id",
    // "nope"} overrides the real attempt, {"extend_seconds", 600} the 120.
    body.update(extra);
    return Api("/jobs/" + JsonString(job, "job_id") + "/heartbeat", body, as ? *as : creds_);
  }
  Answer Complete(const Json& job, const std::string& status, const std::string& error = "",
                  Json data = Json::object()) {
    Json result = {{"status", status}};
    // Empty error and data are left out of the result instead of being sent as empty values.
    if (!error.empty()) result["error"] = error;
    if (!data.empty()) result["data"] = data;
    Json body = {{"client_id", creds_.client_id},
                 {"attempt_id", job["lease"]["attempt_id"]},
                 {"result", result}};
    return Api("/jobs/" + JsonString(job, "job_id") + "/complete", body, creds_);
  }
  // Claims as creds_ only; tests that claim for a second client build the body themselves.
  Answer Claim(const Json& job, const std::string& key, int ttl = 60) {
    Json body = {{"client_id", creds_.client_id},
                 {"job_id", job["job_id"]},
                 {"attempt_id", job["lease"]["attempt_id"]},
                 {"dedupe_key", key},
                 {"ttl_seconds", ttl},
                 {"quality", Json::object()}};
    return Api("/dedupe/claim", body, creds_);
  }

  Credentials creds_;
};

TEST_F(JobsTest, LeaseWithoutAndWithAJob) {
  Answer idle = Api("/jobs/lease", Json{{"client_id", creds_.client_id}}, creds_);
  // Comparing the raw text pins the field order, the explicit null and the trailing newline, which
  // a parsed comparison would miss.
  EXPECT_EQ(idle.text, "{\"job\":null,\"retry_after_seconds\":5}\n");

  std::string id = Enqueue({{"url", "http://127.0.0.1:9/files/My%20Movie.mkv?x=1"},
                            {"dir", "films"},
                            {"expected_size", 1234},
                            {"dedupe_key", "movie-1"}});
  Json job = Lease(creds_);
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(JsonString(job, "job_id"), id);
  EXPECT_EQ(JsonString(job, "type"), "download");
  // The output name is derived from the URL: the last path segment "My%20Movie.mkv" is
  // percent-decoded and the query "?x=1" dropped, while video_url keeps the original spelling.
  // Fields that were not given still appear, as {} or null.
  EXPECT_EQ(WriteJson(job["payload"]),
            "{\"dedupe\":{\"dedupe_key\":\"movie-1\"},\"download\":{\"instruction\":"
            "{\"mode\":\"single\",\"quality\":{},\"video_url\":"
            "\"http://127.0.0.1:9/files/My%20Movie.mkv?x=1\",\"expected_size\":1234,"
            "\"output\":{\"dir\":\"films\",\"filename_video\":\"My Movie.mkv\"}},"
            "\"download_path\":null,\"filename_template\":null}}");
  // The 60 is the lease_seconds that the fixture sets; the equality is exact because only the test
  // moves the clock.
  EXPECT_EQ(JsonString(job["lease"], "expires_at"), TimeText(clock_.Now() + seconds(60)));
  EXPECT_EQ(JsonString(job["lease"], "attempt_id").size(), 16u);
  EXPECT_EQ(JobState(id), "leased");
  EXPECT_TRUE(Lease(creds_).is_null()) << "a leased job is not leased twice";

  // The lease request's metadata is kept for the admin.
  Json clients = Get("/admin/clients").body;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(JsonString(clients[0]["last_lease"], "client_id"), creds_.client_id);
}

TEST_F(JobsTest, JobsGoInOrderAndToTheirTargetClient) {
  Credentials other = Pair("other");
  // The targeted job is queued first, so the other client's lease has to pass over it to reach the
  // open one. Its next lease gets null although this job is still waiting.
  std::string mine = Enqueue({{"url", "http://h/a"}, {"client_id", creds_.client_id}});
  std::string anyone = Enqueue({{"url", "http://h/b"}});
  EXPECT_EQ(JsonString(Lease(other), "job_id"), anyone);
  EXPECT_TRUE(Lease(other).is_null());
  EXPECT_EQ(JsonString(Lease(creds_), "job_id"), mine);
}

TEST_F(JobsTest, HeartbeatsExtendTheLeaseAndAreRecorded) {
  std::string id = Enqueue({{"url", "http://h/a"}});
  Json job = Lease(creds_);
  // An extension counts from the time of the heartbeat, not from the old expiry: the lease would
  // end at 60, and a beat at 50 asking for 120 moves the end to 170. The second beat at 150 is
  // therefore accepted.
  clock_.Advance(seconds(50));
  Json progress = {{"phase", "downloading"}, {"pct", 40}, {"bytes_done", 400}};
  Answer beat = Heartbeat(job, {{"progress", progress}});
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body,
            Json({{"ok", true}, {"lease_expires_at", TimeText(clock_.Now() + seconds(120))}}));
  clock_.Advance(seconds(100));  // past the first lease, within the extension
  EXPECT_EQ(Heartbeat(job).status, 200);

  Json detail = Get("/admin/jobs/" + id).body;
  ASSERT_EQ(detail["heartbeats"].size(), 2u);
  // Heartbeats are listed oldest first; the second one carried no progress.
  EXPECT_EQ(detail["heartbeats"][0]["body"]["progress"], progress);
  EXPECT_EQ(detail["heartbeats"][0]["status"], 200);
  EXPECT_EQ(Get("/admin/jobs").body[0]["heartbeat_count"], 2);

  // The extension is capped.
  options_.store.board.max_extend_seconds = 30;
  StartServer();
  Credentials creds = Pair();
  Enqueue({{"url", "http://h/b"}});
  Json capped = Lease(creds);
  Answer capped_beat = Heartbeat(capped, {{"extend_seconds", 600}}, &creds);
  // The request for 600 is cut to 30. As the time counts from now, the reported expiry is even
  // earlier than the one the 60-second lease began with.
  EXPECT_EQ(JsonString(capped_beat.body, "lease_expires_at"), TimeText(clock_.Now() + seconds(30)));
}

TEST_F(JobsTest, LeaseExpiresWhenHeartbeatsStop) {
  std::string id = Enqueue({{"url", "http://h/a"}});
  Json first = Lease(creds_);
  // Checks the boundary: at 59 seconds the job is still held, at exactly 60 the lease is over.
  clock_.Advance(seconds(59));
  EXPECT_TRUE(Lease(creds_).is_null());
  clock_.Advance(seconds(1));

  // No client call comes between the expiry and this read, so the admin view must already show the
  // job as queued again.
  EXPECT_EQ(JobState(id), "queued");
  Answer late = Heartbeat(first);
  // An attempt that existed but has ended gives 409; one that never matched gives 404, as
  // AttemptsAreCheckedPerJobAndClient shows.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(JsonString(late.body, "error"), "attempt_not_open");
  Json second = Lease(creds_);
  ASSERT_TRUE(second.is_object());
  // The same client gets the same job back, so the fresh attempt id is all that separates the live
  // lease from the lost one.
  EXPECT_NE(second["lease"]["attempt_id"], first["lease"]["attempt_id"]);
  Answer late_complete = Complete(first, "SUCCESS");
  EXPECT_EQ(late_complete.status, 409) << "a late completion has lost its lease";
  EXPECT_EQ(Complete(second, "SUCCESS").status, 200);
  EXPECT_EQ(JobState(id), "succeeded");
}

TEST_F(JobsTest, ExpiredLeasesCountTowardsMaxAttempts) {
  std::string id = Enqueue({{"url", "http://h/a"}, {"max_attempts", 2}});
  // No completion is ever sent. The first expiry puts the job back in the queue, which the second
  // round's lease proves; the second uses up the last of the two attempts and fails the job.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Lease(creds_).is_object());
    clock_.Advance(seconds(60));
  }
  Json detail = Get("/admin/jobs/" + id).body;
  EXPECT_EQ(JsonString(detail, "state"), "failed");
  // The server writes this result itself, in the same shape as one reported by a client.
  EXPECT_EQ(detail["result"], Json({{"status", "FAILED"}, {"error", "lease_expired"}}));
}

TEST_F(JobsTest, AttemptsAreCheckedPerJobAndClient) {
  Credentials other = Pair("other");
  Enqueue({{"url", "http://h/a"}});
  Json job = Lease(creds_);
  // The requests are sent while this array is being initialised, in order and against the one open
  // lease; the loop only inspects the stored answers.
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"other client", Heartbeat(job, Json::object(), &other)},
      {"unknown attempt", Heartbeat(job, {{"attempt_id", "nope"}})},
      {"unknown job",
       Api("/jobs/nope/heartbeat", {{"attempt_id", job["lease"]["attempt_id"]}}, creds_)},
      {"unknown job complete", Api("/jobs/nope/complete", {{"attempt_id", "x"}}, creds_)},
  };
  for (const auto& c : cases) {
    // Another client's attempt gets the same answer as one that does not exist, so the caller
    // cannot tell the two apart.
    EXPECT_EQ(c.answer.status, 404) << c.name;
    EXPECT_EQ(JsonString(c.answer.body, "error"), "attempt_not_found") << c.name;
  }
  // The attempt is still open and belongs to creds_, so the unknown status word is the only reason
  // for the refusal.
  Answer bad_status = Complete(job, "DONE");
  EXPECT_EQ(bad_status.status, 400);
  EXPECT_EQ(JsonString(bad_status.body, "error"), "invalid_result");
}

TEST_F(JobsTest, CompletionsSettleTheJob) {
  struct Case {
    const char* status;
    const char* error;
    const char* state;
  } cases[] = {
      {"SUCCESS", "", "succeeded"},
      {"FAILED", "existing_file_unverified", "failed"},
      {"RETRYABLE_ERROR", "http_status_503", "queued"},
      {"NOT_FOUND_YET", "dedupe_in_progress", "queued"},
      {"RETRYABLE_ERROR", "client_shutdown", "queued"},
  };
  for (const auto& c : cases) {
    std::string id = Enqueue({{"url", "http://h/a"}});
    Json job = Lease(creds_);
    // Guards the cleanup at the end of the loop: a job left over from an earlier case could be
    // leased here instead.
    ASSERT_EQ(JsonString(job, "job_id"), id);
    Json data = {{"file_path", "/d/a"}, {"bytes", 3}};
    Answer done = Complete(job, c.status, c.error, data);
    EXPECT_EQ(done.text, "{\"ok\":true}\n") << c.status;
    // The repeat omits data, yet it is recorded too: there are two completions below, and the
    // first still holds the data.
    EXPECT_EQ(Complete(job, c.status, c.error).status, 200) << "a repeated report is acknowledged";
    Json detail = Get("/admin/jobs/" + id).body;
    EXPECT_EQ(JsonString(detail, "state"), c.state) << c.status << " " << c.error;
    EXPECT_EQ(detail["completions"].size(), 2u);
    EXPECT_EQ(detail["completions"][0]["body"]["result"]["data"], data);
    EXPECT_EQ(JsonString(detail["result"], "status"), c.status);
    // Leave nothing queued for the next case.
    ASSERT_EQ(Post("/admin/jobs/" + id + "/cancel", Json::object()).status,
              std::string(c.state) == "queued" ? 200 : 409);
  }
}

TEST_F(JobsTest, RetryableResultsWaitTheirDelayUntilMaxAttempts) {
  std::string id =
      Enqueue({{"url", "http://h/a"}, {"max_attempts", 2}, {"retry_delay_seconds", 30}});
  // Attempt one of two fails in a retryable way, so the job must sit out its 30 seconds; the lease
  // on the next line gets nothing although the job is not finished.
  ASSERT_EQ(Complete(Lease(creds_), "RETRYABLE_ERROR", "http_status_503").status, 200);
  EXPECT_TRUE(Lease(creds_).is_null());
  clock_.Advance(seconds(30));
  Json again = Lease(creds_);
  ASSERT_TRUE(again.is_object());
  // NOT_FOUND_YET uses up an attempt just as RETRYABLE_ERROR does, so this second one fails the
  // job instead of queueing it again.
  ASSERT_EQ(Complete(again, "NOT_FOUND_YET", "irc_dcc_offer_timeout").status, 200);
  EXPECT_EQ(JobState(id), "failed");
}

TEST_F(JobsTest, CancelAndPauseReachTheClientInTheNextHeartbeat) {
  std::string id = Enqueue({{"url", "http://h/a"}});
  Json job = Lease(creds_);
  // Pausing a leased job only records a request. The client learns of it from the 409 to its
  // heartbeat and then settles the attempt by completing it as PAUSED.
  ASSERT_EQ(Post("/admin/jobs/" + id + "/pause", Json::object()).status, 200);
  Answer paused = Heartbeat(job);
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(paused.text, "{\"message\":\"job paused\",\"error\":\"job_paused\"}\n");
  ASSERT_EQ(Complete(job, "PAUSED", "job_paused").status, 200);
  EXPECT_EQ(JobState(id), "paused");
  EXPECT_TRUE(Lease(creds_).is_null());

  ASSERT_EQ(Post("/admin/jobs/" + id + "/resume", Json::object()).status, 200);
  Json resumed = Lease(creds_);
  ASSERT_TRUE(resumed.is_object());
  EXPECT_EQ(Heartbeat(resumed).status, 200) << "the pause request is spent";

  clock_.Advance(seconds(5));
  // Taken before the clock moves on, so canceled_at must be the time of the admin's request and
  // not that of the heartbeat 5 seconds later.
  SysTime canceled_at = clock_.Now();
  ASSERT_EQ(Post("/admin/jobs/" + id + "/cancel", Json::object()).status, 200);
  // Once a cancel is pending, a pause can no longer replace it.
  EXPECT_EQ(Post("/admin/jobs/" + id + "/pause", Json::object()).status, 409);
  clock_.Advance(seconds(5));
  Answer canceled = Heartbeat(resumed);
  EXPECT_EQ(canceled.status, 409);
  EXPECT_EQ(JsonString(canceled.body, "error"), "job_canceled");
  EXPECT_EQ(JsonString(canceled.body, "canceled_at"), TimeText(canceled_at));
  ASSERT_EQ(Complete(resumed, "CANCELED", "job_canceled").status, 200);
  EXPECT_EQ(JobState(id), "canceled");
  EXPECT_EQ(Post("/admin/jobs/" + id + "/resume", Json::object()).status, 409);
}

TEST_F(JobsTest, QueuedJobsChangeAtOnceAndLostLeasesHonourRequests) {
  std::string queued = Enqueue({{"url", "http://h/a"}});
  // No client holds the job, so there is nobody to wait for and the state changes within the
  // request.
  ASSERT_EQ(Post("/admin/jobs/" + queued + "/cancel", Json::object()).status, 200);
  EXPECT_EQ(JobState(queued), "canceled");

  std::string leased = Enqueue({{"url", "http://h/b"}});
  ASSERT_TRUE(Lease(creds_).is_object());
  ASSERT_EQ(Post("/admin/jobs/" + leased + "/pause", Json::object()).status, 200);
  clock_.Advance(seconds(60));  // the client vanished without answering the pause
  // Without the pending pause this expiry would have put the job back in the queue.
  EXPECT_EQ(JobState(leased), "paused");
  EXPECT_EQ(Post("/admin/jobs/nope/cancel", Json::object()).status, 404);
}

TEST_F(JobsTest, RevokingAClientReleasesItsLeases) {
  std::string id = Enqueue({{"url", "http://h/a"}});
  Json job = Lease(creds_);
  ASSERT_EQ(Post("/admin/clients/" + creds_.client_id + "/revoke", Json::object()).status, 200);
  // The clock has not moved, so it is the revocation that frees the job, not an expired lease.
  EXPECT_EQ(JobState(id), "queued");
  Answer beat = Heartbeat(job);
  // The answer is about the client, 403, and not the 409 that an ended attempt gives to a client
  // in good standing.
  EXPECT_EQ(beat.status, 403);
  EXPECT_EQ(JsonString(beat.body, "error"), "CLIENT_REVOKED_OR_MISSING");
  EXPECT_EQ(Post("/admin/clients/nope/revoke", Json::object()).status, 404);
}

TEST_F(JobsTest, DedupeClaims) {
  Credentials other = Pair("other");
  Enqueue({{"url", "http://h/a"}});
  Enqueue({{"url", "http://h/b"}});
  Json first = Lease(creds_);
  Json second = Lease(other);

  // Keys are trimmed: this claim and the later ones for "key-1" concern the same key.
  Answer claimed = Claim(first, " key-1 ");
  EXPECT_EQ(JsonString(claimed.body, "status"), "CLAIMED");
  EXPECT_FALSE(JsonString(claimed.body, "claim_id").empty());
  EXPECT_EQ(JsonString(claimed.body, "lease_expires_at"), TimeText(clock_.Now() + seconds(60)));
  Answer again = Claim(first, "key-1");
  EXPECT_EQ(JsonString(again.body, "status"), "CLAIMED") << "the holder may claim again";

  // Written out because Claim would send creds_; the second client needs its own job and attempt
  // to ask for the key.
  Json body = {{"client_id", other.client_id},
               {"job_id", second["job_id"]},
               {"attempt_id", second["lease"]["attempt_id"]},
               {"dedupe_key", "key-1"}};
  Answer busy = Api("/dedupe/claim", body, other);
  EXPECT_EQ(JsonString(busy.body, "status"), "IN_PROGRESS");

  // Heartbeats carrying the key keep the claim alive past its own lifetime.
  clock_.Advance(seconds(50));
  ASSERT_EQ(Heartbeat(first, {{"dedupe_key", "key-1"}}).status, 200);
  // The second client must beat too: its own lease would end at 60, and it asks for the key again
  // at 100.
  ASSERT_EQ(Heartbeat(second, Json::object(), &other).status, 200);
  clock_.Advance(seconds(50));
  // At 100 the claim made at 0 for 60 seconds would be over; the first client's heartbeat at 50 is
  // what still holds it.
  EXPECT_EQ(JsonString(Api("/dedupe/claim", body, other).body, "status"), "IN_PROGRESS");

  Json data = {{"file_path", "/d/a"}, {"bytes", 7}, {"dedupe_key", "key-1"}};
  // Success turns the claim into a lasting answer: later claimants get the holder's job id and its
  // whole result, data included.
  ASSERT_EQ(Complete(first, "SUCCESS", "", data).status, 200);
  Answer done = Api("/dedupe/claim", body, other);
  EXPECT_EQ(JsonString(done.body, "status"), "ALREADY_SUCCEEDED");
  EXPECT_EQ(JsonString(done.body, "result_job_id"), JsonString(first, "job_id"));
  EXPECT_EQ(done.body["result"], Json({{"status", "SUCCESS"}, {"data", data}}));

  // A blank key on an ended attempt gives 409, while on an open one it gives 400 (see the end of
  // the next test), so the attempt is checked before the key.
  Answer empty = Claim(first, "  ");
  EXPECT_EQ(empty.status, 409) << "the completed attempt can claim nothing";
}

TEST_F(JobsTest, FailedOrExpiredHoldersFreeTheirClaims) {
  Credentials other = Pair("other");
  Enqueue({{"url", "http://h/a"}});
  // Reserved for the other client, so when both jobs are waiting again later, creds_ can only be
  // given the first one.
  Enqueue({{"url", "http://h/b"}, {"client_id", other.client_id}});
  Json first = Lease(creds_);
  Json second = Lease(other);
  Json body = {{"job_id", second["job_id"]},
               {"attempt_id", second["lease"]["attempt_id"]},
               {"dedupe_key", "k"}};

  ASSERT_EQ(JsonString(Claim(first, "k").body, "status"), "CLAIMED");
  ASSERT_EQ(Complete(first, "RETRYABLE_ERROR", "http_status_503").status, 200);
  // The first holder's failure frees the key at once, with no wait for the claim's 60 seconds to
  // pass.
  EXPECT_EQ(JsonString(Api("/dedupe/claim", body, other).body, "status"), "CLAIMED");
  EXPECT_EQ(Claim(first, "").status, 409);

  // The other holder's lease runs out: its claim goes with it.
  clock_.Advance(seconds(60));
  // After 60 seconds without a heartbeat the other client's lease is gone, and the first job can
  // be leased again under a new attempt, which may take the key.
  Json retried = Lease(creds_);
  ASSERT_TRUE(retried.is_object());
  EXPECT_EQ(JsonString(Claim(retried, "k").body, "status"), "CLAIMED");
  EXPECT_EQ(Claim(retried, " ").status, 400);
}

}  // namespace
}  // namespace pellomira::jobserver::testing
