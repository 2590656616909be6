// The client against a scripted HTTP server on loopback: paths, headers, bodies and the
// handling of every kind of answer.
#include "api/client.h"

#include <gtest/gtest.h>

#include <future>

#include "api/protocol.h"
#include "support/api_stub_server.h"
#include "support/scripted_http_server.h"

namespace pellomira::api {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  testing::ApiStubServer server_;
};

// Covers three clients in turn: one without credentials, one whose token is blank, and a paired
// one. The recorded requests are compared at the end, in the order they were sent.
TEST_F(ClientTest, BaseURLAndCredentialsShapeTheRequest) {
  server_.Answer("/api/client/v1/register/start", 200,
                 R"({"pairing_id":"p1","pairing_code":"ABCD","expires_at":"2026-03-07T17:04:05Z",)"
                 R"("poll_after_seconds":2})");
  // Both trailing slashes must go, or joining the base with a path would produce "//api/...". The
  // blank client ID is accepted because registration needs none.
  Client anonymous(server_.URL() + "//", "  ", "");
  EXPECT_EQ(anonymous.BaseURL, server_.URL());
  RegisterStartRequest req{.ClientName = "pc", .Protocol = NewClientProtocolInfo("i1")};
  auto start = anonymous.RegisterStart(ctx_, req);
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->PairingCode, "ABCD");
  EXPECT_EQ(start->PollAfterSeconds, 2);

  // Token of blanks: still no Authorization header.
  Client blank_token(server_.URL(), "c1", "   ");
  (void)blank_token.RegisterStart(ctx_, req);

  // A null job is a successful answer meaning there is no work; the caller still gets the retry
  // delay.
  server_.Answer("/api/client/v1/jobs/lease", 200, R"({"job":null,"retry_after_seconds":7})");
  Client paired(server_.URL(), " c1 ", " tok");
  EXPECT_EQ(paired.ClientID(), "c1");
  paired.Metadata = {.Version = "1.0", .Platform = "windows", .Arch = "386"};
  paired.Protocol = NewClientProtocolInfo("i1");
  auto lease = paired.LeaseJob(ctx_);
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_FALSE(lease->Job.has_value());
  EXPECT_EQ(lease->RetryAfterSeconds, 7);

  auto seen = server_.Requests();
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/client/v1/register/start");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The body is the request's JSON followed by one newline, which the comparison includes.
  EXPECT_EQ(seen[0].body, WriteJson(req.ToJSON()) + "\n");
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[2].path, "/api/client/v1/jobs/lease");
  // The client ID is trimmed but the token is not: " c1 " becomes "c1", while " tok" keeps its
  // leading blank after the colon.
  EXPECT_EQ(seen[2].authorization, "Client c1: tok");
  // Compared as exact text, so key order matters too. Metadata and protocol info are flattened
  // next to client_id, and the version and capability lists come from NewClientProtocolInfo;
  // changing those lists means changing this text.
  EXPECT_EQ(seen[2].body,
            R"({"client_id":"c1","version":"1.0","platform":"windows","arch":"386",)"
            R"("instance_id":"i1","protocol_versions":[1,2,3],"capabilities":["http_download",)"
            R"("xdcc_pack","irc_command","irc_tls_policy","job_pause","archive_extract"]})"
            "\n");
}

// An ID of blanks counts as missing. Calls that return a Result carry the error there, while
// heartbeat and complete carry it in Err.
TEST_F(ClientTest, OperationsNeedingAnIDFailBeforeSending) {
  Client c(server_.URL(), " ", "tok");
  EXPECT_EQ(c.LeaseJob(ctx_).error().message(), "client_id missing");
  EXPECT_TRUE(Is(c.GetRuntimeConfig(ctx_).error(), kErrClientIDMissing));
  EXPECT_TRUE(Is(c.DedupeClaim(ctx_, {}).error(), kErrClientIDMissing));
  HeartbeatAnswer hb = c.Heartbeat(ctx_, "j1", {});
  EXPECT_TRUE(Is(hb.Err, kErrClientIDMissing));
  // Status 0 tells callers that no HTTP answer exists, as opposed to a refusal by the server.
  EXPECT_EQ(hb.Status, 0);
  EXPECT_TRUE(Is(c.Complete(ctx_, "j1", {}).Err, kErrClientIDMissing));
  // Proves that the check comes before any network traffic, not merely that an error was returned.
  EXPECT_TRUE(server_.Requests().empty());
}

