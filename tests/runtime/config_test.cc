/*
 * Checks how runtime settings get their defaults and how the manager refreshes them from the
 * server. The first tests use Config alone; the fixture tests script answers on a loopback stub,
 * build a ConfigManager from a local starting config, call Refresh and then compare Current with
 * what the update callback recorded. Refresh reports failure through its returned Error, which
 * tests as true when set, so ASSERT_FALSE means success.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include "runtime/config_manager.h"
#include "support/api_stub_server.h"

namespace pellomira::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeConfigTest, WithDefaults) {
  struct Case {
    std::string name;
    Config in;
    // Values follow the field order: name, poll interval, parallel downloads, bandwidth, heartbeat
    // interval, heartbeat extension, claim lifetime. Bandwidth is the one number whose default is
    // 0, so -5 becomes 0 while a poll interval of -1 becomes 60.
    Config want;
  } cases[] = {
      {"all zero", {"", 0, 0, 0, 0, 0, 0}, {"", 60, 1, 0, 20, 600, 1800}},
      {"negatives", {"", -1, -2, -5, -3, -4, -6}, {"", 60, 1, 0, 20, 600, 1800}},
      {"all set", {"box", 30, 3, 512, 10, 120, 60}, {"box", 30, 3, 512, 10, 120, 60}},
  };
  for (const auto& c : cases) {
    Config got = c.in.WithDefaults();
    EXPECT_EQ(WriteJson(got.ToJSON()), WriteJson(c.want.ToJSON())) << c.name;
  }
  // An empty client name leaves no client_name key in the JSON, and the defaults show up without a
  // call to WithDefaults.
  EXPECT_EQ(
      WriteJson(Config{}.ToJSON()),
      R"({"poll_interval_sec":60,"max_parallel_downloads":1,"bandwidth_limit_kib_per_sec":0,)"
      R"("heartbeat_interval_sec":20,"heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800})");
}

TEST(RuntimeConfigTest, HeartbeatInterval) {
  EXPECT_EQ(Config{.HeartbeatIntervalSec = 7}.HeartbeatInterval(), 7s);
  EXPECT_EQ(Config{.HeartbeatIntervalSec = 0}.HeartbeatInterval(), 20s);
  EXPECT_EQ(Config{.HeartbeatIntervalSec = -1}.HeartbeatInterval(), 20s);
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  ConfigManager Manager() {
    auto client = api::New(server_.URL(), "c1", "tok");
    return ConfigManager(client, initial_, [this](const Config& c) { updates_.push_back(c); });
  }
  static constexpr const char* kPath = "/api/client/v1/config";
  testing::ApiStubServer server_;
  // The local 45 differs from the default 60, so a test can tell a kept local value from a default
  // one.
  Config initial_ = Config{.ClientName = "local", .PollIntervalSec = 45}.WithDefaults();
  std::vector<Config> updates_;
};

TEST_F(ConfigManagerTest, ZeroAnswerGivesDefaultsAndKeepsTheName) {
  server_.Answer(
      kPath, 200,
      R"({"poll_interval_sec":0,"max_parallel_downloads":0,"bandwidth_limit_kib_per_sec":0,)"
      R"("heartbeat_interval_sec":0,"heartbeat_extend_sec":0,"dedupe_claim_ttl_sec":0})");
  ConfigManager m = Manager();
  ASSERT_FALSE(m.Refresh(Context::Background()));
  // Only the name is set because ToJSON fills in the rest: the expected poll interval is 60, not
  // the local 45.
  Config want{.ClientName = "local"};
  EXPECT_EQ(WriteJson(m.Current().ToJSON()), WriteJson(want.ToJSON()));
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(WriteJson(updates_[0].ToJSON()), WriteJson(want.ToJSON()));
}

TEST_F(ConfigManagerTest, ServerValuesReplaceTheCurrentOnes) {
  // The second answer leaves out the name and the heartbeat and sends a negative bandwidth, which
  // must end up as 0.
  server_.AnswerInTurn(kPath,
                       {{200, R"({"client_name":"server-box","bandwidth_limit_kib_per_sec":512,)"
                              R"("heartbeat_interval_sec":5})"},
                        {200, R"({"bandwidth_limit_kib_per_sec":-5})"}});
  ConfigManager m = Manager();
  ASSERT_FALSE(m.Refresh(Context::Background()));
  Config c = m.Current();
  EXPECT_EQ(c.ClientName, "server-box");
  EXPECT_EQ(c.BandwidthLimitKiBPerSec, 512);
  EXPECT_EQ(c.HeartbeatInterval(), 5s);
  EXPECT_EQ(c.PollIntervalSec, 60);  // the server's 0 means the default, not the local 45

  ASSERT_FALSE(m.Refresh(Context::Background()));
  c = m.Current();
  EXPECT_EQ(c.ClientName, "server-box");  // kept from the previous refresh
  EXPECT_EQ(c.BandwidthLimitKiBPerSec, 0);
  EXPECT_EQ(updates_.size(), 2u);
}

TEST_F(ConfigManagerTest, MissingEndpointAndFailuresChangeNothing) {
  ConfigManager m = Manager();
  ASSERT_FALSE(m.Refresh(Context::Background()));  // unscripted path: 404
  EXPECT_EQ(WriteJson(m.Current().ToJSON()), WriteJson(initial_.ToJSON()));

  server_.Answer(kPath, 500, R"({"message":"boom","error":"internal"})");
  Error err = m.Refresh(Context::Background());
  EXPECT_EQ(err.message(),
            "GET /api/client/v1/config failed: status=500 body={boom internal <nil>}");

  server_.Answer(kPath, 403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})");
  err = m.Refresh(Context::Background());
  EXPECT_NE(As<api::RevokedError>(err), nullptr);

  // A string where a number belongs must fail the whole refresh, with neither the config nor the
  // callback touched.
  server_.Answer(kPath, 200, R"({"poll_interval_sec":"soon"})");
  EXPECT_TRUE(m.Refresh(Context::Background()));

  EXPECT_EQ(WriteJson(m.Current().ToJSON()), WriteJson(initial_.ToJSON()));
  EXPECT_TRUE(updates_.empty());
}

TEST_F(ConfigManagerTest, CallbackRunsOutsideTheLock) {
  server_.Answer(kPath, 200, R"({"client_name":"n","poll_interval_sec":9})");
  auto client = api::New(server_.URL(), "c1", "tok");
  // The callback needs the manager, which doesn't exist until its constructor has taken the
  // callback, so the pointer is filled in afterwards and before Refresh.
  ConfigManager* self = nullptr;
  Config seen_inside;
  ConfigManager m(client, initial_, [&](const Config&) { seen_inside = self->Current(); });
  self = &m;
  ASSERT_FALSE(m.Refresh(Context::Background()));  // would deadlock if the lock were held
  EXPECT_EQ(seen_inside.PollIntervalSec, 9);
}

}  // namespace
}  // namespace pellomira::runtime
