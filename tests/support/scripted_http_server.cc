/*
 * An acceptor thread waits on the listening socket and a wake pipe, and gives each connection its
 * own thread. That thread reads the request head, records it, asks the handler for a reply and
 * sends it. mu_ guards the recorded requests and the thread list, while the atomic stopping_ is
 * checked between short polls so that idle connections notice shutdown. The handler runs without
 * the lock and possibly on several threads at once, so any state it shares needs its own
 * protection.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"

namespace pellomira::testing {
namespace {

constexpr int kPollMs = 50;
constexpr size_t kMaxHead = 64 * 1024;

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Gives inclusive bounds, clipped to the content: for size 10, "bytes=5-" gives 5 and 9, and
// "bytes=2-99" gives 2 and 9. False, as for the suffix form "bytes=-5", makes the caller send the
// full content.
bool parseRange(const std::string& header, size_t size, size_t& start, size_t& end) {
  if (!StartsWith(header, "bytes=")) return false;
  std::string range = header.substr(6);
  size_t dash = range.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  long long first = 0;
  if (!ParseInt64(range.substr(0, dash), first) || first < 0) return false;
  start = static_cast<size_t>(first);
  // Keeps size - 1 from wrapping for empty content; the caller then answers 416 before it uses the
  // end.
  end = size == 0 ? 0 : size - 1;
  std::string last_text = range.substr(dash + 1);
  if (!last_text.empty()) {
    long long last = 0;
    if (!ParseInt64(last_text, last) || last < first) return false;
    end = std::min(end, static_cast<size_t>(last));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

ScriptedReply StaticFileReply(const RecordedRequest& req, const std::string& content,
                              const std::string& etag, const std::string& last_modified) {
  ScriptedReply reply;
  if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
  if (!last_modified.empty()) reply.headers.emplace_back("Last-Modified", last_modified);
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  // A validator that does not match drops the range, and the full content goes out with status
  // 200. The comparison is exact, and an empty etag or date never matches.
  bool range_applies = !range.empty() && (if_range.empty() || (!etag.empty() && if_range == etag) ||
                                          (!last_modified.empty() && if_range == last_modified));
  size_t start = 0;
  size_t end = 0;
  if (range_applies && parseRange(range, content.size(), start, end)) {
    if (start >= content.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", content.size()));
      reply.headers.emplace_back("Content-Length", "0");
      return reply;
    }
    reply.status = 206;
    // The end is inclusive, hence the extra one: "bytes=2-4" yields three bytes.
    reply.body = content.substr(start, end - start + 1);
    reply.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", start, end, content.size()));
  } else {
    reply.body = content;
  }
  reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
  return reply;
}

ScriptedHttpServer::ScriptedHttpServer(ScriptedHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which asks the system to choose one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listener and the wake pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    // Setting the flag under the lock keeps a stalled reply from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  (void)!write(wake_pipe_[1], "x", 1);
  // Once the acceptor has ended no thread can be added, so the swap below takes them all.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without holding mu_, since connection threads may still need it to record a request or
  // to leave a stall.
  for (auto& t : threads) t.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string ScriptedHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read; the destructor writes it to end a poll that has no timeout.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The new thread owns the descriptor and closes it. Finished threads stay in the list until
    // the destructor joins them.
    connections_.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
    });
  }
}

// Reads up to the blank line and ignores whatever follows, such as a request body. On false, for a
// stop, an oversized head or a closed connection, the request is neither recorded nor answered.
bool ScriptedHttpServer::ReadRequest(int fd, RecordedRequest& req) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || head.size() > kMaxHead) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout goes back to the top, where stopping_ is checked again.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(head.substr(0, head.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);
  std::istringstream request_line(line);
  request_line >> req.method >> req.target;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return true;
}

bool ScriptedHttpServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (stopping_) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ScriptedHttpServer::SendBody(int fd, const ScriptedReply& reply) {
  size_t limit = reply.endless ? std::numeric_limits<size_t>::max() : reply.body.size();
  if (reply.cut_after) limit = std::min(limit, *reply.cut_after);
  // An empty body cannot be repeated, and this also keeps the remainder below from dividing by
  // zero.
  if (reply.body.empty()) limit = 0;
  size_t sent = 0;
  bool notified = false;
  while (sent < limit) {
    // Finds the place within the repeated body: with a 3-byte body and 7 bytes sent, it goes on at
    // offset 1 with at most 2 bytes.
    size_t pos = sent % reply.body.size();
    size_t n = std::min({reply.body.size() - pos, limit - sent, size_t{64 * 1024}});
    if (!SendAll(fd, std::string_view(reply.body).substr(pos, n))) return;
    sent += n;
    // Checked after whole pieces of up to 64 KiB, so the call may come later than the exact byte.
    // With nothing to send it never comes.
    if (reply.notify && !notified && sent >= reply.notify_after) {
      notified = true;
      reply.notify();
    }
  }
  if (reply.then == ScriptedReply::Then::kStall) {
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
  }
}

void ScriptedHttpServer::Serve(int fd) {
  RecordedRequest req;
  if (!ReadRequest(fd, req)) return;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its answer will find its request in
    // Requests().
    requests_.push_back(req);
  }
  ScriptedReply reply = handler_(req);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonOf(reply.status));
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!SendAll(fd, head)) return;
  // A HEAD request skips the body, and with it any notification or stall.
  if (req.method != "HEAD") SendBody(fd, reply);
  shutdown(fd, SHUT_WR);
}

}  // namespace pellomira::testing