// Guards against a caller reporting under another client's name: the ID given to the constructor
// overwrites the one in the request struct.
TEST_F(ClientTest, OwnClientIDReplacesTheCallersAndJobIDGoesIntoThePath) {
  server_.Answer(
      "/api/client/v1/dedupe/claim", 200,
      R"({"status":"CLAIMED","claim_id":"cl1","lease_expires_at":"2026-03-07T17:04:05Z"})");
  server_.Answer("/api/client/v1/jobs/j-1:x/heartbeat", 200,
                 R"({"ok":true,"lease_expires_at":"2026-03-07T17:14:05Z"})");
  server_.Answer("/api/client/v1/jobs/j-1:x/complete", 200, "{}");
  Client c(server_.URL(), "mine", "tok");

  auto claim = c.DedupeClaim(ctx_, {.ClientID = "theirs", .JobID = "j-1:x", .TTLSeconds = 60});
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_EQ(claim->ClaimID, "cl1");
  HeartbeatAnswer hb = c.Heartbeat(ctx_, "j-1:x", {.ClientID = "theirs", .AttemptID = "a"});
  EXPECT_FALSE(hb.Err) << hb.Err.message();
  EXPECT_EQ(hb.Status, 200);
  ASSERT_TRUE(hb.Response.has_value());
  EXPECT_TRUE(hb.Response->OK);
  // Response and ErrorBody exclude each other here: a 200 fills the first and leaves the second
  // empty.
  EXPECT_FALSE(hb.ErrorBody.has_value());
  CompleteAnswer done =
      c.Complete(ctx_, "j-1:x", {.ClientID = "theirs", .Result = {.Status = "SUCCESS"}});
  EXPECT_FALSE(done.Err) << done.Err.message();
  EXPECT_EQ(done.Status, 200);

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    // Holds for the claim, the heartbeat and the completion alike; "theirs" must not survive in
    // any of them.
    EXPECT_TRUE(s.body.starts_with(R"({"client_id":"mine",)")) << s.body;
    EXPECT_TRUE(s.body.ends_with("}\n")) << s.body;
  }
  EXPECT_EQ(seen[1].path, "/api/client/v1/jobs/j-1:x/heartbeat");
  EXPECT_EQ(seen[2].path, "/api/client/v1/jobs/j-1:x/complete");
}

// One client is used throughout, and each new Answer for the path replaces the previous one, so
// the calls see the scripted answers in turn.
TEST_F(ClientTest, RuntimeConfigAnswers) {
  Client c(server_.URL(), "c1", "tok");
  // No endpoint: nothing found, no error.
  auto missing = c.GetRuntimeConfig(ctx_);
  // The result has two layers: the outer one says the call worked, the inner optional says whether
  // a configuration exists.
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  server_.Answer("/api/client/v1/config", 200, R"({"client_name":"box","poll_interval_sec":30})");
  auto found = c.GetRuntimeConfig(ctx_);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ClientName, "box");
  EXPECT_EQ((*found)->PollIntervalSec, 30);
  auto seen = server_.Requests();
  // A GET carries neither body nor content type, but it is still authenticated.
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
  EXPECT_EQ(seen.back().content_type, "");
  EXPECT_EQ(seen.back().authorization, "Client c1:tok");

  // The error text prints the decoded body as message, error code and cancellation time; the
  // absent time shows as <nil>.
  server_.Answer("/api/client/v1/config", 500, R"({"message":"boom","error":"internal"})");
  EXPECT_EQ(c.GetRuntimeConfig(ctx_).error().message(),
            "GET /api/client/v1/config failed: status=500 body={boom internal <nil>}");

  // A field of the wrong type fails the whole call instead of falling back to a default.
  server_.Answer("/api/client/v1/config", 200, R"({"poll_interval_sec":"soon"})");
  EXPECT_FALSE(c.GetRuntimeConfig(ctx_).ok());

  // The code is matched without regard to case, and the resulting message is the upper-case form
  // whatever the server wrote.
  server_.Answer("/api/client/v1/config", 403,
                 R"({"message":"gone","error":"client_revoked_or_missing"})");
  auto revoked = c.GetRuntimeConfig(ctx_);
  ASSERT_NE(As<RevokedError>(revoked.error()), nullptr);
  EXPECT_EQ(revoked.error().message(), "CLIENT_REVOKED_OR_MISSING");
}

