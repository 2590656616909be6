// Figures of the local web interface under hostile local clients (not a test):
//   1. /api/status latency on a fresh connection per request, alone and while `-slow` other
//      connections each send a partial request one byte every second;
//   2. the resident memory of the server process before and after one request whose header
//      block is 40 MB (many lines, and one endless line), and the status it got.
//
//   webui_hostile_clients [-slow=200] [-samples=200] [-pid=PID] PORT
//
// A request that gets no answer within 2 s counts as a timeout.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "loopback.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The status line of the answer, empty on timeout or close before it.
std::string statusLine(int fd) {
  std::string buf;
  char chunk[4096];
  while (buf.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf.substr(0, buf.find("\r\n"));
}

struct Latency {
  std::vector<double> ms;
  int timeouts = 0;
};

// One GET on a fresh connection per sample; the time until its whole status line is in.
Latency measure(int port, int samples) {
  Latency l;
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < samples; ++i) {
    auto start = SteadyClock::now();
    int fd = pellomira::bench::ConnectLoopback(port, 2);
    bool ok = fd >= 0 && pellomira::bench::SendAll(fd, req) &&
              pellomira::StartsWith(statusLine(fd), "HTTP/1.1 200");
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ++l.timeouts;
      continue;
    }
    l.ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(l.ms.begin(), l.ms.end());
  return l;
}

void print(const char* what, const Latency& l) {
  auto at = [&](double q) { return pellomira::bench::Quantile(l.ms, q); };
  std::printf("%s: %zu answered, %d timeouts (2 s), p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what,
              l.ms.size(), l.timeouts, at(0.5), at(0.99), l.ms.empty() ? 0.0 : l.ms.back());
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (pellomira::StartsWith(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Sends a 40 MB header block made of `chunk` repeated; returns the status line it got.
std::string hugeHeaders(int port, const std::string& chunk, size_t* sent_out) {
  int fd = pellomira::bench::ConnectLoopback(port, 2);
  if (fd < 0) return "connect failed";
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-A: ";
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    if (!pellomira::bench::SendAll(fd, head)) return;
    while (sent < 40u * 1000 * 1000 && pellomira::bench::SendAll(fd, chunk)) sent += chunk.size();
  });
  std::string status = statusLine(fd);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  *sent_out = sent;
  return status.empty() ? "(no answer)" : status;
}

}  // namespace

int main(int argc, char** argv) {
  int slow = 200;
  int samples = 200;
  int pid = 0;
  pellomira::FlagSet flags("webui_hostile_clients");
  flags.Int(&slow, "slow", "connections sending a partial request slowly");
  flags.Int(&samples, "samples", "status requests per measurement");
  flags.Int(&pid, "pid", "the server's process, for its resident memory");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.Args().size() != 1) {
    std::fprintf(stderr, "usage: webui_hostile_clients [flags] PORT\n");
    return 2;
  }
  int port = std::atoi(flags.Args()[0].c_str());

  print("/api/status alone", measure(port, samples));

  std::vector<int> fds;
  std::string head =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  for (int i = 0; i < slow; ++i) {
    int fd = pellomira::bench::ConnectLoopback(port, 2);
    if (fd >= 0 && pellomira::bench::SendAll(fd, head)) fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  char what[128];
  std::snprintf(what, sizeof what, "/api/status with %zu slow connections", fds.size());
  print(what, measure(port, samples));
  stop = true;
  trickle.join();
  for (int fd : fds) ::close(fd);

  const std::string lines = [] {
    std::string out;
    while (out.size() < 64 * 1024) out += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    return out;
  }();
  const std::string endless(64 * 1024, 'g');
  for (const auto& [name, chunk] :
       {std::pair{"40 MB of header lines", &lines}, std::pair{"one 40 MB header line", &endless}}) {
    long before = pid > 0 ? residentKiB(pid) : -1;
    size_t sent = 0;
    std::string status = hugeHeaders(port, *chunk, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = pid > 0 ? residentKiB(pid) : -1;
    std::printf("%s: %s after %.1f MB sent; resident memory %.1f MiB before, %.1f MiB after\n",
                name, status.c_str(), static_cast<double>(sent) / 1e6,
                static_cast<double>(before) / 1024, static_cast<double>(after) / 1024);
  }
  return 0;
}
