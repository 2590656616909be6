// The HTTP/1.1 server under the local web interface. cpp-httplib parses requests, routes them
// and writes the answers; this layer owns the sockets: one task waits on every connection that
// is between two requests or still sending its header block, and a request goes to a worker
// task only once its whole header block is in. Idle and slow connections therefore hold no
// worker, header blocks are bounded before the library reads them, and every request runs with
// its own cancellation context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pellomira::webui {

struct ConnectionLimits {
  // The header block: request line, header lines and the blank line. Longer, or with more
  // header lines, is answered 431 and the connection closed.
  size_t max_header_bytes = 64 * 1024;
  size_t max_header_lines = 100;
  // A connection with no byte of a next request is closed after `idle`; a request whose header
  // block is not complete `header` after its first byte is dropped with its connection.
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds header{10000};
  // Reading a request's body ends `body` after its header block was complete; each write of an
  // answer must make progress within `write`.
  std::chrono::milliseconds body{30000};
  std::chrono::milliseconds write{10000};
  // Body bytes a request may carry (413 beyond).
  size_t max_payload = 1 << 20;
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 1000;
  // Open connections; at the limit the waiting connection closest to its own time limit is
  // closed for each new one.
  size_t max_connections = 512;
  // Requests handled at once; more wait for a free worker.
  size_t max_workers = 64;
  // After Shutdown's deadline has cancelled the running requests, how long they get to return.
  std::chrono::milliseconds stop_grace{1000};
};

// Handles one request. `ctx` ends when the client closes its connection, when the request has
// been answered, or when Shutdown gives up waiting; a chunked content provider set on the
// response runs before that, so it may keep using `ctx`.
using RequestHandler =
    std::function<void(const Context& ctx, const httplib::Request&, httplib::Response&)>;

class ConnectionServer {
 public:
  // Every answer carries `default_headers` unless the handler set a header of that name; that
  // includes the answers cpp-httplib writes itself (400, 413, 414, 416). The 431 answer of this
  // layer carries them too.
  ConnectionServer(ConnectionLimits limits, RequestHandler handler,
                   std::vector<std::pair<std::string, std::string>> default_headers);
  // Shuts down with a deadline of `stop_grace` unless Shutdown has run.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on host:port with the system's full listen queue (port 0: a free port) and returns
  // the bound port. Error: "bind failed".
  Result<int> Bind(const std::string& host, int port);
  // Starts serving on the bound socket in background tasks.
  void Start();
  // Stops accepting, closes the connections that wait for a request, and waits for the running
  // requests until `ctx` ends. Then it cancels the contexts of the requests still running,
  // closes their connections and waits up to `stop_grace` for them to return; a request that
  // still has not returned is left to end on its own (its task keeps what it uses alive).
  // Returns ctx.Err() when requests were still running at the deadline. Thread-safe; only the
  // first call waits.
  Error Shutdown(const Context& ctx);

  // For tests and benchmarks: open connections, and requests being handled.
  size_t Connections() const;
  size_t Running() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pellomira::webui
