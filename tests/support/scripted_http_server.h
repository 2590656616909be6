// An HTTP/1.1 server on raw sockets that answers each request with whatever the test scripts:
// lying headers, a body cut after N bytes, a stall, an endless body. One request per
// connection; "Connection: close" is always sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellomira::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  // First value of a header, compared without case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers;  // sent as given: no Content-Length is added
  std::string body;
  // Send only this many bytes of `body` (or of the endless body), then act as `then` says.
  std::optional<size_t> cut_after;
  enum class Then { kClose, kStall } then = Then::kClose;
  // Repeat `body` without end until the client goes away or the server stops.
  bool endless = false;
  // Called once, from the connection's thread, after this many body bytes went out.
  size_t notify_after = 0;
  std::function<void()> notify;
};

using ScriptedHandler = std::function<ScriptedReply(const RecordedRequest&)>;

// A reply for `content` as a plain static-file server gives it: 200 with Content-Length, or 206
// with Content-Range for "bytes=N-" / "bytes=N-M" when If-Range (if any) matches the ETag or
// the Last-Modified value, or 416 with "bytes */SIZE" for a start at or past the end. Empty
// `etag` / `last_modified` are not sent.
ScriptedReply StaticFileReply(const RecordedRequest& req, const std::string& content,
                              const std::string& etag, const std::string& last_modified);

class ScriptedHttpServer {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  explicit ScriptedHttpServer(ScriptedHandler handler);
  // Releases stalled replies, closes every connection and joins all threads.
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path) const;
  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool ReadRequest(int fd, RecordedRequest& req);
  bool SendAll(int fd, std::string_view data);
  void SendBody(int fd, const ScriptedReply& reply);

  ScriptedHandler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace pellomira::testing
