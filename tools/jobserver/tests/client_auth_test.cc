// Credentials and refusals of the client API, as the client classifies them.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace pellomira::jobserver::testing {
namespace {

// Compared byte for byte, so key order and the final newline matter. The error code reads
// "forbidden" although the refusals in the table below send this body with status 401.
const char* kInvalidCredentials =
    "{\"message\":\"invalid client credentials\",\"error\":\"forbidden\"}\n";
// Shared by unknown and revoked clients, so the answer does not tell a caller which of the two
// applies.
const char* kRevoked =
    "{\"message\":\"client revoked or missing\",\"error\":\"CLIENT_REVOKED_OR_MISSING\"}\n";

class ClientAuthTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base class goes first because pairing needs a running server.
    ServerTest::SetUp();
    creds_ = Pair();
  }
  Credentials creds_;
};

// Sends every bad header to every endpoint. An id that is known and active but comes without its
// own token gets 401, as does a header that cannot be read as credentials; an id that is unknown
// or revoked gets 403. The unknown client sends a token that is valid for someone else and still
// gets 403, so the id decides first.
TEST_F(ClientAuthTest, RefusalsOnEveryAuthenticatedEndpoint) {
  // Paired normally and then revoked, so its header carries the right token and only the
  // revocation can explain the refusal.
  Credentials revoked = Pair("revoked");
  ASSERT_EQ(Post("/admin/clients/" + revoked.client_id + "/revoke", Json::object()).status, 200);

  struct Case {
    std::string name;
    std::string authorization;
    int status;
    const char* body;
  } cases[] = {
      {"no header", "", 401, kInvalidCredentials},
      {"other scheme", "Bearer " + creds_.token, 401, kInvalidCredentials},
      {"no colon", "Client " + creds_.client_id, 401, kInvalidCredentials},
      {"empty token", "Client " + creds_.client_id + ":", 401, kInvalidCredentials},
      {"wrong token", "Client " + creds_.client_id + ":x" + creds_.token, 401, kInvalidCredentials},
      {"other client's token", "Client " + creds_.client_id + ":" + revoked.token, 401,
       kInvalidCredentials},
      {"unknown client", "Client cl_unknown:" + creds_.token, 403, kRevoked},
      {"revoked client", revoked.Header(), 403, kRevoked},
  };
  // No job named j was ever queued. The expected bodies are the same for all four paths, so the
  // refusal has to come before any look at the job.
  const char* paths[] = {"/jobs/lease", "/dedupe/claim", "/jobs/j/heartbeat", "/jobs/j/complete"};
  for (const auto& c : cases) {
    for (const char* path : paths) {
      Answer answer = Post(std::string("/api/client/v1") + path, Json::object(), c.authorization);
      EXPECT_EQ(answer.status, c.status) << c.name << " " << path;
      EXPECT_EQ(answer.text, c.body) << c.name << " " << path;
    }
    // The configuration is read with GET, so it cannot join the loop of posts above.
    Answer config = Get("/api/client/v1/config", c.authorization);
    EXPECT_EQ(config.status, c.status) << c.name;
  }
}

// The header is valid here, so the refusal is about the client_id in the body. It shares the code
// "forbidden" with bad credentials, and only the message tells the two apart.
TEST_F(ClientAuthTest, BodyMustNotNameAnotherClient) {
  Answer answer = Api("/jobs/lease", Json{{"client_id", "cl_someone_else"}}, creds_);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(JsonString(answer.body, "error"), "forbidden");
  EXPECT_NE(JsonString(answer.body, "message"), "invalid client credentials");
  // Credentials are checked before the body is read.
  Answer unauthenticated = Call("POST", "/api/client/v1/jobs/lease", nullptr, "");
  EXPECT_EQ(unauthenticated.status, 401);
  // The same call with good credentials gets as far as the body, and its absence is then a 400.
  Answer malformed = Call("POST", "/api/client/v1/jobs/lease", nullptr, creds_.Header());
  EXPECT_EQ(malformed.status, 400);
}

TEST_F(ClientAuthTest, RuntimeConfigurationIsAbsentUntilSet) {
  EXPECT_EQ(Get("/api/client/v1/config", creds_.Header()).status, 404);
  Json config = {{"heartbeat_interval_sec", 1}, {"client_name", "renamed"}};
  Answer set = Call("PUT", "/admin/config", &config);
  ASSERT_EQ(set.status, 200) << set.text;
  Answer got = Get("/api/client/v1/config", creds_.Header());
  EXPECT_EQ(got.status, 200);
  // All seven fields are written even though the admin set two: the five left out appear as 0.
  EXPECT_EQ(got.text,
            "{\"client_name\":\"renamed\",\"poll_interval_sec\":0,\"max_parallel_downloads\":0,"
            "\"bandwidth_limit_kib_per_sec\":0,\"heartbeat_interval_sec\":1,"
            "\"heartbeat_extend_sec\":0,\"dedupe_claim_ttl_sec\":0}\n");
  EXPECT_EQ(Call("DELETE", "/admin/config").status, 200);
  EXPECT_EQ(Get("/api/client/v1/config", creds_.Header()).status, 404);

  // The accepted key ends in _sec. A misspelt key is refused and not ignored, and below the text
  // "5" is not converted to a number.
  Json typo = {{"heartbeat_interval", 1}};
  EXPECT_EQ(Post("/admin/config", typo).status, 400);
  Json wrong_type = {{"poll_interval_sec", "5"}};
  EXPECT_EQ(Post("/admin/config", wrong_type).status, 400);
}

