/*
 * Drives Service through starting, stopping, changed settings, pairing, passwords and update
 * checks, using a stub server and fake workers in place of real ones. The service shares its
 * configuration, API client and observed state with the fixture, so tests inspect these directly
 * after a call. Workers announce their start, wait for cancellation and then hold until released,
 * which lets a test act while an old worker is still ending. Because much of the work runs in the
 * background, tests wait for its effects with bounded waits.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "support/api_stub_server.h"
#include "support/temp_dir.h"
#include "worker/runner.h"

namespace pellomira::app {
namespace {

using namespace std::chrono_literals;

// Workers that run until cancelled and then hold until the test lets them end; each records
// the stop mode it read from its context.
class Workers {
 public:
  // The run captures this, so the Workers object must outlive any service using the factory.
  WorkerFactory Factory() {
    return [this](std::shared_ptr<observe::Observer>) -> WorkerRun {
      return [this](const Context& ctx) {
        {
          // The lock covers only the count. Held across ctx.Wait(), it would block WaitStarted(),
          // Release() and the other accessors while the worker runs.
          std::lock_guard lock(mu_);
          ++started_;
          cv_.notify_all();
        }
        ctx.Wait();
        std::unique_lock lock(mu_);
        // Recorded as soon as the context ends and before the hold, so the list shows cancellation
        // order even for a worker that is not yet released.
        modes_.push_back(worker::LocalStopMode(ctx));
        cv_.wait(lock, [&] { return release_; });
        return ctx.Err();
      };
    };
  }
  // The flag is never reset: after one release, later workers also end as soon as they are
  // cancelled.
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  // Counts starts over the whole test, not workers running now. After a restart, 2 therefore means
  // that a second worker began.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> Modes() {
    std::lock_guard lock(mu_);
    return modes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool release_ = false;
  std::vector<std::string> modes_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The default setup is a paired client, so Start() runs a worker directly. Tests of pairing
  // clear the credentials first.
  void SetUp() override {
    shared_->cfg = config::Defaults(dir_.Join("conf/client.json"));
    shared_->cfg.ServerBaseURL = stub_.URL();
    shared_->cfg.ClientID = "cl_1";
    shared_->cfg.ClientToken = "tok";
    shared_->cfg.DownloadDir = dir_.Join("dl");
    api_ = api::New(stub_.URL(), "cl_1", "tok");
  }
  // Release comes first because destroying the service joins its tasks, and a worker still holding
  // would never return.
  void TearDown() override {
    workers_.Release();
    service_.reset();
  }
  // Shortens the pairing poll interval to 10 ms whatever the caller passed, so approvals arrive
  // quickly.
  Service& Make(ServiceOptions opts = {}) {
    opts.pairing_poll_interval = 10ms;
    service_ = std::make_unique<Service>(shared_, buildinfo::Current(), api_, state_,
                                         localization::Localizer("en"), workers_.Factory(),
                                         std::move(opts));
    return *service_;
  }
  // Bounded to 10 s, so a worker that does not end fails the test rather than hanging it.
  Error WaitStopped() {
    return service_->WaitStopped(WithTimeout(Context::Background(), 10s).first);
  }

  testing::TempDir dir_;
  testing::ApiStubServer stub_;
  std::shared_ptr<SharedConfig> shared_ = std::make_shared<SharedConfig>();
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<observe::State> state_ =
      std::make_shared<observe::State>("http://srv", "cl_1", "pc", 50);
  // Declared before `service_` so that it is destroyed after it; the service's worker runs refer
  // to this object.
  Workers workers_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, StopThenStartWhileTheWorkerStillRuns) {
  Service& s = Make();
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(workers_.WaitStarted(1));
  EXPECT_TRUE(state_->Snapshot().Running);
  EXPECT_FALSE(s.Start());  // already running: nothing happens
  ASSERT_FALSE(s.Stop());
  // Running turns false at the stop itself, while the worker is still holding. That gap is why the
  // next Start() is refused until the worker has returned.
  EXPECT_FALSE(state_->Snapshot().Running);
  EXPECT_EQ(s.Start().message(), "client still stopping; retry start shortly");
  workers_.Release();
  ASSERT_FALSE(WaitStopped());
  EXPECT_EQ(workers_.Modes(), std::vector<std::string>{"pause"});
  ASSERT_FALSE(s.Start());
  EXPECT_TRUE(workers_.WaitStarted(2));
  ASSERT_FALSE(s.Shutdown());
  ASSERT_FALSE(WaitStopped());
  // Stop() and Shutdown() cancel with different modes, and each worker sees the mode of the call
  // that ended it.
  EXPECT_EQ(workers_.Modes(), (std::vector<std::string>{"pause", "shutdown"}));
}

// The pause wins over credentials that are present: Start() fails and no worker is created.
TEST_F(ServiceTest, PausedClientDoesNotStart) {
  shared_->cfg.AuthPausedAt = std::chrono::system_clock::now();
  Service& s = Make();
  EXPECT_EQ(s.Start().message(),
            "authentication paused: invalid client credentials; re-pair required");
  EXPECT_EQ(workers_.Started(), 0);
}

TEST_F(ServiceTest, SettingsRestartWaitsForTheOldWorkerAndAStopCancelsIt) {
  Service& s = Make();
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(workers_.WaitStarted(1));
  // Read before the change, since the test checks for a rise of exactly one and not for a fixed
  // value.
  uint64_t before = s.SettingsRestartGeneration();
  ASSERT_FALSE(s.UpdateLocalSettings(dir_.Join("new/../dl2"), {}, true, " a@b.c "));
  EXPECT_EQ(s.SettingsRestartGeneration(), before + 1);
  // The path was cleaned as text: "new/../dl2" becomes "dl2" although "new" was never created.
  EXPECT_EQ(s.DownloadDir(), dir_.Join("dl2"));
  EXPECT_EQ(ReadFile(shared_->cfg.ConfigPath).ok(), true);
  // A stop before the old worker has ended supersedes the pending restart.
  ASSERT_FALSE(s.Stop());
  workers_.Release();
  ASSERT_FALSE(WaitStopped());
  // Joining the service's tasks lets a pending restart run if it were still allowed to.
  service_.reset();
  EXPECT_EQ(workers_.Started(), 1);
  // The settings change had already cancelled the worker with "shutdown", and the later Stop()
  // does not turn that into "pause".
  EXPECT_EQ(workers_.Modes(), std::vector<std::string>{"shutdown"});
}

TEST_F(ServiceTest, SettingsRestartStartsANewWorker) {
  workers_.Release();  // workers end as soon as they are cancelled
  Service& s = Make();
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(workers_.WaitStarted(1));
  ASSERT_FALSE(s.UpdateLocalSettings(dir_.Join("dl2"), {}, false, ""));
  // The restart happens in the background once the old worker has ended, so the second start has
  // to be waited for.
  EXPECT_TRUE(workers_.WaitStarted(2));
}

// A path of only spaces is refused. With no worker running, a valid change is written to the file
// and starts nothing.
TEST_F(ServiceTest, SettingsWhileIdleOnlyPersist) {
  Service& s = Make();
  EXPECT_EQ(s.UpdateLocalSettings("  ", {}, false, "").message(), "download path missing");
  ASSERT_FALSE(s.UpdateLocalSettings(dir_.Join("x"), {}, false, ""));
  auto file = config::DecodeConfigFile(ReadFile(shared_->cfg.ConfigPath).value());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->DownloadDir, dir_.Join("x"));
  EXPECT_EQ(workers_.Started(), 0);
}

TEST_F(ServiceTest, RePairClearsCredentialsAndStartsPairing) {
  stub_.Answer(
      "/api/client/v1/register/start", 200,
      R"({"pairing_id":"p1","pairing_code":"ABCD-1234","expires_at":"2030-01-01T00:00:00Z","poll_after_seconds":1})");
  // The server never decides, so the pairing stays open and its code remains visible to the loop
  // below.
  stub_.Answer("/api/client/v1/register/poll", 200, R"({"status":"PENDING"})");
  // Released beforehand, so that the running worker can end when pairing begins again.
  workers_.Release();
  Service& s = Make();
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(workers_.WaitStarted(1));
  ASSERT_FALSE(s.StartRePair());
  // The credentials must be gone from all three places: the shared configuration, the API client
  // and the saved file. One left behind could bring back the old identity.
  EXPECT_EQ(shared_->cfg.ClientID, "");
  EXPECT_EQ(api_->ClientID(), "");
  auto file = config::DecodeConfigFile(ReadFile(shared_->cfg.ConfigPath).value());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->ClientID, "");
  bool shown = false;
  // Pairing runs in the background, so its code is looked for every 20 ms, up to 200 times, which
  // is about 4 s.
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = state_->Snapshot().PairingCode == "ABCD-1234";
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(state_->Snapshot().Paired);
}

// Without credentials Start() begins pairing instead of a worker. The first poll reports EXPIRED,
// which makes the service ask for a new code; the second reports APPROVED and leads to the worker.
TEST_F(ServiceTest, WebPairingApprovalStartsTheWorker) {
  shared_->cfg.ClientID.clear();
  shared_->cfg.ClientToken.clear();
  stub_.Answer("/api/client/v1/register/start", 200,
               R"({"pairing_id":"p1","pairing_code":"C1","expires_at":"2030-01-01T00:00:00Z"})");
  stub_.AnswerInTurn("/api/client/v1/register/poll",
                     {{200, R"({"status":"EXPIRED"})"},
                      {200, R"({"status":"APPROVED","client_id":"cl_9","client_token":"t9"})"}});
  Service& s = Make();
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(workers_.WaitStarted(1));
  // Checked right after the worker started, so the new credentials must already be in place by
  // then.
  EXPECT_EQ(api_->ClientID(), "cl_9");
  EXPECT_EQ(state_->Snapshot().ClientID, "cl_9");
  int starts = 0;
  for (const auto& r : stub_.Requests()) starts += r.path == "/api/client/v1/register/start";
  EXPECT_EQ(starts, 2);  // the expired code was replaced
  ASSERT_FALSE(s.Shutdown());
  workers_.Release();
  ASSERT_FALSE(WaitStopped());
}

// Setting works only while no password file is configured, and changing only once one is. The
// length limit counts bytes, so the 5 bytes of "short" are refused.
TEST_F(ServiceTest, WebUIPassword) {
  Service& s = Make();
  EXPECT_EQ(s.ChangeWebUIPassword("correct horse battery").message(),
            "WebUI password is not configured");
  EXPECT_EQ(s.SetWebUIPassword("short").message(), "WebUI password must be 12 to 256 bytes");
  ASSERT_FALSE(s.SetWebUIPassword("correct horse battery"));
  std::string file = dir_.Join("conf/webui.password");
  EXPECT_EQ(shared_->cfg.WebUIPasswordFile, file);
  EXPECT_EQ(ReadFile(file).value(), "correct horse battery");
  EXPECT_EQ(s.SetWebUIPassword("another good one").message(), "WebUI password already configured");
  ASSERT_FALSE(s.ChangeWebUIPassword("another good one"));
  EXPECT_EQ(ReadFile(file).value(), "another good one");
  // A directory is not a regular file, so the change is refused before anything is written.
  shared_->cfg.WebUIPasswordFile = dir_.Path();
  EXPECT_EQ(s.ChangeWebUIPassword("another good one").message(),
            "WebUI password file must be regular and private");
  // The configuration now names no file, but the one created earlier still exists. Setting must
  // then fail at creation instead of overwriting it.
  shared_->cfg.WebUIPasswordFile.clear();
  auto exists = s.SetWebUIPassword("correct horse battery");
  EXPECT_TRUE(StartsWith(exists.message(), "create WebUI password file: ")) << exists.message();
  EXPECT_EQ(s.UpdateArchiveOptions({}).message(), "archive_settings_managed_by_server");
}

TEST_F(ServiceTest, TestConnection) {
  Service& s = Make();
  // A server without the runtime-configuration endpoint (404) counts as connected.
  ASSERT_FALSE(s.TestConnection(Context::Background()));
  EXPECT_TRUE(state_->Snapshot().Connected);
  // Empties only the API client; the shared configuration keeps its credentials, so the result
  // shows which of the two the check relies on.
  api_->SetCredentials("", "");
  EXPECT_EQ(s.TestConnection(Context::Background()).message(), "client not paired yet");
  EXPECT_FALSE(state_->Snapshot().Connected);
}

// Checks 1 and 3 report 9.0.0 with a failed check 2 between them, and checks 4 and 5 report 9.1.0.
// Only checks 1 and 4 bring something new, hence two lines.
TEST_F(ServiceTest, UpdateAvailabilityIsLoggedOncePerVersion) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Keeps only the lines about updates, so that other log output cannot disturb the count.
  SetLogSinks({[&](std::string_view r) {
    std::lock_guard lock(mu);
    if (r.find("client update available") != std::string_view::npos) lines.emplace_back(r);
  }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  int checks = 0;
  ServiceOptions opts;
  opts.update_interval = std::chrono::milliseconds(1);
  // The transport takes its own copy of `cancel` through an initializer, and refers to the test's
  // other locals.
  opts.update_transport = [&, cancel = cancel](const Context&,
                                               const net::Request&) -> Result<net::Response> {
    ++checks;
    net::Response r;
    r.status = checks == 2 ? 500 : 200;  // a failed check keeps the previous status
    r.headers = {{"Content-Type", "application/json"}};
    r.body = checks < 4 ? R"({"version":"9.0.0","download_url":"/downloads/c.zip"})"
                        : R"({"version":"9.1.0","download_url":"/downloads/c.zip"})";
    // Ends the checker's loop from inside its fifth check; RunUpdateChecker() runs on the test's
    // own thread and returns only after that.
    if (checks == 5) cancel();
    return r;
  };
  // The published download path is relative, and the logged address shows it joined to this base.
  shared_->cfg.ServerBaseURL = "https://updates.example";
  buildinfo::Info info = buildinfo::Current();
  info.Version = "1.0.0";
  // Built without Make() because the installed version must be a fixed 1.0.0, older than both
  // published ones.
  service_ = std::make_unique<Service>(shared_, info, api_, state_, localization::Localizer("en"),
                                       workers_.Factory(), opts);
  service_->RunUpdateChecker(ctx);
  // The sink refers to `mu` and `lines`, so it must be removed before they go out of scope.
  SetLogSinks({});
  EXPECT_EQ(checks, 5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(
                "installed=1.0.0 published=9.0.0 download=https://updates.example/downloads/c.zip"),
            std::string::npos);
  EXPECT_NE(lines[1].find("published=9.1.0"), std::string::npos);
  EXPECT_EQ(service_->UpdateStatus().Latest, "9.1.0");
}

}  // namespace
}  // namespace pellomira::app
