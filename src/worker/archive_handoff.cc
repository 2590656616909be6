// The hand-off of finished archive downloads to the archive queue, the background task that
// works the queue, and forgetting receipts once both the server and the queue are done.
#include <future>

#include "archive/names.h"
#include "base/log.h"
#include "worker/runner.h"

namespace pellomira::worker {
namespace {

bool usablePolicy(const std::optional<api::ArchiveProcessing>& policy) {
  return policy && policy->Enabled && policy->Validate();
}

std::shared_ptr<archive::Queue> plannedQueue(const std::string& dir) {
  auto queue = std::make_shared<archive::Queue>(dir);
  queue->OnlyPlanned = true;
  return queue;
}

}  // namespace

// Stops the archive task when `Run` returns: cancels it and waits a bounded time.
class Runner::ArchiveTask {
 public:
  ArchiveTask(CancelFunc cancel, std::future<void> done, Duration wait)
      : cancel_(std::move(cancel)), done_(std::move(done)), wait_(wait) {}
  ArchiveTask(const ArchiveTask&) = delete;
  ArchiveTask& operator=(const ArchiveTask&) = delete;
  ~ArchiveTask() {
    cancel_();
    if (done_.wait_for(wait_) != std::future_status::ready) {
      Logf("archive worker shutdown timeout");
    }
  }

 private:
  CancelFunc cancel_;
  std::future<void> done_;
  Duration wait_;
};

std::shared_ptr<Runner::ArchiveTask> Runner::startArchiveTask(const Context& ctx) {
  if (options_.ArchiveQueueDir.empty()) return nullptr;
  // A task left over from an earlier Run was cancelled then; let it finish first.
  if (archive_thread_.joinable()) archive_thread_.join();
  auto queue = plannedQueue(options_.ArchiveQueueDir);
  queue->BeforeRemove = [dir = options_.JournalDir](
                            const std::string& client_id, const std::string& job_id,
                            const std::string& source, const std::string& sha256,
                            const std::string& destination) {
    return journal::DownloadJournal(dir).MarkPostProcessed(client_id, job_id, source, sha256,
                                                           destination);
  };
  archiveQueue_.store(queue);
  auto [task_ctx, cancel] = WithCancel(ctx);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  archive_thread_ = std::jthread([this, task_ctx = task_ctx, done = std::move(done)]() mutable {
    runArchiveQueue(task_ctx);
    done.set_value();
  });
  return std::make_shared<ArchiveTask>(cancel, std::move(finished),
                                       options_.Timing.archive_stop_wait);
}

void Runner::runArchiveQueue(const Context& ctx) {
  const archive::Policy fallback{"separate", false};  // only for records without a snapshot
  std::shared_ptr<archive::Queue> queue = archiveQueue_.load();
  Clock::time_point next_tick = clock_.Monotonic() + options_.Timing.archive_tick;
  while (!ctx.Done()) {
    archive::ProcessResult result =
        queue->ProcessOnePolicy(ctx, options_.ClientID, archive::Limits{}, 0, fallback);
    if (result.err && !ctx.Done()) {
      Logf("archive post-processing failed: {} (see local archive history)", result.err);
      if (clock_.Sleep(ctx, options_.Timing.archive_tick)) return;
    }
    if (result.processed) {
      sweepSettledReceipts(*queue);
      continue;  // a backlog is worked without pauses
    }
    Clock::time_point now = clock_.Monotonic();
    while (next_tick <= now) next_tick += options_.Timing.archive_tick;
    if (clock_.Sleep(ctx, next_tick - now)) return;
  }
}

// Receipts of archives the queue has finished go once the server has acknowledged the job.
void Runner::sweepSettledReceipts(archive::Queue& queue) {
  auto items = queue.History(options_.ClientID, 100);
  if (!items.ok()) return;
  for (const archive::Item& item : *items) {
    if (item.Status != archive::kCompleted || item.CleanupPending || !item.StagingDir.empty()) {
      continue;
    }
    (void)journal().ForgetAcknowledgedSuccess(options_.ClientID, item.JobID, true);
  }
}

void Runner::enqueueArchive(const api::LeasedJob& job, const std::string& source,
                            const std::string& sha256) {
  const auto& policy = job.Payload.ArchiveProcessing;
  if (!usablePolicy(policy) || !archive::Supported(source)) return;
  std::shared_ptr<archive::Queue> queue = archiveQueue_.load();
  if (!queue && !options_.ArchiveQueueDir.empty()) queue = plannedQueue(options_.ArchiveQueueDir);
  if (!queue) {
    Logf("archive extraction not queued: archive_queue_dir_missing");
    return;
  }
  Error err = queue->EnqueuePlanned(options_.ClientID, job.JobID, source, sha256,
                                    {policy->Layout, policy->DeleteOriginal}, policy->NestedDepth);
  if (err) {
    Logf("archive enqueue failed job={}: {} (download remains completed)", job.JobID, err);
    return;
  }
  Logf("archive extraction queued: {}", source);
}

Error Runner::pruneReceiptIfSettled(const std::string& job_id,
                                    const std::optional<api::ArchiveProcessing>& policy) {
  bool settled = !policy || !policy->Enabled;
  if (!settled) {
    auto receipt = journal().Load(options_.ClientID, job_id);
    settled = receipt.ok() && *receipt && !archive::Supported((*receipt)->TargetPath);
  }
  std::shared_ptr<archive::Queue> queue = archiveQueue_.load();
  if (!settled && queue) {
    auto finished = queue->FinishedForJob(options_.ClientID, job_id);
    if (!finished.ok()) return finished.error();
    settled = *finished;
  }
  auto forgotten = journal().ForgetAcknowledgedSuccess(options_.ClientID, job_id, settled);
  return forgotten.ok() ? Error{} : forgotten.error();
}

}  // namespace pellomira::worker
