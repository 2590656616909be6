// A client the server no longer accepts records a pause in its configuration and stays alive,
// without leasing, until it is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include "client_fixture.h"

namespace pellomira::testing {
namespace {

class CredentialPauseTest : public EndToEndTest {
 protected:
  // Starts a client and waits until it has paired and asked for work once.
  void StartPairedClient() {
    StartClient();
    ASSERT_TRUE(WaitUntil([&] {
      Json clients = Admin("GET", "/admin/clients").body;
      return clients.is_array() && clients.size() == 1 &&
             !clients[0].value("last_lease", Json::object()).empty();
    })) << WriteJson(Admin("GET", "/admin/clients").body);
  }
};

TEST_F(CredentialPauseTest, RevokedClientRecordsRevokedAtAndStaysPaused) {
  StartJobServer();
  SetRuntimeConfig();
  StartPairedClient();
  const std::string client_id = JsonString(ConfigFile(), "client_id");
  ASSERT_EQ(Admin("POST", "/admin/clients/" + client_id + "/revoke", Json::object()).status, 200);

  ASSERT_TRUE(WaitUntil([&] { return ConfigFile().contains("auth_paused_at"); }));
  Json cfg = ConfigFile();
  EXPECT_TRUE(cfg.contains("revoked_at")) << WriteJson(cfg);
  ASSERT_TRUE(WaitUntil([&] {
    return client().LogCount(
               "client paused: credentials revoked by server; restart with --re-pair") == 1;
  }));
  EXPECT_TRUE(client().Running());
  client().Signal(SIGTERM);
  EXPECT_EQ(client().Wait(), 0);

  // A configuration that records the revocation alone is paused at the next start, which
  // leases nothing.
  Json edited = ConfigFile();
  const std::string revoked_at = JsonString(edited, "revoked_at");
  edited.erase("auth_paused_at");
  WriteConfigFile(edited);
  const std::string content = Serve("after.bin", 1000, 11);
  Enqueue({{"job_id", "job-after"}, {"url", JobServerFileURL("after.bin")}});
  StartClient();
  ASSERT_TRUE(WaitUntil([&] {
    return client().LogCount(
               "client paused due to repeated credential rejection; restart with "
               "--re-pair to resume") == 1;
  }));
  EXPECT_EQ(JsonString(ConfigFile(), "auth_paused_at"), revoked_at);
  EXPECT_TRUE(client().Running());
  EXPECT_EQ(JsonString(Job("job-after"), "state"), "queued");
  client().Signal(SIGTERM);
  EXPECT_EQ(client().Wait(), 0);

  // Re-pairing clears the pause and the client works again under a new identity.
  StartClient({"--re-pair"});
  ASSERT_TRUE(WaitForJobState("job-after", "succeeded"));
  Json repaired = ConfigFile();
  EXPECT_NE(JsonString(repaired, "client_id"), client_id);
  EXPECT_FALSE(repaired.contains("revoked_at"));
  EXPECT_FALSE(repaired.contains("auth_paused_at"));
  EXPECT_EQ(ReadFileOrEmpty(download_dir() + "/after.bin"), content);
}

// Waits out the client's two 30 s retry delays; registered as a test of its own.
TEST_F(CredentialPauseTest, AuthSuspensionAfterThreeRejections) {
  StartJobServer();
  SetRuntimeConfig();
  StartPairedClient();
  ASSERT_EQ(
      Admin("POST", "/admin/force", {{"endpoint", "lease"}, {"status", 401}, {"count", 3}}).status,
      200);

  ASSERT_TRUE(WaitUntil([&] { return ConfigFile().contains("auth_paused_at"); },
                        std::chrono::seconds(180)));
  EXPECT_FALSE(ConfigFile().contains("revoked_at"));
  ASSERT_TRUE(WaitUntil([&] {
    return client().LogCount(
               "client paused: invalid credentials repeatedly rejected; restart with --re-pair") ==
           1;
  }));
  EXPECT_EQ(client().LogCount("server rejected client authentication (1/3); retry in 30s"), 1);
  EXPECT_EQ(client().LogCount("server rejected client authentication (2/3); retry in 30s"), 1);
  EXPECT_EQ(client().LogCount("(3/3)"), 0) << "the third rejection pauses at once";
  EXPECT_TRUE(Admin("GET", "/admin/force").body.empty()) << "all three refusals were used";
  EXPECT_TRUE(client().Running());
  client().Signal(SIGTERM);
  EXPECT_EQ(client().Wait(), 0);
}

}  // namespace
}  // namespace pellomira::testing
