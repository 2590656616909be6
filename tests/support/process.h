// Runs a program as a child process for tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pellomira::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` to completion with extra environment variables and an empty standard input.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// Starts `argv` for a crash test and waits until it writes one byte to descriptor 3, its sign of
// being ready. The child's standard error goes to `stderr_path` when given. Returns its pid, or
// -1 with the reason in `failure` (the child, if it ended, is reaped). posix_spawn avoids copying
// this (sanitizer-sized) process as fork would.
pid_t SpawnReadyChild(std::vector<std::string> argv, const std::string& stderr_path,
                      std::string& failure);

}  // namespace pellomira::testing
