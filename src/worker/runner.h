// The job worker: leases one job at a time, admits it, downloads it with heartbeats and reports
// every outcome once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "archive/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/disk_space.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "instruction/instruction.h"
#include "journal/journal.h"
#include "journal/local_hash.h"
#include "observe/observer.h"
#include "runtime/config_manager.h"
#include "transfer/http/download.h"
#include "worker/classify.h"
#include "worker/errors.h"

namespace pellomira::worker {

// The worker's waits. The defaults are the production values; tests shorten them.
struct Timings {
  std::vector<Duration> completion_waits{std::chrono::seconds(2), std::chrono::seconds(5)};
  std::vector<Duration> heartbeat_waits{std::chrono::seconds(2), std::chrono::seconds(5),
                                        std::chrono::seconds(10)};
  Duration backoff_base = std::chrono::milliseconds(500);
  Duration backoff_max = std::chrono::seconds(30);
  Duration progress_tick = std::chrono::milliseconds(250);
  Duration stop_wait = std::chrono::seconds(15);       // for the download task after cancel/pause
  Duration release_timeout = std::chrono::seconds(6);  // graceful release report
  Duration refresh_every = std::chrono::seconds(30);
  Duration prune_every = std::chrono::hours(1);  // stale receipts and finished-download record
  Duration idle_fallback = std::chrono::seconds(2);
  Duration archive_stop_wait = std::chrono::seconds(5);
  Duration archive_tick = std::chrono::seconds(5);  // queue polling and the wait after an error
  // Heartbeat interval override (0 = from the runtime configuration).
  Duration heartbeat_interval{0};
};

// The stop mode getter a service controller installs in the worker's context.
inline constexpr const char* kStopModeGetterKey = "pellomira.stop_mode_getter";
using StopModeGetter = std::function<std::string()>;

// The stop mode in the context ("pause", "shutdown", ...), trimmed; empty when none.
std::string LocalStopMode(const Context& ctx);

struct DownloadState;
class ArchiveQueueTask;

// What the application gives a worker when it builds one.
struct RunnerOptions {
  std::shared_ptr<api::Client> API;
  std::shared_ptr<transfer::HTTPClient> DLHTTP;
  std::string ClientID;
  std::string DownloadDir;
  std::string JournalDir;
  std::string ArchiveQueueDir;
  std::string IRCNick;
  // The process's one shared configuration and the lock that guards it; PersistConfig is
  // called with ConfigMu held. Without ConfigMu the runner uses a lock of its own.
  std::shared_ptr<config::Config> IRCConfig;
  std::shared_ptr<std::mutex> ConfigMu;
  std::function<Error()> PersistConfig;
  // How long an XDCC job waits for the bot's offer; 0: the transfer's default.
  Duration XDCCOfferTimeout{0};
  Duration AuthRetryDelay{0};  // 0 or less: 30 s
  Duration HeartbeatInterval{0};
  int HeartbeatExtend = 0;
  int DedupeTTLSeconds = 0;
  std::shared_ptr<runtime::ConfigManager> RuntimeConfig;
  std::shared_ptr<observe::Observer> Observer;
  Timings Timing;
  // Runs on the download task after each hashed block of a finished file (tests hold it there).
  journal::HashBlockHook VerifyBlockHook;
  // Where the worker reads the time and makes its waits; null: SystemClock().
  Clock* Time = nullptr;
  // Space left free on the download folder's file system; negative: the default reserve.
  int64_t DiskReserveBytes = -1;
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Joins download tasks that are still finishing after their job was given up.
  ~Runner();

  // What the runner was built with.
  const RunnerOptions& Options() const { return options_; }

  // Runs until `ctx` ends (returns its error), the server revokes the client
  // (kErrClientRevoked) or credentials are rejected three times in a row (kErrAuthSuspended).
  // Ordinary job failures never end it. Not reentrant: one Run per Runner at a time.
  Error Run(const Context& ctx);