// Runs the lease call through refusals and checks both the exact message and the error type,
// because callers branch on the type.
TEST_F(ClientTest, NonSuccessAnswersOfTheJSONExchange) {
  Client c(server_.URL(), "c1", "tok");
  const std::string lease = "/api/client/v1/jobs/lease";
  // The 502 row shows an undecodable body: message and code stay empty, so the text is "{", two
  // separating blanks and "<nil>}". In the 409 row the time 17:04:05.5Z is printed as "17:04:05.5
  // +0000 UTC".
  struct Case {
    int status;
    std::string body;
    std::string message;
    // Needs both the "forbidden" code and the credentials message; the 403 row with "not allowed"
    // has the right code but remains an ordinary failure.
    bool auth_denied;
    bool revoked;
  } cases[] = {
      {500, R"({"message":"boom","error":"internal"})",
       "POST /api/client/v1/jobs/lease failed: status=500 body={boom internal <nil>}", false,
       false},
      {502, "<html>bad gateway</html>",
       "POST /api/client/v1/jobs/lease failed: status=502 body={  <nil>}", false, false},
      {409, R"({"message":"m","error":"JOB_CANCELED","canceled_at":"2026-03-07T17:04:05.5Z"})",
       "POST /api/client/v1/jobs/lease failed: status=409 body={m JOB_CANCELED "
       "2026-03-07 17:04:05.5 +0000 UTC}",
       false, false},
      {401, R"({"message":"invalid client credentials","error":"forbidden"})",
       "invalid client credentials", true, false},
      {403, R"({"message":"  INVALID CLIENT CREDENTIALS ","error":" Forbidden "})",
       "invalid client credentials", true, false},
      {403, R"({"message":"not allowed","error":"forbidden"})",
       "POST /api/client/v1/jobs/lease failed: status=403 body={not allowed forbidden <nil>}",
       false, false},
      {403, R"({"message":"","error":"client_revoked_or_missing"})", "CLIENT_REVOKED_OR_MISSING",
       false, true},
  };
  for (const auto& tc : cases) {
    server_.Answer(lease, tc.status, tc.body);
    auto res = c.LeaseJob(ctx_);
    ASSERT_FALSE(res.ok()) << tc.body;
    EXPECT_EQ(res.error().message(), tc.message);
    const auto* denied = As<AuthDeniedError>(res.error());
    EXPECT_EQ(denied != nullptr, tc.auth_denied) << tc.body;
    // The original status is kept, so 401 and 403 denials can still be told apart.
    if (denied) {
      EXPECT_EQ(denied->Status, tc.status);
    }
    const auto* revoked = As<RevokedError>(res.error());
    EXPECT_EQ(revoked != nullptr, tc.revoked) << tc.body;
    if (revoked) {
      EXPECT_EQ(revoked->Status, 403);
    }
  }

  // A 2xx answer whose body does not decode.
  server_.Answer(lease, 200, "{\"job\":");
  EXPECT_FALSE(c.LeaseJob(ctx_).ok());
}