// A forced answer is used up by calls to its endpoint: with a count of 2, two leases get 403 and
// the third reaches the real handler.
TEST_F(ClientAuthTest, ForcedAnswersReplaceTheNextCalls) {
  Json force = {{"endpoint", "lease"}, {"status", 403}, {"count", 2}};
  ASSERT_EQ(Post("/admin/force", force).status, 200);
  for (int i = 0; i < 2; ++i) {
    Answer forced = Api("/jobs/lease", Json::object(), creds_);
    EXPECT_EQ(forced.status, 403);
    // No body was given, so a forced 403 falls back to the invalid credentials text, which real
    // refusals send with 401.
    EXPECT_EQ(forced.text, kInvalidCredentials);
  }
  EXPECT_EQ(Api("/jobs/lease", Json::object(), creds_).status, 200);

  // An empty raw_body is not the same as none: the answer must have an empty body and no default
  // text.
  Json raw = {{"endpoint", "complete"}, {"status", 200}, {"raw_body", ""}};
  ASSERT_EQ(Post("/admin/force", raw).status, 200);
  Json custom = {{"endpoint", "heartbeat"}, {"status", 500}, {"body", {{"error", "boom"}}}};
  ASSERT_EQ(Post("/admin/force", custom).status, 200);
  // The lease entry has been used up and is gone, which leaves the two added since.
  EXPECT_EQ(Get("/admin/force").body.size(), 2u);
  // Job x does not exist, so a 200 can only come from the forced answer.
  Answer empty = Api("/jobs/x/complete", Json::object(), creds_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text, "");
  Answer boom = Api("/jobs/x/heartbeat", Json::object(), creds_);
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.text, "{\"error\":\"boom\"}\n");

  // In turn: an unknown endpoint, no status, a status below 100, a count of zero, and both kinds
  // of body at once.
  struct Bad {
    Json request;
  } bad[] = {{{{"endpoint", "nope"}, {"status", 500}}},
             {{{"endpoint", "lease"}}},
             {{{"endpoint", "lease"}, {"status", 99}}},
             {{{"endpoint", "lease"}, {"status", 500}, {"count", 0}}},
             {{{"endpoint", "lease"}, {"status", 500}, {"body", 1}, {"raw_body", "x"}}}};
  for (const auto& b : bad) EXPECT_EQ(Post("/admin/force", b.request).status, 400) << b.request;
  EXPECT_EQ(Call("DELETE", "/admin/force").status, 200);
  EXPECT_EQ(Get("/admin/force").body, Json::array());
}

TEST_F(ClientAuthTest, ReleaseAnswerIsConfigurable) {
  EXPECT_EQ(Get("/api/client-release/latest?platform=linux").status, 404);
  Json release = {{"version", "1.2.3"}, {"download_url", "/downloads/pellomira-1.2.3.zip"}};
  ASSERT_EQ(Post("/admin/release", release).status, 200);
  httplib::Client client("127.0.0.1", server_->Port());
  auto res =
      client.Get("/api/client-release/latest?arch=amd64&lang=en&platform=linux&variant=headless",
                 httplib::Headers{{"Accept", "application/json"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            "{\"version\":\"1.2.3\",\"download_url\":\"/downloads/pellomira-1.2.3.zip\"}\n");
  // Both checks are listed, oldest first, although the first one was answered with 404 before a
  // release was set.
  Json seen = Get("/admin/release").body["requests"];
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[1]["query"],
      Json({{"arch", "amd64"}, {"lang", "en"}, {"platform", "linux"}, {"variant", "headless"}}));
  EXPECT_EQ(JsonString(seen[1], "accept"), "application/json");

  // Here content_type and status shape the HTTP answer itself. The httplib client does not follow
  // redirects unless told to, so the test sees the 302.
  Json html = {
      {"version", "1.2.3"}, {"download_url", "/d"}, {"content_type", "text/html"}, {"status", 302}};
  ASSERT_EQ(Call("PUT", "/admin/release", &html).status, 200);
  auto redirected = client.Get("/api/client-release/latest");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(redirected->get_header_value("Content-Type"), "text/html");
  // A version without a download_url is not enough for a release.
  EXPECT_EQ(Post("/admin/release", Json{{"version", "1"}}).status, 400);
}

}  // namespace
}  // namespace pellomira::jobserver::testing
