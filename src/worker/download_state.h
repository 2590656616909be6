// State shared by a job's download task and the task that sends its heartbeats.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/http/progress.h"

namespace pellomira::worker {

// The task may outlive the call that started it, so the state is shared.
struct DownloadState {
  std::atomic<bool> verifying{false};
  std::shared_ptr<transfer::Progress> progress = std::make_shared<transfer::Progress>();
  std::optional<transfer::DownloadResult> result;
  Error err;
  // Ends when the task ends, on every path; the fields above are read only after that.
  Context done = Context::Background();
  CancelFunc finish;

  DownloadState() { std::tie(done, finish) = WithCancel(Context::Background()); }
  void Finish() { finish(); }
  bool Done() const { return done.Done(); }
  // Waits on `clock` until the task ends or `d` passes; true when it ended.
  bool WaitDone(Clock& clock, Duration d) const { return clock.Sleep(done, d) || Done(); }
};

}  // namespace pellomira::worker