// Unlike the lease call, a heartbeat hands most refusals back as data: Err stays empty and the
// caller decides from Status and ErrorBody.
TEST_F(ClientTest, HeartbeatReturnsStatusAndErrorBody) {
  Client c(server_.URL(), "c1", "tok");
  const std::string path = "/api/client/v1/jobs/j1/heartbeat";
  struct Case {
    int status;
    std::string body;
    // Kept as the server spelled it: "Client_Revoked_Or_Missing" is recognised as revoked, yet the
    // error body still holds the mixed-case text.
    std::string error_code;  // of the decoded error body
    bool revoked;
  } cases[] = {
      {401, R"({"message":"invalid client credentials","error":"forbidden"})", "forbidden", false},
      {409, R"({"message":"lease lost","error":"LEASE_LOST"})", "LEASE_LOST", false},
      {410, R"({"message":"canceled","error":"JOB_CANCELED","canceled_at":"2026-03-07T17:04:05Z"})",
       "JOB_CANCELED", false},
      {202, R"({"ok":true})", "", false},
      {500, "not json", "", false},
      {403, R"({"error":"Client_Revoked_Or_Missing"})", "Client_Revoked_Or_Missing", true},
  };
  for (const auto& tc : cases) {
    server_.Answer(path, tc.status, tc.body);
    HeartbeatAnswer hb = c.Heartbeat(ctx_, "j1", {.AttemptID = "a"});
    EXPECT_EQ(hb.Status, tc.status) << tc.body;
    // Even the 202 row with {"ok":true} yields no Response. Its ErrorBody is present with an empty
    // code, and so is that of the "not json" row.
    EXPECT_FALSE(hb.Response.has_value()) << tc.body;
    ASSERT_TRUE(hb.ErrorBody.has_value()) << tc.body;
    EXPECT_EQ(hb.ErrorBody->Error, tc.error_code);
    EXPECT_EQ(As<RevokedError>(hb.Err) != nullptr, tc.revoked) << tc.body;
    // Together with the line above this says that, among these rows, revocation alone sets Err.
    EXPECT_EQ(static_cast<bool>(hb.Err), tc.revoked) << tc.body;
  }
  server_.Answer(path, 410, R"({"error":"JOB_CANCELED","canceled_at":"2026-03-07T17:04:05Z"})");
  EXPECT_TRUE(c.Heartbeat(ctx_, "j1", {}).ErrorBody->CanceledAt.has_value());

  // A 200 with an undecodable body is a real error, but Status still records that the server
  // answered.
  server_.Answer(path, 200, R"({"ok":"yes"})");
  HeartbeatAnswer bad = c.Heartbeat(ctx_, "j1", {});
  EXPECT_EQ(bad.Status, 200);
  EXPECT_TRUE(bad.Err);
}

// The content of a successful completion answer does not matter, but there has to be some JSON
// value in it.
TEST_F(ClientTest, CompleteNeedsAJSONValue) {
  Client c(server_.URL(), "c1", "tok");
  const std::string path = "/api/client/v1/jobs/j1/complete";
  server_.Answer(path, 200, "");
  CompleteAnswer empty = c.Complete(ctx_, "j1", {});
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Err.message(), "EOF");

  // 204 gets no exemption although it has no body by definition; it ends in the same EOF.
  server_.Answer(path, 204, "");
  EXPECT_EQ(c.Complete(ctx_, "j1", {}).Err.message(), "EOF");

  server_.Answer(path, 200, R"({"anything":[1,2]})");
  CompleteAnswer ok = c.Complete(ctx_, "j1", {});
  EXPECT_FALSE(ok.Err);

  // The server's code reaches the caller inside the message, and Status lets it recognise the
  // conflict without parsing text.
  server_.Answer(path, 409, R"({"message":"attempt closed","error":"attempt_not_open"})");
  CompleteAnswer refused = c.Complete(ctx_, "j1", {});
  EXPECT_EQ(refused.Status, 409);
  EXPECT_EQ(refused.Err.message(),
            "POST /api/client/v1/jobs/j1/complete failed: status=409 "
            "body={attempt closed attempt_not_open <nil>}");
}