  // The runtime configuration with defaults applied.
  runtime::Config CurrentRuntimeConfig() const;

  // Reports one outcome: up to three tries with journal bookkeeping. Returns none on
  // acknowledgement, kErrClientRevoked, kErrCompletionLeaseLost, the context's error when it
  // ends during a wait, or the last try's error.
  Error CompleteWithRetry(const Context& ctx, const api::LeasedJob& job, const std::string& status,
                          const std::string& error_code, const CompletionData& data);

 private:
  struct LoopState;
  struct JobRun;

  observe::Observer& Obs();
  journal::DownloadJournal Journal() const;
  // Prunes stale receipts and the record of finished downloads; failures are only logged.
  void PruneRecords(const Context& ctx);
  Error Complete(const Context& ctx, const api::LeasedJob& job, const std::string& status,
                 const std::string& error_code, const CompletionData& data);
  Error OnAuthDenied(const Context& ctx, LoopState& st, const Error& err, bool report);
  Error AdmitJob(const Context& ctx, const api::LeasedJob& job);
  Error DownloadWithHeartbeat(const Context& ctx, const api::LeasedJob& job,
                              const instruction::ParsedInstruction& parsed,
                              const std::string& output_path, const std::string& display_path,
                              const std::string& dedupe_key, const std::string& fingerprint);
  void StartDownloadTask(const Context& dl_ctx, const api::LeasedJob& job,
                         const instruction::ParsedInstruction& parsed,
                         const std::string& output_path, const std::string& fingerprint,
                         std::shared_ptr<DownloadState> st);
  void DownloadXdcc(const Context& dl_ctx, const instruction::IRCInstruction& irc,
                    const std::string& output_path, int64_t rate, const DiskBudget& budget,
                    DownloadState& st);
  void VerifyDownload(const Context& dl_ctx, const api::LeasedJob& job,
                      const instruction::ParsedInstruction& parsed, const std::string& output_path,
                      const std::string& fingerprint, DownloadState& st);
  Error ReleaseJob(const Context& ctx, const api::LeasedJob& job, const std::string& display_path,
                   const std::string& dedupe_key, const Error& download_err);
  Error FinishDownload(const Context& ctx, const api::LeasedJob& job,
                       const instruction::ParsedInstruction& parsed,
                       const std::string& display_path, const std::string& dedupe_key,
                       DownloadState& st);
  void RecordFinished(const api::LeasedJob& job, const instruction::ParsedInstruction& parsed,
                      const DownloadState& st);
  void EnqueueArchive(const api::LeasedJob& job, const std::string& source,
                      const std::string& sha256);
  // What the job's transfer may use of the download folder's file system.
  DiskBudget JobDiskBudget(const api::LeasedJob& job, const std::string& output_path) const;
  Error PruneReceiptIfSettled(const std::string& job_id,
                              const std::optional<api::ArchiveProcessing>& policy);
  // Opens the archive queue and starts its background task before the first lease (none without
  // an ArchiveQueueDir); releasing the handle stops the task, waiting at most
  // Timing.archive_stop_wait.
  class ArchiveTask;
  std::shared_ptr<ArchiveTask> StartArchiveTask(const Context& ctx);

  const RunnerOptions options_;
  Clock& clock_;
  std::shared_ptr<observe::NopObserver> nop_ = std::make_shared<observe::NopObserver>();
  std::shared_ptr<std::mutex> configMu_;
  std::mutex tasks_mu_;
  std::vector<std::pair<std::shared_ptr<DownloadState>, std::jthread>> tasks_;
  // Set by Run; read by download tasks that may outlive an earlier Run.
  std::atomic<std::shared_ptr<archive::Queue>> archiveQueue_;
  // The queue's background task; it owns its state, so destroying it waits only a bounded time.
  std::shared_ptr<ArchiveQueueTask> archive_task_;
};

}  // namespace pellomira::worker
