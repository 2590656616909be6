// The stop signal: SIGINT and SIGTERM become one cancellation.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace pellomira::app {

// While alive, SIGINT and SIGTERM no longer end the process; the first cancels Context(), and one
// after that ends the process at once (logged, exit code 128 + the signal number), so that a stop
// that hangs can always be cut short. Destruction restores the previous handlers. One instance
// at a time.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  const pellomira::Context& Context() const { return ctx_; }
  // Runs `fn` instead of the cancellation when a signal arrives (null restores it).
  void SetOverride(std::function<void()> fn);

 private:
  pellomira::Context ctx_;
  CancelFunc cancel_;
  std::jthread watcher_;
  std::function<void()> override_;
  std::mutex mu_;
};

}  // namespace pellomira::app