// An ID must not be able to change which endpoint is called, so characters that would end or split
// the segment are percent-encoded.
TEST(JobPathTest, TheJobIDIsOnePathSegment) {
  // Answers each request alike, since just the recorded raw target matters here.
  testing::ScriptedHttpServer server([](const testing::RecordedRequest&) {
    return testing::ScriptedReply{.status = 200, .body = "{}"};
  });
  Client c(server.Url(""), "c1", "tok");
  // The length 3 is needed because a plain literal would end at the NUL. A bare ".." has its dots
  // encoded, as it would otherwise be a parent-directory segment; in "../x" encoding the slash is
  // enough, because "..%2Fx" is a single ordinary segment. The colon in "j-1:x" stays as it is.
  struct Case {
    std::string job_id;
    std::string target;
  } cases[] = {
      {"j-1:x", "/api/client/v1/jobs/j-1:x/complete"},
      {std::string("a\0b", 3), "/api/client/v1/jobs/a%00b/complete"},
      {"../x", "/api/client/v1/jobs/..%2Fx/complete"},
      {"..", "/api/client/v1/jobs/%2E%2E/complete"},
      {"a/b?c#d e", "/api/client/v1/jobs/a%2Fb%3Fc%23d%20e/complete"},
  };
  for (const auto& tc : cases) (void)c.Complete(Context::Background(), tc.job_id, {});
  auto seen = server.Requests();
  // Checked before the loop, which pairs requests with cases by index.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, cases[i].target);
}

// Answers the server cannot make undecodable: nesting too deep for the stack is refused with a
// clear error, times beyond the clock are clamped, invalid UTF-8 becomes U+FFFD.
TEST_F(ClientTest, HostileAnswersAreRefusedOrRepairedWithoutACrash) {
  // 200000 levels are far beyond the limit of 500 that the expected message names. The brackets
  // sit in a member "x", which shows that the limit covers members the client has no use for.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Client c(server_.URL(), "c1", "tok");
  server_.Answer("/api/client/v1/jobs/lease", 200, R"({"job":null,"x":)" + deep + "}");
  auto lease = c.LeaseJob(ctx_);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message(), "invalid JSON: nested deeper than 500 levels");

  const std::string hb_path = "/api/client/v1/jobs/j1/heartbeat";
  // The same limit applies on the heartbeat path, where the error arrives in Err.
  server_.Answer(hb_path, 200, R"({"ok":true,"x":)" + deep + "}");
  HeartbeatAnswer hb = c.Heartbeat(ctx_, "j1", {});
  EXPECT_EQ(hb.Err.message(), "invalid JSON: nested deeper than 500 levels");

  // The year 2300 lies beyond what SysTime can hold, so the value becomes its maximum and the
  // cancellation is still seen as present.
  server_.Answer(hb_path, 409, R"({"error":"x","canceled_at":"2300-01-01T00:00:00Z"})");
  HeartbeatAnswer canceled = c.Heartbeat(ctx_, "j1", {});
  ASSERT_TRUE(canceled.ErrorBody.has_value());
  EXPECT_EQ(canceled.ErrorBody->CanceledAt, SysTime::max());

  // The literal is split because "\xc3b" would be read as one hex escape. 0xFF is never valid in
  // UTF-8, and 0xC3 opens a two-byte sequence that "b" cannot complete.
  server_.Answer(hb_path, 409,
                 "{\"error\":\"lease_lost\",\"message\":\"a\xff\xc3"
                 "b\"}");
  HeartbeatAnswer repaired = c.Heartbeat(ctx_, "j1", {});
  ASSERT_TRUE(repaired.ErrorBody.has_value());
  EXPECT_EQ(repaired.ErrorBody->Error, "lease_lost");
  // Each bad byte becomes its own U+FFFD and the "b" after them survives.
  EXPECT_EQ(repaired.ErrorBody->Message, "a\uFFFD\uFFFDb");
}

