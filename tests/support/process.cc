/*
 * Offers two ways to run a child. RunProcess forks, waits for the end and then reads the output
 * back from files in a temporary directory. SpawnReadyChild blocks only until the child reports
 * ready on a pipe, and on success leaves it running for the caller to stop and reap.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace pellomira::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  TempDir dir;
  std::string out_path = dir.Join("out");
  std::string err_path = dir.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // With files instead of pipes, the child can write any amount without blocking while the
    // parent sits in waitpid.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Set after the fork, so the parent's own environment stays unchanged.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFileOrEmpty(out_path);
  result.err = ReadFileOrEmpty(err_path);
  return result;
}

pid_t SpawnReadyChild(std::vector<std::string> argv, const std::string& stderr_path,
                      std::string& failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure = "pipe failed";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // the copy is not close-on-exec
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program path is used as given, with no PATH search, unlike execvp above.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    failure = "posix_spawn: " + std::to_string(rc);
    return -1;
  }
  char byte = 0;
  ssize_t n;
  do {
    // The parent has closed its write end, so a child that dies unready yields end of file here
    // instead of an endless wait.
    n = ::read(fds[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n != 1) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, not the exit code: on Linux, exit code 1 shows as 256.
    failure = "child ended before it was ready, status " + std::to_string(status);
    return -1;
  }
  return pid;
}

}  // namespace pellomira::testing
