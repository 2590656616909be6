/*
 * Turns SIGINT and SIGTERM into work on an ordinary thread. The handler only writes the signal
 * number into a pipe; the watcher thread reads it there and runs the override, cancels the context
 * or exits the process. The pipe is global because a signal handler receives no object pointer.
 */
#include "app/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace pellomira::app {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_old_int, g_old_term;

// Only async-signal-safe work here: one byte into the pipe.
void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

StopSignal::StopSignal() : ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  watcher_ = std::jthread([this] {
    unsigned char b = 0;
    while (::read(g_pipe[0], &b, 1) == 1) {
      if (b == 0) return;  // shutdown of the watcher
      std::function<void()> fn;
      {
        // Copied under the lock and called after it is released, so the override may itself call
        // SetOverride without a deadlock.
        std::lock_guard lock(mu_);
        fn = override_;
      }
      if (fn) {
        fn();
      } else if (!ctx_.Done()) {
        cancel_();
      } else {
        // The user asks again while the stop is under way: no more waiting for anything.
        Logf("stop signal received again during shutdown; exiting at once");
        // SIGINT (2) gives 130 and SIGTERM (15) gives 143; no destructors or atexit handlers run.
        std::_Exit(128 + b);
      }
    }
  });
}

StopSignal::~StopSignal() {
  // The old handlers return first, so later signals no longer reach the pipe; the zero byte then
  // ends the watcher before the join.
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  if (g_pipe[1] >= 0) {
    unsigned char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &zero, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void StopSignal::SetOverride(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  override_ = std::move(fn);
}

}  // namespace pellomira::app
