// Polls one path of the local web interface from several kept-alive connections at once, each
// sending its next request as soon as the answer is in, and prints the latency percentiles.
//
//   webui_status_load [-pollers=20] [-seconds=30] [-path=/api/status] PORT
//
// One thread per connection and plain sockets, so that the figures show the server and not the
// load generator (an interpreter's global lock adds its own waits of several milliseconds).
// A request counts as an error unless the answer is 200; a closed connection is opened again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "loopback.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Answer {
  bool ok = false;       // a whole answer with status 200
  bool closing = false;  // the server closes the connection after it
};

// Reads one answer with a Content-Length body (all the web interface sends for these paths).
Answer readAnswer(int fd, std::string& buf) {
  buf.clear();
  char chunk[16384];
  size_t body_at = std::string::npos;
  size_t length = 0;
  Answer a;
  for (;;) {
    if (body_at == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        body_at = end + 4;
        std::string head = pellomira::ToLower(buf.substr(0, end));
        size_t at = head.find("\r\ncontent-length:");
        length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
        a.closing = head.find("\r\nconnection: close") != std::string::npos;
        a.ok = pellomira::StartsWith(head, "http/1.1 200 ");
      }
    }
    if (body_at != std::string::npos && buf.size() >= body_at + length) return a;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return Answer{};
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct PollerResult {
  std::vector<double> latencies_ms;
  long errors = 0;
  long connects = 0;
};

PollerResult poll(int port, const std::string& request, SteadyClock::time_point end) {
  PollerResult r;
  std::string buf;
  int fd = -1;
  while (SteadyClock::now() < end) {
    auto start = SteadyClock::now();
    if (fd < 0) {
      fd = pellomira::bench::ConnectLoopback(port);
      ++r.connects;
    }
    Answer a;
    if (fd >= 0 && pellomira::bench::SendAll(fd, request)) {
      a = readAnswer(fd, buf);
    }
    r.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    if (!a.ok) ++r.errors;
    if ((!a.ok || a.closing) && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int pollers = 20;
  int seconds = 30;
  std::string path = "/api/status";
  pellomira::FlagSet flags("webui_status_load");
  flags.Int(&pollers, "pollers", "concurrent kept-alive connections");
  flags.Int(&seconds, "seconds", "how long to poll");
  flags.String(&path, "path", "the path to request");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.Args().size() != 1 || pollers < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: webui_status_load [flags] PORT\n");
    return 2;
  }
  int port = std::atoi(flags.Args()[0].c_str());
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + flags.Args()[0] + "\r\n\r\n";

  auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  std::mutex mu;
  PollerResult all;
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      PollerResult r = poll(port, request, end);
      std::lock_guard lock(mu);
      all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
      all.errors += r.errors;
      all.connects += r.connects;
    });
  }
  for (auto& t : threads) t.join();

  std::vector<double>& lat = all.latencies_ms;
  if (lat.empty()) return 1;
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) { return pellomira::bench::Quantile(lat, q); };
  std::printf(
      "%s, %d pollers, %d s: %zu requests, %ld errors, %ld connections, p50 %.2f ms, p99 %.2f ms, "
      "p99.9 %.2f ms, max %.2f ms\n",
      path.c_str(), pollers, seconds, lat.size(), all.errors, all.connects, at(0.5), at(0.99),
      at(0.999), lat.back());
  return all.errors == 0 ? 0 : 1;
}
