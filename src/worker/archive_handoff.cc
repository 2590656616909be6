// The hand-off of finished archive downloads to the archive queue, the background task that
// works the queue, and forgetting receipts once both the server and the queue are done.
#include "worker/archive_handoff.h"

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

// Held by the task object and by its thread, so the options and the done state remain available to
// a thread that was detached.
struct ArchiveQueueTask::Shared {
  ArchiveTaskOptions options;
  CancelFunc cancel;
  std::shared_future<void> done;
};

namespace {

// Receipts of archives the queue has finished go once the server has acknowledged the job.
void sweepSettledReceipts(const ArchiveTaskOptions& o) {
  // Looks at no more than 100 records per sweep. A failed read just skips it, as the next
  // processed record starts another sweep.
  auto items = o.queue->History(o.client_id, 100);
  if (!items.ok()) return;
  journal::DownloadJournal journal(o.journal_dir);
  for (const archive::Item& item : *items) {
    // A receipt is kept while its archive still has a staging directory or a pending cleanup.
    if (item.Status != archive::QueueStatus::kCompleted || item.CleanupPending ||
        !item.StagingDir.empty()) {
      continue;
    }
    (void)journal.ForgetAcknowledgedSuccess(o.client_id, item.JobID, true);
  }
}

// Runs until the context ends. A processed record leads straight to the next one; an empty queue
// waits for the next tick; an error pauses for a full tick first.
void workQueue(const Context& ctx, const ArchiveTaskOptions& o) {
  const archive::Policy fallback{"separate", false};  // only for records without a snapshot
  auto wait = [&](Duration d) { return o.clock->Sleep(ctx, d); };
  Clock::time_point next_tick = o.clock->Monotonic() + o.tick;
  while (!ctx.Done()) {
    archive::ProcessResult result = o.queue->ProcessOne(ctx, o.client_id, {.Fallback = fallback});
    if (result.err && !ctx.Done()) {
      Logf("archive post-processing failed: {} (see local archive history)", result.err);
      // A true result from wait ends the loop, here and in the idle wait below.
      if (wait(o.tick)) return;
      next_tick = o.clock->Monotonic() + o.tick;
      // A record can be processed and still carry an error; it then goes on to the sweep after the
      // pause.
      if (!result.processed) continue;  // the pause after an error stands in for the tick
    }
    if (result.processed) {
      sweepSettledReceipts(o);
      continue;  // a backlog is worked without pauses
    }
    // Ticks missed during long work are skipped, not made up. With a tick of 5 s, next_tick at 10
    // s and now at 17 s, next_tick moves to 20 s and the wait is 3 s. The tick must be positive,
    // or the loop below would not end.
    Clock::time_point now = o.clock->Monotonic();
    while (next_tick <= now) next_tick += o.tick;
    if (wait(next_tick - now)) return;
  }
}

}  // namespace

ArchiveQueueTask::ArchiveQueueTask(const Context& ctx, ArchiveTaskOptions options,
                                   std::shared_ptr<ArchiveQueueTask> previous)
    : shared_(std::make_shared<Shared>()) {
  auto [task_ctx, cancel] = WithCancel(ctx);
  std::promise<void> done;
  shared_->options = std::move(options);
  shared_->cancel = cancel;
  shared_->done = done.get_future().share();
  // Copies just the earlier task's future, so the new thread does not keep the earlier task object
  // alive.
  std::shared_future<void> before = previous ? previous->shared_->done : std::shared_future<void>();
  thread_ = std::thread(
      [shared = shared_, task_ctx = task_ctx, before, done = std::move(done)]() mutable {
        // This wait does not watch the context. When the new task is cancelled meanwhile, it still
        // waits for the earlier one, and workQueue then returns at once.
        if (before.valid()) before.wait();
        workQueue(task_ctx, shared->options);
        done.set_value();
      });
}

bool ArchiveQueueTask::Stop() {
  shared_->cancel();
  // Later calls poll without waiting. The run's guard stops the task first and the destructor
  // calls Stop again, so stop_wait is spent once.
  if (stopped_) return shared_->done.wait_for(Duration(0)) == std::future_status::ready;
  stopped_ = true;
  if (shared_->done.wait_for(shared_->options.stop_wait) == std::future_status::ready) return true;
  Logf("archive worker shutdown timeout");
  return false;
}

ArchiveQueueTask::~ArchiveQueueTask() {
  if (Stop()) {
    // The thread has set its done state and has next to nothing left to run, so the join is short.
    // One of join or detach is required, since destroying a joinable std::thread terminates the
    // program.
    thread_.join();
  } else {
    thread_.detach();
  }
}

