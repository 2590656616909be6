// The background task that works the archive queue for the worker.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "archive/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::worker {

struct ArchiveTaskOptions {
  std::shared_ptr<archive::Queue> queue;
  std::string client_id;
  std::string journal_dir;                  // receipts of finished archives are forgotten there
  Duration tick = std::chrono::seconds(5);  // idle polling, and the pause after an error
  Duration stop_wait = std::chrono::seconds(5);  // how long stopping waits for the task
  Clock* clock = &SystemClock();                 // ticks are measured and waited on this clock
};

// Works the queue one record at a time until its context ends. The task owns everything it
// uses, so an owner that gives up waiting for it stays safe.
class ArchiveQueueTask {
 public:
  // Starts the task under `ctx`. It begins once `previous` (an earlier run's task) has ended,
  // so two tasks never work the same queue.
  ArchiveQueueTask(const Context& ctx, ArchiveTaskOptions options,
                   std::shared_ptr<ArchiveQueueTask> previous = nullptr);
  ArchiveQueueTask(const ArchiveQueueTask&) = delete;
  ArchiveQueueTask& operator=(const ArchiveQueueTask&) = delete;
  // Stop(), then leaves a task that is still busy to end on its own.
  ~ArchiveQueueTask();

  // Cancels the task and, the first time, waits at most `stop_wait` for it, logging "archive
  // worker shutdown timeout" when it is still busy. Returns whether it has ended.
  bool Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace pellomira::worker
