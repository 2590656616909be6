/*
 * Drives pairing from both ends over HTTP: a client starts a pairing and polls it, while the admin
 * side approves, rejects or expires it by code or id. A pairing stays pending until a decision or
 * until 600 seconds have passed, and an approved poll hands over the client's id and token. The
 * tests pass the answer from Start on to Poll, which takes the pairing id from it, and read the
 * code from the same answer. The web form and the code generator are tested at the end.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "jobserver/registry.h"
#include "server_fixture.h"

namespace pellomira::jobserver::testing {
namespace {

class PairingTest : public ServerTest {
 protected:
  Answer Start() { return Post("/api/client/v1/register/start", Json{{"client_name", "box"}}); }
  // Takes the whole answer from Start, so a test can follow several pairings without keeping ids
  // in the fixture.
  Answer Poll(const Answer& start) {
    return Post("/api/client/v1/register/poll",
                Json{{"pairing_id", JsonString(start.body, "pairing_id")}});
  }
};

TEST_F(PairingTest, ApprovedCodeHandsOutCredentialsOnce) {
  Answer start = Start();
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(JsonInt(start.body, "poll_after_seconds"), 2);
  EXPECT_EQ(JsonString(start.body, "expires_at"),
            TimeText(clock_.Now() + std::chrono::seconds(600)));
  Answer pending = Poll(start);
  EXPECT_EQ(pending.text, "{\"status\":\"PENDING\",\"poll_after_seconds\":2}\n");

  // The admin may type the code in any case, without its dash.
  std::string typed = ToLower(ReplaceAll(JsonString(start.body, "pairing_code"), "-", ""));
  Answer approve = Post("/admin/pairings/approve", Json{{"code", typed}});
  ASSERT_EQ(approve.status, 200) << approve.text;

  Answer approved = Poll(start);
  ASSERT_EQ(JsonString(approved.body, "status"), "APPROVED");
  std::string client_id = JsonString(approved.body, "client_id");
  std::string token = JsonString(approved.body, "client_token");
  // The id is already fixed at approval; the token is read from the poll.
  EXPECT_EQ(client_id, JsonString(approve.body, "client_id"));
  EXPECT_EQ(token.size(), 64u);
  Answer config = Get("/api/client/v1/config", "Client " + client_id + ":" + token);
  // Here 404 is the expected answer for a client whose credentials were accepted.
  EXPECT_EQ(config.status, 404) << "credentials must work";

  // The first approved poll uses up the pairing, so a client that loses that answer has to start
  // again.
  Answer again = Poll(start);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(JsonString(again.body, "error"), "pairing_not_found");
  // The clients list never shows a token or its digest.
  EXPECT_EQ(Get("/admin/clients").text.find(token), std::string::npos);
  // Searches the raw text, so even a field name containing "token" would fail the test.
  EXPECT_EQ(Get("/admin/clients").text.find("token"), std::string::npos);
}

TEST_F(PairingTest, AdminDecisionsReachThePoll) {
  struct Case {
    const char* decision;
    const char* status;
  } cases[] = {{"reject", "REJECTED"}, {"expire", "EXPIRED"}};
  for (const auto& c : cases) {
    Answer start = Start();
    // The decision is the last part of the path. These two routes take the pairing id, whereas
    // approval takes the code.
    Answer decided = Post(std::string("/admin/pairings/") + c.decision,
                          Json{{"pairing_id", JsonString(start.body, "pairing_id")}});
    ASSERT_EQ(decided.status, 200) << decided.text;
    Answer poll = Poll(start);
    EXPECT_EQ(JsonString(poll.body, "status"), c.status);
    EXPECT_FALSE(poll.body.contains("client_id"));
    // A decided code cannot be approved afterwards.
    Answer late =
        Post("/admin/pairings/approve", Json{{"code", JsonString(start.body, "pairing_code")}});
    EXPECT_EQ(late.status, 409) << c.decision;
    EXPECT_EQ(JsonString(late.body, "error"), "pairing_not_pending");
  }
}

TEST_F(PairingTest, CodeExpiresWithTime) {
  Answer start = Start();
  // The limit is exact: still pending at 599 seconds, expired at 600.
  clock_.Advance(std::chrono::seconds(599));
  EXPECT_EQ(JsonString(Poll(start).body, "status"), "PENDING");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(JsonString(Poll(start).body, "status"), "EXPIRED");
  // An expired code is still known, hence 409; a code that never existed gives 404.
  EXPECT_EQ(Post("/admin/pairings/approve", Json{{"code", JsonString(start.body, "pairing_code")}})
                .status,
            409);
}

TEST_F(PairingTest, UnknownPairingsAndBadBodies) {
  EXPECT_EQ(Post("/api/client/v1/register/poll", Json{{"pairing_id", "nope"}}).status, 404);
  EXPECT_EQ(Post("/admin/pairings/approve", Json{{"code", "AAAA-AAAA"}}).status, 404);
  // A missing code counts as an unknown one, not as a malformed request; only a body that is not
  // an object gets 400 below.
  EXPECT_EQ(Post("/admin/pairings/approve", Json::object()).status, 404);
  Answer bad = Post("/api/client/v1/register/start", Json::array());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JsonString(bad.body, "error"), "bad_request");
}

TEST_F(PairingTest, AutoApproveAnswersTheFirstPoll) {
  options_.store.registry.auto_approve = true;
  // The option is read by a new server, so the one from SetUp has to be replaced before pairing.
  StartServer();
  Answer approved = Poll(Start());
  EXPECT_EQ(JsonString(approved.body, "status"), "APPROVED");
  EXPECT_FALSE(JsonString(approved.body, "client_token").empty());
}

TEST_F(PairingTest, PairingPageApprovesACode) {
  Answer start = Start();
  // Uses httplib directly because the page takes form fields and returns HTML, while the fixture's
  // Post sends JSON.
  httplib::Client client("127.0.0.1", server_->Port());
  auto page = client.Get("/clients/new");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<form"), std::string::npos);
  auto posted = client.Post("/clients/new",
                            httplib::Params{{"code", JsonString(start.body, "pairing_code")}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(JsonString(Poll(start).body, "status"), "APPROVED");

  // What the page echoes is escaped.
  auto unknown = client.Post("/clients/new", httplib::Params{{"code", "<b>x</b>"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body.find("<b>x"), std::string::npos);
  // Both checks are needed: the raw tag must be absent, and the escaped text must be present, so
  // dropping the input would not pass.
  EXPECT_NE(unknown->body.find("&lt;b&gt;x"), std::string::npos);
}

TEST(PairingCodeTest, ReadableAndVaried) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = NewPairingCode().value();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code.find_first_of("01IO"), std::string::npos) << code;
    seen.insert(code);
  }
  // A single repeat among the 200 codes fails the test.
  EXPECT_EQ(seen.size(), 200u);
  // Normalizing trims, drops the dash and converts to upper case, so typed variants compare equal.
  EXPECT_EQ(NormalizePairingCode(" abcd-efgh "), "ABCDEFGH");
}

}  // namespace
}  // namespace pellomira::jobserver::testing
