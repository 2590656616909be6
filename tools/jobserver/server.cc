/*
 * Puts the HTTP server together and runs it on a background thread. Start loads the state,
 * registers the routes, binds the port and only then starts the thread, so its errors reach the
 * caller directly. Stop ends the accept loop and joins the thread.
 */
#include "jobserver/server.h"

#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "jobserver/admin_api.h"
#include "jobserver/client_api.h"
#include "jobserver/file_server.h"
#include "jobserver/pairing_page.h"

namespace pellomira::jobserver {
namespace {

constexpr size_t kMaxRequestBody = 1 << 20;

}  // namespace

Error ParseListenAddress(std::string_view text, ServerOptions& options) {
  // The last colon separates the port, so "[::1]:8787" gives host "[::1]" and port 8787. Without a
  // colon the host stays empty and the port -1, which the check below refuses before `options` is
  // touched.
  size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "" : text.substr(0, colon);
  long long port = -1;
  if (colon != std::string_view::npos && !ParseInt64(text.substr(colon + 1), port)) port = -1;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    host = {};  // an IPv6 literal needs brackets
  }
  if (host.empty() || port < 0 || port > 65535) {
    return Errorf("invalid listen address {} (want ADDR:PORT)", Quote(text));
  }
  options.host = std::string(host);
  options.port = static_cast<int>(port);
  return {};
}

JobServer::JobServer(ServerOptions options)
    : options_(std::move(options)), store_(options_.store, options_.clock) {}

JobServer::~JobServer() { Stop(); }

Error JobServer::Start() {
  // Loading comes before binding, so no request can meet a store that is not yet filled.
  if (Error err = store_.Load()) return err;
  if (!options_.files_dir.empty()) {
    if (Error err = RegisterFileServer(http_, "/files/", options_.files_dir)) return err;
  }
  RegisterClientApi(http_, store_, forced_);
  RegisterAdminApi(http_, store_, forced_);
  RegisterPairingPage(http_, store_);
  http_.set_payload_max_length(kMaxRequestBody);
  // Short, so that stopping does not wait long for idle keep-alive connections.
  http_.set_keep_alive_timeout(2);
  http_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          // The exception's text goes only to the log; the client gets a fixed message.
          what = e.what();
        } catch (...) {
        }
        Logf("internal error on {} {}: {}", req.method, req.path, what);
        WriteReply(ApiError(500, "internal", "internal server error"), res);
      });

  if (options_.port == 0) {
    port_ = http_.bind_to_any_port(options_.host);
  } else {
    // bind_to_port reports only success, so failure is mapped to -1 and one check covers both ways
    // of binding.
    port_ = http_.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) return Errorf("listen {}:{}: cannot bind", options_.host, options_.port);
  thread_ = std::thread([this] {
    http_.listen_after_bind();
    // Lets the wait in Stop end when the accept loop has already returned by itself; is_running()
    // would then stay false.
    listen_returned_ = true;
  });
  return {};
}

void JobServer::Stop() {
  // Not joinable before Start, after a failed Start and after an earlier Stop, so there is nothing
  // to end.
  if (!thread_.joinable()) return;
  // stop() only takes effect once the accept loop runs.
  while (!http_.is_running() && !listen_returned_) std::this_thread::yield();
  http_.stop();
  thread_.join();
}

std::string JobServer::BaseURL() const {
  bool v6 = options_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

}  // namespace pellomira::jobserver
