/*
 * Runs nginx as a direct child with a generated config and hides its timing behind polling loops:
 * starting polls the port, reading the access log polls the file, and stopping polls the child's
 * status. Start makes up to three tries through StartOnce, each with its own object, temporary
 * directory and port. An object whose pid_ is positive owns a child that its destructor must stop
 * and reap, so failed tries clean up after themselves on return.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "support/ports.h"

namespace pellomira::testing {
namespace {

std::string nginxBinary() {
  if (access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  auto found = LookPath("nginx");
  return found.ok() ? *found : "nginx";
}

std::string config(const std::string& dir, const std::string& root, int port) {
  // nginx warns about a user directive when it lacks superuser rights, so the line is left empty
  // for ordinary users.
  std::string user = geteuid() == 0 ? "user root;\n" : "";
  // Without daemon mode and a master process, the forked process is the server itself, so its pid
  // is the one to signal and reap. Doubled braces come out as single ones; nginx's own $variables
  // pass through untouched.
  return fmt::format(R"(daemon off;
master_process off;
{user}pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format probe escape=none '$request_method $uri $status range="$http_range" if_range="$http_if_range" sent=$body_bytes_sent';
  access_log {dir}/access.log probe;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location /noetag/ {{ etag off; }}
  }}
}}
)",
                     fmt::arg("user", user), fmt::arg("dir", dir), fmt::arg("root", root),
                     fmt::arg("port", port));
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<NginxServer>> NginxServer::Start(const std::string& root) {
  // The free port may be taken by someone else before nginx binds it; try a few.
  Error last;
  // Every kind of failure is retried, not just a taken port. A try that times out lasts 10 s, so a
  // lasting fault can take about 30 s to be reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started = StartOnce(root);
    if (started.ok()) return started;
    last = started.error();
  }
  return last;
}

Result<std::unique_ptr<NginxServer>> NginxServer::StartOnce(const std::string& root) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  const std::string dir = server->dir_.Path();
  server->port_ = UnusedPort();
  const std::string conf = dir + "/nginx.conf";
  server->dir_.WriteFile("nginx.conf", config(dir, root, server->port_));

  const std::string binary = nginxBinary();
  const std::string stderr_path = dir + "/stderr.log";
  pid_t pid = fork();
  if (pid < 0) return Errno("fork", binary);
  if (pid == 0) {
    // Standard output and standard error share one open file, and so one offset, so neither
    // overwrites the other.
    int in = open("/dev/null", O_RDONLY);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(err, 1);
    dup2(err, 2);
    // The -e option names the log nginx uses until it has read error_log from the config, so early
    // config errors land in stderr.log.
    execl(binary.c_str(), binary.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), "-e",
          stderr_path.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  server->pid_ = pid;

  // nginx offers no readiness signal in the foreground; wait for the listener to appear.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(server->port_)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped here, so its pid may be reused; clearing it keeps the
      // destructor from signalling another process.
      server->pid_ = -1;
      return Errorf("nginx exited: {}{}", ReadFileOrEmpty(stderr_path),
                    ReadFileOrEmpty(dir + "/error.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // pid_ is still set, so destroying the server on return stops the child. The message is
      // built first, while the log's directory still exists.
      return Errorf("nginx did not listen on port {}: {}", server->port_,
                    ReadFileOrEmpty(dir + "/error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server;
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means the child is still running; its pid or an error ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::AccessLog(size_t min_lines) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Join("access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The whole file is read again on each pass. At the deadline the result may hold fewer than
    // min_lines lines, so callers must check its size.
    if (lines.size() >= min_lines || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pellomira::testing
