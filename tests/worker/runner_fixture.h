// A worker built as the application builds it, with its production waits, against the reference
// job server running in this process. Both run on one clock that only the test moves.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "jobserver/server.h"
#include "net/http.h"
#include "observe/observer.h"
#include "runtime/config_manager.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/random_content.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "worker/runner.h"

namespace pellomira::worker::testing {

using namespace std::chrono_literals;
using pellomira::testing::Exists;
using pellomira::testing::FileSize;
using pellomira::testing::RandomContent;
using pellomira::testing::ReadFileOrEmpty;
using pellomira::testing::TempDir;
using pellomira::testing::WaitUntil;

// Records the observer events as short texts.
class RecordingObserver : public observe::Observer {
 public:
  void DownloadFinished(const std::string& target, const std::string& status) override {
    Add("finished " + target + " " + status);
  }
  void DownloadProgress(const std::string&, int64_t, int64_t, double, Duration) override {}
  void DownloadStarted(const std::string& target) override { Add("started " + target); }
  void DownloadStage(const std::string& target, std::string_view stage, int position) override {
    Add(fmt::format("stage {} {} {}", target, stage, position));
  }
  void Error(const pellomira::Error& err) override { Add("error " + err.message()); }
  void JobCleared() override { Add("cleared"); }
  void JobLeased(const std::string& job_id, const std::string& type) override {
    Add("leased " + job_id + " " + type);
  }
  void Poll(bool ok, SysTime, const pellomira::Error&) override {
    Add(ok ? "poll ok" : "poll failed");
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"files", "downloads", "journal"}) {
      std::filesystem::create_directories(root_.Join(dir));
    }
    jobserver::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.files_dir = root_.Join("files");
    options.store.board.lease_seconds = 60;
    options.store.board.retry_after_seconds = 1;
    options.clock = &clock_;
    server_ = std::make_unique<jobserver::JobServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    Pair();
    SetRuntimeConfig(Json::object());
  }

  void TearDown() override {
    if (run_.valid()) (void)StopRun();
    server_.reset();
    if (HasFailure()) std::fprintf(stderr, "--- log ---\n%s", Log().c_str());
  }

  void Pair() {
    server_->StateStore().Update([&](jobserver::State& s, SysTime now) {
      jobserver::Reply start = s.registry.Start(Json{{"client_name", "worker test"}}, now);
      Json id = {{"pairing_id", start.body["pairing_id"]}};
      s.registry.Decide(id, "approve");
      jobserver::Reply poll = s.registry.Poll(id, now);
      client_id_ = JsonString(poll.body, "client_id");
      token_ = JsonString(poll.body, "client_token");
      return 0;
    });
  }

  static constexpr std::chrono::seconds kHeartbeatInterval{1};

  // The server's runtime configuration: poll every second, a heartbeat every kHeartbeatInterval
  // and a 60 s lease extension, overridden by `values`.
  void SetRuntimeConfig(const Json& values) {
    Json config = {{"poll_interval_sec", 1},
                   {"heartbeat_interval_sec", kHeartbeatInterval.count()},
                   {"heartbeat_extend_sec", 60}};
    for (const auto& [key, value] : values.items()) config[key] = value;
    ASSERT_EQ(Admin("PUT", "/admin/config", config).status, 200);
  }

  struct AdminAnswer {
    int status = 0;
    Json body;
  };
  AdminAnswer Admin(const std::string& method, const std::string& path,
                    const Json& body = nullptr) {
    net::Request req{.method = method, .url = server_->BaseURL() + path, .timeout = 30s};
    if (!body.is_null()) {
      req.body = WriteJson(body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = net::Do(Context::Background(), req);
    if (!res.ok()) return {};
    auto parsed = ParseJson(res->body);
    return {static_cast<int>(res->status), parsed.ok() ? *parsed : Json()};
  }
  void Force(const Json& request) { ASSERT_EQ(Admin("POST", "/admin/force", request).status, 200); }

  std::string Enqueue(const Json& description) {
    AdminAnswer answer = Admin("POST", "/admin/jobs", description);
    EXPECT_EQ(answer.status, 201) << WriteJson(answer.body);
    return JsonString(answer.body, "job_id");
  }
  Json Job(const std::string& job_id) {
    return server_->StateStore().Update(
        [&](jobserver::State& s, SysTime) { return s.board.JobJson(job_id).body; });
  }
  std::string JobState(const std::string& job_id) { return JsonString(Job(job_id), "state"); }
  bool WaitForJobState(const std::string& job_id, const std::string& state) {
    return WaitUntil([&] { return JobState(job_id) == state; });
  }
  // Moves the clock to the end of the earliest wait each time one is parked, until `done` holds.
  // Time may move a step beyond the moment `done` came true. A wait for the download task (after
  // a cancel or pause answer) would time out at once: there the test moves time itself.
  bool AdvanceUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      if (done()) return true;
      clock_.AdvanceToNextWake();
      return false;
    });
  }
  // Lets one heartbeat interval pass once the job's heartbeat loop is parked in its wait.
  void Beat() {
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(kHeartbeatInterval);
  }
  // Lets every open lease run out.
  void ExpireLeases() {
    clock_.Advance(1h);
    Job("");  // the store ends expired leases on every access
  }

  std::string Serve(const std::string& name, const std::string& content) {
    root_.WriteFile("files/" + name, content);
    return server_->BaseURL() + "/files/" + name;
  }
  std::string Download(const std::string& name) const { return root_.Join("downloads/" + name); }

  RunnerOptions MakeOptions() {
    auto client = api::New(server_->BaseURL(), client_id_, token_);
    client->Timeout = 60s;
    RunnerOptions r;
    r.API = client;
    r.DLHTTP = std::make_shared<transfer::HTTPClient>();
    r.ClientID = client_id_;
    r.DownloadDir = root_.Join("downloads");
    r.JournalDir = root_.Join("journal");
    r.RuntimeConfig =
        std::make_shared<runtime::ConfigManager>(client, runtime::Config{}.WithDefaults());
    r.Observer = observer_;
    r.Time = &clock_;
    return r;
  }

  // Runs a new worker on its own thread until StopRun() or its own end.
  void StartRun(std::function<void(RunnerOptions&)> adjust = nullptr,
                Context parent = Context::Background()) {
    RunnerOptions options = MakeOptions();
    if (adjust) adjust(options);
    runner_ = std::make_unique<Runner>(std::move(options));
    std::tie(run_ctx_, cancel_) = WithCancel(parent);
    run_ = std::async(std::launch::async, [this] { return runner_->Run(run_ctx_); });
  }
  bool RunEnded(Duration limit = 60s) { return run_.wait_for(limit) == std::future_status::ready; }
  Error StopRun() {
    cancel_();
    Error err = run_.get();
    runner_.reset();
    return err;
  }

  std::string Log() { return log_.Text(); }
  int LogCount(const std::string& text) const { return log_.Count(text); }

  std::string ReceiptPath(const std::string& job_id) const {
    std::string key = client_id_;
    key.push_back('\0');
    key += job_id;
    return root_.Join("journal/" + Sha256Hex(key) + ".json");
  }
  Json Receipt(const std::string& job_id) const {
    auto parsed = ParseJson(ReadFileOrEmpty(ReceiptPath(job_id)));
    return parsed.ok() ? *parsed : Json();
  }

  pellomira::testing::LogCapture log_;  // first in, last out: the worker's threads log to it
  TempDir root_;
  // The clock of the job server and the worker: leases run out and the worker's waits end only
  // when the test moves it.
  pellomira::testing::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<jobserver::JobServer> server_;
  std::string client_id_;
  std::string token_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::unique_ptr<Runner> runner_;
  Context run_ctx_ = Context::Background();
  CancelFunc cancel_;
  std::future<Error> run_;
};

}  // namespace pellomira::worker::testing
