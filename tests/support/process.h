// Runs a program as a child process for tests.
#pragma once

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

}  // namespace pellomira::testing
