/*
 * Runs a child process with its standard input on /dev/null and its output on two pipes. Start
 * resolves the program, spawns it and starts a thread that reads standard error, while the caller
 * pulls standard output through Read. Wait then closes that output, reaps the child, joins the
 * thread and picks the error to return. kill_state_ holds the pid and a reaped flag under a mutex,
 * shared by Kill, Wait and the context's callback, so that no signal is sent once the pid is free
 * for reuse. RunProcess drives the whole sequence with sinks.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace pellomira {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error exitError(int status) {
  ExitStatus es;
  std::string text;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    text = fmt::format("exit status {}", es.code);
  } else if (WIFSIGNALED(status)) {
    es.signal = WTERMSIG(status);
    text = fmt::format("signal: {}", es.signal == SIGKILL ? std::string("killed")
                                                          : std::string(strsignal(es.signal)));
  } else {
    text = fmt::format("wait status {}", status);
  }
  return Error::Typed(es, std::move(text));
}

// Spawn plumbing that must be released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  auto not_found = [&] {
    return Errorf("exec: {}: executable file not found in $PATH", Quote(file));
  };
  if (file.empty()) return not_found();
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file)) return file;
    return Errorf("exec: {}: {}", Quote(file), ErrnoText(errno ? errno : ENOENT));
  }
  const char* path_env = std::getenv("PATH");
  for (const std::string& dir : Split(path_env ? path_env : "", ":")) {
    std::string candidate = JoinPath(dir.empty() ? "." : dir, file);
    // An empty PATH entry means the current directory; the "./" keeps the result recognisable as a
    // path and not a bare name.
    if (dir.empty() || dir[0] != '/') candidate = (dir.empty() ? "./" : "") + candidate;
    if (isExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx,
                                                const std::vector<std::string>& argv,
                                                OutputSink stderr_sink) {
  if (argv.empty()) return Error::New("exec: no command");
  if (Error err = ctx.Err()) return err;
  auto program = LookPath(argv[0]);
  if (!program.ok()) return program.error();

  int out[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return Errno("open", "/dev/null");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error e = Errno("pipe", "");
    for (int* fd : {&out[0], &out[1], &err_pipe[0], &err_pipe[1], &null_fd}) closeFd(*fd);
    return e;
  }
  // A larger pipe lets bulk output flow with fewer wake-ups; failure is harmless.
  (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);

  SpawnSetup setup;
  // dup2 clears close-on-exec on 0, 1 and 2 only, so the child keeps these three and the original
  // descriptors close at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores (a child that inherits an ignored SIGPIPE would spin on a closed pipe).
  sigset_t defaults;
  sigfillset(&defaults);
  // These two signals can't be given a new disposition, and asking for it could fail the spawn.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // The parent must drop its write ends, or Read and the stderr thread would never see end of file
  // after the child exits.
  closeFd(null_fd);
  closeFd(out[1]);
  closeFd(err_pipe[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err_pipe[0]);
    return Errno("fork/exec", *program, rc);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdout_fd_ = out[0];
  p->stderr_sink_ = std::move(stderr_sink);
  p->stderr_thread_ = std::thread([proc = p.get(), fd = err_pipe[0]] { proc->CollectStderr(fd); });
  // The pid goes in before the callback is registered, so a cancellation from another thread finds
  // it set.
  p->kill_state_->pid = pid;
  p->on_done_ = ctx.OnDone([state = p->kill_state_] {
    std::lock_guard lock(state->mu);
    if (!state->reaped) ::kill(state->pid, SIGKILL);
  });
  return p;
}

void Process::CollectStderr(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Without a sink the pipe is still drained, as a child writing to a full pipe would block.
    if (!stderr_sink_) continue;
    if (Error err = stderr_sink_(std::string_view(buf, static_cast<size_t>(n)))) {
      stderr_err_ = err;
      break;
    }
  }
  ::close(fd);
}

Process::~Process() {
  // Wait also joins the stderr thread, which uses this object and would terminate the program if
  // destroyed while joinable.
  if (!waited_) {
    Kill();
    (void)Wait();
  }
}

Result<size_t> Process::Read(char* buf, size_t size) {
  if (stdout_fd_ < 0) return Error::New("read |1: file already closed");
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Errno("read", "|1");
  }
}

void Process::Kill() {
  std::lock_guard lock(kill_state_->mu);
  if (!kill_state_->reaped && pid_ > 0) ::kill(pid_, SIGKILL);
}

Error Process::Wait() {
  if (waited_) return Error::New("exec: Wait was already called");
  waited_ = true;
  // Closing first keeps Wait from hanging on a child that is blocked writing to a full pipe: its
  // write fails instead. Output not yet read is lost, so read to the end before calling.
  closeFd(stdout_fd_);
  // Wait without reaping first, so a concurrent Kill can never hit a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    // The long wait above runs without the lock so that Kill can still act. The child has already
    // exited here, so waitpid returns at once and the flag is set before Kill can look.
    std::lock_guard lock(kill_state_->mu);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    kill_state_->reaped = true;
  }
  on_done_.Release();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  // stderr_err_ is written by the thread, so it is read only after the join. A sink error goes
  // before the exit status.
  if (stderr_err_) return stderr_err_;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return exitError(status);
}

Error RunProcess(const Context& ctx, const std::vector<std::string>& argv, OutputSink stdout_sink,
                 OutputSink stderr_sink) {
  auto started = Process::Start(ctx, argv, std::move(stderr_sink));
  if (!started.ok()) return started.error();
  Process& p = **started;
  Error out_err;
  char buf[65536];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n.ok()) {
      out_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (!stdout_sink) continue;
    if (Error err = stdout_sink(std::string_view(buf, *n))) {
      out_err = err;
      break;
    }
  }
  Error wait_err = p.Wait();
  // A read or sink error wins, since stopping early closes the pipe and the exit error may be just
  // its consequence.
  return out_err ? out_err : wait_err;
}

}  // namespace pellomira
