// Child processes without a shell: an argument vector, an empty standard input, output collected
// by bounded sinks or read through a pipe, and a kill when the context ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellomira {

// Finds an executable as a shell's search would: a name with a slash is checked as given;
// otherwise the directories of PATH are tried in order (an empty entry is the current
// directory). Fails with `exec: "NAME": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

// Receives a child's output in chunks. Returning an error refuses the chunk: the runner stops
// reading that stream (the child then sees a closed pipe) and reports the error.
using OutputSink = std::function<Error(std::string_view chunk)>;

// How a child ended, carried by the error of a failed Wait (As<ExitStatus>).
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the child
  int signal = 0;  // the ending signal, or 0
};

// One running child whose standard output is a pipe read with Read(). Not thread-safe, except
// that the context's end may kill the child from any thread at any time.
class Process {
 public:
  // Starts argv (argv[0] looked up with LookPath) with standard input from /dev/null and
  // standard error delivered to `stderr_sink` on a collector thread (null: discarded). Fails
  // with ctx.Err() when the context has already ended, the LookPath error, or the spawn error.
  // When the context ends later the child is killed (SIGKILL).
  static Result<std::unique_ptr<Process>> Start(const Context& ctx,
                                                const std::vector<std::string>& argv,
                                                OutputSink stderr_sink = nullptr);

  // Kills and reaps a child that was not waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads up to `size` bytes of standard output: the count, 0 at the end of the output, or
  // "read |1: ..." on a pipe error.
  Result<size_t> Read(char* buf, size_t size);

  // Sends SIGKILL unless the child has already been reaped.
  void Kill();

  // Closes the output pipe, waits for the child and the standard-error collector. Success when
  // the child exited with 0; otherwise the standard-error sink's refusal, or "exit status N" /
  // "signal: killed" (typed ExitStatus). Call once.
  Error Wait();

  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  void CollectStderr(int fd);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  OutputSink stderr_sink_;
  Error stderr_err_;
  std::thread stderr_thread_;
  // Shared with the context's end callback, which may outlive this object by a moment.
  struct KillState {
    std::mutex mu;  // orders the kill against the reaping, so a recycled pid is never hit
    pid_t pid = -1;
    bool reaped = false;
  };
  std::shared_ptr<KillState> kill_state_ = std::make_shared<KillState>();
  DoneRegistration on_done_;
  bool waited_ = false;
};

// Runs argv to completion (as Process::Start), delivering standard output to `stdout_sink` and
// standard error to `stderr_sink` (null: discarded). Returns the first sink refusal (standard
// output first), else the exit error of Wait, else success.
Error RunProcess(const Context& ctx, const std::vector<std::string>& argv, OutputSink stdout_sink,
                 OutputSink stderr_sink = nullptr);

}  // namespace pellomira
