// The reference job server as a child process on a free loopback port, for tests that drive the
// real client against it. Killed (by its pid) when the object goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace pellomira::testing {

struct AdminAnswer {
  int status = 0;
  Json body;  // null when the body was empty or not JSON
};

class JobServerProcess {
 public:
  // Starts `binary --listen 127.0.0.1:0 extra_args...` and reads its address from the first line
  // of its standard output ("listening on URL"). Its log goes to this process's standard error.
  static Result<std::unique_ptr<JobServerProcess>> Start(
      const std::string& binary, const std::vector<std::string>& extra_args);

  const std::string& URL() const { return url_; }
  pid_t Pid() const { return process_->Pid(); }
  // Calls the admin API: `method` "GET", "POST", "PUT" or "DELETE" on `path` (e.g.
  // "/admin/jobs") with `body` as JSON unless it is null. Transport failures give status 0.
  AdminAnswer Admin(const std::string& method, const std::string& path,
                    const Json& body = nullptr) const;

 private:
  std::unique_ptr<Process> process_;
  std::string url_;
};

}  // namespace pellomira::testing