// The "/moved" prefix makes the stub redirect the call to the scripted path, so two requests are
// recorded for one poll.
TEST_F(ClientTest, RedirectsAreFollowed) {
  server_.Answer("/api/client/v1/register/poll", 200, R"({"status":"PENDING"})");
  Client c(server_.URL() + "/moved", "", "");
  auto poll = c.RegisterPoll(ctx_, {.PairingID = "p"});
  ASSERT_TRUE(poll.ok()) << poll.error().message();
  EXPECT_EQ(poll->Status, "PENDING");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The follow-up must repeat method and body; a client that turned it into a GET would lose the
  // pairing ID.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{\"pairing_id\":\"p\"}\n");
}

TEST_F(ClientTest, CancellationAbortsAWaitingRequest) {
  Client c(server_.URL() + "/stall", "c1", "tok");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The lease call blocks, so it runs on another thread with its own copy of the context while
  // this one cancels it.
  auto pending = std::async(std::launch::async, [&c, ctx = ctx] { return c.LeaseJob(ctx); });
  // Without this wait the cancel could come before the request was sent, and the test would no
  // longer cover a request in progress.
  server_.WaitForStall();
  cancel();
  auto res = pending.get();
  ASSERT_FALSE(res.ok());
  // The cause stays recognisable although the message is wrapped with the method and URL.
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  EXPECT_EQ(res.error().message(),
            "Post \"" + server_.URL() + "/stall/api/client/v1/jobs/lease\": context canceled");
}

// Exercises the classifier directly, without HTTP. Revocation needs status 403 and the code in any
// letter case; denial needs 401 or 403 together with both the code and the message, each trimmed
// and compared without case.
TEST(RefusalTest, Classification) {
  struct Case {
    int status;
    std::string error, message;
    std::string want;  // "revoked", "denied" or ""
  } cases[] = {
      {403, "CLIENT_REVOKED_OR_MISSING", "", "revoked"},
      {403, "client_revoked_or_missing", "whatever", "revoked"},
      {403, " CLIENT_REVOKED_OR_MISSING", "", ""},  // the code is not trimmed
      {401, "CLIENT_REVOKED_OR_MISSING", "", ""},
      {404, "CLIENT_REVOKED_OR_MISSING", "", ""},
      {401, "forbidden", "invalid client credentials", "denied"},
      {403, "FORBIDDEN", "  Invalid Client Credentials\t", "denied"},
      {403, " forbidden ", "invalid client credentials", "denied"},
      {403, "forbidden", "invalid credentials", ""},
      {401, "unauthorized", "invalid client credentials", ""},
      {500, "forbidden", "invalid client credentials", ""},
      {400, "", "", ""},
  };
  for (const auto& c : cases) {
    Error err = ClassifyRefusal(c.status, {.Message = c.message, .Error = c.error});
    // Names the failing row in the output, since the rows share the same assertions.
    std::string label = std::to_string(c.status) + " " + c.error + "/" + c.message;
    if (c.want.empty()) {
      // An empty error means the refusal is an ordinary one that the caller reports in its own
      // way.
      EXPECT_FALSE(err) << label;
      continue;
    }
    ASSERT_TRUE(err) << label;
    if (c.want == "revoked") {
      const auto* r = As<RevokedError>(err);
      ASSERT_NE(r, nullptr) << label;
      EXPECT_EQ(r->Status, 403);
      // The message is the fixed upper-case text, even for the row where the server sent
      // "whatever".
      EXPECT_EQ(r->Msg, "CLIENT_REVOKED_OR_MISSING");
      EXPECT_EQ(err.message(), "CLIENT_REVOKED_OR_MISSING");
    } else {
      const auto* d = As<AuthDeniedError>(err);
      ASSERT_NE(d, nullptr) << label;
      EXPECT_EQ(d->Status, c.status);
      EXPECT_EQ(err.message(), "invalid client credentials");
    }
  }
  // An empty message is replaced by a default text, so the error never prints as blank.
  EXPECT_EQ(NewRevokedError(403, "").message(), "client revoked or missing");
}

}  // namespace
}  // namespace pellomira::api