// Stops the archive task when `Run` returns.
class Runner::ArchiveTask {
 public:
  explicit ArchiveTask(std::shared_ptr<ArchiveQueueTask> task) : task_(std::move(task)) {}
  ArchiveTask(const ArchiveTask&) = delete;
  ArchiveTask& operator=(const ArchiveTask&) = delete;
  ~ArchiveTask() { (void)task_->Stop(); }

 private:
  std::shared_ptr<ArchiveQueueTask> task_;
};

std::shared_ptr<Runner::ArchiveTask> Runner::StartArchiveTask(const Context& ctx) {
  if (options_.ArchiveQueueDir.empty()) return nullptr;
  auto queue = plannedQueue(options_.ArchiveQueueDir);
  // The hook captures the journal directory by value and opens its own journal, so it does not
  // depend on the Runner.
  queue->BeforeRemove = [dir = options_.JournalDir](
                            const std::string& client_id, const std::string& job_id,
                            const std::string& source, const std::string& sha256,
                            const std::string& destination) {
    return journal::DownloadJournal(dir).MarkPostProcessed(client_id, job_id, source, sha256,
                                                           destination);
  };
  queue->DiskReserve = options_.DiskReserveBytes;
  // Stored after the hook and the reserve are set, so a thread that loads the queue sees it fully
  // configured.
  archiveQueue_.store(queue);
  ArchiveTaskOptions options;
  options.queue = queue;
  options.client_id = options_.ClientID;
  options.journal_dir = options_.JournalDir;
  options.tick = options_.Timing.archive_tick;
  options.stop_wait = options_.Timing.archive_stop_wait;
  options.clock = &clock_;
  // The old task is handed over as `previous` before the assignment releases it, so the new thread
  // can wait for its end.
  archive_task_ = std::make_shared<ArchiveQueueTask>(ctx, std::move(options), archive_task_);
  return std::make_shared<ArchiveTask>(archive_task_);
}

void Runner::EnqueueArchive(const api::LeasedJob& job, const std::string& source,
                            const std::string& sha256) {
  const auto& policy = job.Payload.ArchiveProcessing;
  if (!usablePolicy(policy) || !archive::Supported(source)) return;
  std::shared_ptr<archive::Queue> queue = archiveQueue_.load();
  // Without a running task the record is still written, through a temporary queue on the same
  // directory.
  if (!queue && !options_.ArchiveQueueDir.empty()) queue = plannedQueue(options_.ArchiveQueueDir);
  if (!queue) {
    Logf("archive extraction not queued: archive_queue_dir_missing");
    return;
  }
  Error err = queue->Enqueue({options_.ClientID, job.JobID, source, sha256,
                              archive::Policy{policy->Layout, policy->DeleteOriginal},
                              policy->NestedDepth});
  if (err) {
    Logf("archive enqueue failed job={}: {} (download remains completed)", job.JobID, err);
    return;
  }
  Logf("archive extraction queued: {}", source);
}

DiskBudget Runner::JobDiskBudget(const api::LeasedJob& job, const std::string& output_path) const {
  // Repeats the conditions of EnqueueArchive, so extraction is budgeted for jobs that would be
  // queued. A change to one belongs in the other.
  return {.reserve_setting = options_.DiskReserveBytes,
          .will_extract = usablePolicy(job.Payload.ArchiveProcessing) &&
                          archive::Supported(output_path) && !options_.ArchiveQueueDir.empty()};
}

// A receipt is settled when no extraction is enabled, when its target is not a supported archive,
// or when the queue has finished the job. A missing or unreadable receipt does not count as
// settled.
Error Runner::PruneReceiptIfSettled(const std::string& job_id,
                                    const std::optional<api::ArchiveProcessing>& policy) {
  bool settled = !policy || !policy->Enabled;
  if (!settled) {
    auto receipt = Journal().Load(options_.ClientID, job_id);
    settled = receipt.ok() && *receipt && !archive::Supported((*receipt)->TargetPath);
  }
  std::shared_ptr<archive::Queue> queue = archiveQueue_.load();
  if (!settled && queue) {
    auto finished = queue->FinishedForJob(options_.ClientID, job_id);
    if (!finished.ok()) return finished.error();
    settled = *finished;
  }
  // Called in either case; the journal receives the settled flag along with the request.
  auto forgotten = Journal().ForgetAcknowledgedSuccess(options_.ClientID, job_id, settled);
  return forgotten.ok() ? Error{} : forgotten.error();
}

}  // namespace pellomira::worker
