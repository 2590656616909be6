// State shared by a job's download task and the task that sends its heartbeats.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "transfer/http/progress.h"

namespace pellomira::worker {

// The task may outlive the call that started it, so the state is shared.
struct DownloadState {
  std::atomic<bool> verifying{false};
  std::shared_ptr<transfer::Progress> progress = std::make_shared<transfer::Progress>();
  std::optional<transfer::Result> result;
  Error err;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Waits until the task ends or `d` passes; true when it ended.
  bool WaitDone(Duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return done; });
  }
};

}  // namespace pellomira::worker
