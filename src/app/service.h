// The service controller: starts, pauses, shuts down and re-pairs the worker in web-UI mode,
// and offers the web interface its settings, history and password operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "app/bootstrap.h"
#include "archive/queue.h"
#include "base/context.h"
#include "base/error.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "journal/history.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "update/checker.h"
#include "webui/service.h"

namespace pellomira::app {

inline constexpr const char* kStopModePause = "pause";
inline constexpr const char* kStopModeShutdown = "shutdown";

// The stop mode of one run, set before the run's context is cancelled. Thread-safe.
class RunStopSignal {
 public:
  void Set(std::string mode);
  std::string Mode() const;

 private:
  mutable std::shared_mutex mu_;
  std::string mode_;
};

// Archive handling is set per job by the server; the local options only validate.
struct ArchiveOptions {
  bool Enabled = false;
  std::string Layout;
  bool DeleteOriginal = false;
  int NestedDepth = 0;
  // "invalid archive layout" unless "separate" or "same"; "invalid archive nested depth"
  // unless 0..3.
  Error Validate() const;
};

// One worker run: blocks until the worker ends and returns its error.
using WorkerRun = std::function<Error(const Context&)>;
// Builds one worker per start; called under the service lock.
using WorkerFactory = std::function<WorkerRun(std::shared_ptr<observe::Observer>)>;
// Adapts the Runner factory of the bootstrap.
WorkerFactory WorkersFrom(RunnerFactory factory);

// Hooks for tests; the defaults are the production values.
struct ServiceOptions {
  Duration repair_wait = std::chrono::seconds(8);  // for the old worker before re-pairing
  Duration update_interval = std::chrono::hours(6);
  std::optional<Duration> pairing_poll_interval;  // overrides the server's interval
  update::Transport update_transport;             // null: the real HTTP client
};

// Thread-safe. Lock order: the service lock (which also guards the shared configuration) is
// taken before the state's lock and a run's stop-signal lock. Destruction cancels every run and
// joins every task the service started.
class Service final : public webui::Service,
                      public webui::UpdateStatusProvider,
                      public webui::DownloadHistoryProvider,
                      public webui::FinishedDownloadsProvider,
                      public webui::ArchiveHistoryProvider,
                      public webui::PasswordSetter {
 public:
  Service(std::shared_ptr<SharedConfig> cfg, buildinfo::Info info, std::shared_ptr<api::Client> api,
          std::shared_ptr<observe::State> state, localization::Localizer localizer,
          WorkerFactory factory, ServiceOptions opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the worker, or the web pairing flow without credentials; succeeds at once when one
  // runs. Errors: "authentication paused: invalid client credentials; re-pair required",
  // "client still stopping; retry start shortly" (the previous run has not ended yet), a
  // persistence error of the default nick.
  Error Start() override;
  // Same as Pause.
  Error Stop() override;
  // Records the stop mode ("pause"/"shutdown") in the run, then cancels it. Never fails; the
  // run ends on its own (WaitStopped).
  Error Pause();
  Error Shutdown();
  // Waits for the current run to end; the context's error when it ends first.
  Error WaitStopped(const Context& ctx);
  // Shuts down, clears the credentials and pause markers, and starts pairing once the old run
  // has ended (at most 8 s later). The ClearCredentials error.
  Error StartRePair() override;
  // Fetches the runtime configuration within 10 s: "api client missing", "client not paired
  // yet", or the fetch error (each also recorded in the state).
  Error TestConnection(const Context& ctx) override;

  std::string DownloadDir() override;
  config::IRCConfig IRCConfig() override;
  // Persists a new download directory and IRC settings, then restarts an active run once it
  // has ended (unless a newer stop or settings change came first). "download path missing",
  // "config missing", "persist local settings: ...".
  Error UpdateLocalSettings(std::string dir, config::IRCConfig irc, bool auto_register,
                            std::string email) override;
  // "download path missing", "config missing", persistence errors, or Start's error when a run
  // was active.
  Error UpdateDownloadDir(std::string dir);
  Error EnsureIRCDefaults();
  // Always "archive_settings_managed_by_server".
  Error UpdateArchiveOptions(const ArchiveOptions& opts);

  update::Status UpdateStatus() override;
  // Checks for a newer release now and every update_interval until `ctx` ends; logs the
  // availability of a version once.
  void RunUpdateChecker(const Context& ctx);

  // "service not initialized" without configuration; journal and queue errors otherwise.
  Result<std::vector<journal::DownloadHistoryItem>> DownloadHistory(const Context& ctx,
                                                                    int limit) override;
  Error HideDownloadHistory(const Context& ctx, const std::string& job_id, bool all) override;
  journal::FinishedPage FinishedDownloads(size_t offset, size_t limit) override;
  Result<std::vector<archive::Item>> ArchiveHistory(const Context& ctx, int limit) override;
  Error RetryArchive(const Context& ctx, const std::string& job_id) override;

  // Writes webui.password beside the configuration (0600, synced with its directory, never over
  // an existing file: "create WebUI password file: link P: file exists") and records it.
  Error SetWebUIPassword(const std::string& password) override;
  // Replaces the configured password file atomically.
  Error ChangeWebUIPassword(const std::string& password) override;

  observe::Snapshot Snapshot();
  const buildinfo::Info& BuildInfo() const { return info_; }
  const localization::Localizer& Localizer() const { return localizer_; }
  std::string ConfigPath();
  std::shared_ptr<observe::State> State() const { return state_; }

  // Incremented by every stop, pause and settings restart.
  uint64_t SettingsRestartGeneration();

 private:
  struct Run;
  Error StartLocked();
  void StopLocked(const char* mode);
  void Launch(std::function<void()> fn);
  void RunWorker(const WorkerRun& worker, const std::shared_ptr<Run>& run);
  void PairAndMaybeRun(const std::shared_ptr<Run>& run);
  // The client id and the folder below the configuration (journal, archive queue), read
  // together under the configuration lock.
  struct ClientStore {
    std::string id;
    std::string dir;
  };
  ClientStore CurrentClientStore();

  std::shared_ptr<SharedConfig> shared_;
  buildinfo::Info info_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<observe::State> state_;
  localization::Localizer localizer_;
  WorkerFactory factory_;
  ServiceOptions opts_;

  // Guarded by shared_->mu (the service lock).
  std::shared_ptr<Run> run_;  // the run being started, running or stopped; null before
  bool running_ = false;
  bool pairing_ = false;
  uint64_t generation_ = 0;
  update::Status update_status_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  pellomira::Context life_;
  CancelFunc end_life_;
};

}  // namespace pellomira::app
