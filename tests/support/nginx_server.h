// A real nginx serving a directory on a free loopback port, for download tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace pellomira::testing {

class NginxServer {
 public:
  // Starts /usr/sbin/nginx (or `nginx` on PATH) in the foreground as one process with a config,
  // pid file, logs and temp paths in a private temporary directory, serving `root` on
  // 127.0.0.1. Files under `root`/noetag/ are served without an ETag (Last-Modified only).
  // Returns once the port accepts connections; fails with nginx's error log otherwise.
  static Result<std::unique_ptr<NginxServer>> Start(const std::string& root);

  // Stops nginx by its pid (SIGTERM, then SIGKILL after 5 s) and reaps it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Url(const std::string& path) const;
  // One line per finished request: `METHOD URI STATUS range="..." if_range="..." sent=N`, the
  // header values unescaped and empty when absent. nginx logs a request only after it sent the
  // answer, so this waits (up to 5 s) until at least `min_lines` lines are there.
  std::vector<std::string> AccessLog(size_t min_lines = 0) const;

 private:
  NginxServer() = default;
  static Result<std::unique_ptr<NginxServer>> StartOnce(const std::string& root);
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pellomira::testing
