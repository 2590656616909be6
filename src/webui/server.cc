#include "webui/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "webui/handlers.h"

namespace pellomira::webui {
namespace {

void plainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

std::string base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// "Basic base64(user:password)" → user, password; false when malformed.
bool basicCredentials(const httplib::Request& req, std::string* user, std::string* pass) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 6 || !EqualFold(h.substr(0, 6), "basic ")) return false;
  std::string decoded = base64Decode(Trim(h.substr(6)));
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *pass = decoded.substr(colon + 1);
  return true;
}

}  // namespace

Server::Server(std::string addr, std::shared_ptr<observe::State> state,
               std::shared_ptr<Service> service, const localization::Localizer* localizer)
    : addr_(std::move(addr)),
      state_(std::move(state)),
      service_(std::move(service)),
      l_(localizer ? *localizer : localization::Localizer("en")) {}

Server::~Server() {
  if (http_) http_->stop();
  if (serve_.joinable()) serve_.join();
}

Result<std::unique_ptr<Server>> Server::NewWithOptions(std::string addr,
                                                       std::shared_ptr<observe::State> state,
                                                       std::shared_ptr<Service> service,
                                                       const localization::Localizer* localizer,
                                                       const std::string& password_file,
                                                       bool lan_no_password) {
  auto access = ConfigureAccess(addr, password_file, lan_no_password);
  if (!access.ok()) return access.error();
  auto s =
      std::make_unique<Server>(std::move(addr), std::move(state), std::move(service), localizer);
  s->access_ = *access;
  s->configured_ = true;
  return s;
}

Access Server::CurrentAccess() const {
  std::shared_lock lock(accessMu_);
  return access_;
}

void Server::SetPassword(std::string password) {
  std::unique_lock lock(accessMu_);
  access_.password = std::move(password);
}

std::string Server::URL() const { return "http://" + addr_; }

bool Server::Guard(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  std::shared_lock lock(accessMu_);
  const Access& a = access_;
  if (a.lan && !AllowedRemote(a, req.remote_addr)) {
    plainError(res, 403, "local network only");
    return false;
  }
  std::string host = req.get_header_value("Host");
  if (!ValidLocalHost(a, host)) {
    plainError(res, 403, "invalid host");
    return false;
  }
  if (req.method == "POST" &&
      (!req.has_header("Origin") || req.get_header_value("Origin") != "http://" + host)) {
    plainError(res, 403, "same-origin POST required");
    return false;
  }
  if (a.password.empty()) return true;
  std::string user, pass;
  bool ok = basicCredentials(req, &user, &pass);
  // Both comparisons always run, so neither the user name nor the password shows in timing.
  bool user_ok = ConstantTimeEqual(user, "pellomira");
  bool pass_ok = ConstantTimeEqual(pass, a.password);
  if (ok && user_ok && pass_ok) return true;
  res.set_header("WWW-Authenticate", R"(Basic realm="pellomira local UI", charset="UTF-8")");
  plainError(res, 401, "authentication required");
  return false;
}

void Server::Route(const httplib::Request& req, httplib::Response& res) {
  if (!Guard(req, res)) return;
  Handlers h{state_.get(), service_.get(), &l_, CurrentAccess(), {&accessMu_, &access_.password}};
  h.Serve(req, res);
}

Error Server::Start() {
  if (!configured_) {
    auto a = ConfigureAccess(addr_, "", false);
    if (!a.ok()) return a.error();
    std::unique_lock lock(accessMu_);
    access_ = *a;
    configured_ = true;
  }
  std::string host, port;
  SplitHostPort(addr_, &host, &port);
  if (EqualFold(host, "localhost")) host = "127.0.0.1";
  http_ = std::make_unique<httplib::Server>();
  http_->set_payload_max_length(1 << 20);
  http_->set_keep_alive_timeout(5);
  // The library's default closes a connection after 5 requests: pollers then reconnect all the
  // time, and connections beyond its short listen queue wait a second for the SYN to be resent.
  http_->set_keep_alive_max_count(1000);
  // Small answers on kept-alive connections would otherwise wait for the peer's delayed ACK.
  http_->set_tcp_nodelay(true);
  // Each kept-alive connection holds a worker; enough of them that a few open pages and
  // tabs never queue behind each other.
  http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The library listens with a queue of 5: pollers or a page's parallel requests connecting at
  // once overflowed it, and each dropped connect waited a second for its SYN to be resent.
  auto listen_fd = std::make_shared<socket_t>(-1);
  http_->set_socket_options([listen_fd](socket_t sock) {
    // Not the library's SO_REUSEPORT: with it a second program could bind the same port and
    // take part of the page's traffic.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listen_fd = sock;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Delete(".*", handler);
  http_->Patch(".*", handler);
  http_->Options(".*", handler);
  long long p = 0;
  if (!ParseInt64(port, p) || p < 0 || p > 65535)
    return Errorf("listen tcp {}: invalid port", addr_);
  if (p == 0) {
    port_ = http_->bind_to_any_port(host);
    if (port_ < 0) return Errorf("listen tcp {}: bind failed", addr_);
    addr_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port_);
    std::unique_lock lock(accessMu_);
    access_.addr = addr_;
  } else {
    if (!http_->bind_to_port(host, static_cast<int>(p))) {
      return Errorf("listen tcp {}: bind: address already in use or not available", addr_);
    }
    port_ = static_cast<int>(p);
  }
  if (*listen_fd >= 0) ::listen(*listen_fd, SOMAXCONN);
  serve_ = std::thread([this] {
    if (!http_->listen_after_bind() && http_->is_running()) {
      Logf("local ui server failed: {}", "accept failed");
    }
    serve_ended_ = true;
  });
  // The library's stop() does nothing before its accept loop runs: a shutdown right after the
  // start (a quick SIGINT) would otherwise leave the loop, and the program, running forever.
  while (!http_->is_running() && !serve_ended_) std::this_thread::yield();
  return {};
}

Error Server::Shutdown(const Context& ctx) {
  if (!http_) return {};
  http_->stop();
  if (!serve_.joinable()) return {};
  // listen_after_bind returns once the running requests have ended.
  auto [done_ctx, done] = WithCancel(Context::Background());
  std::thread joiner([this, done = done] {
    serve_.join();
    done();
  });
  auto [both, wake] = WithCancel(ctx);
  DoneRegistration reg = done_ctx.OnDone(wake);
  both.Wait();
  if (done_ctx.Done()) {
    joiner.join();
    return {};
  }
  joiner.detach();  // the process is ending; the requests end with it
  return ctx.Err();
}

Error OpenBrowser(const std::string& url) {
  auto path = LookPath("xdg-open");
  if (!path.ok()) return path.error();
  pid_t child = ::fork();
  if (child < 0) return Errno("fork", *path);
  if (child == 0) {
    // The grandchild runs the browser; this child ends at once, so nobody waits for it.
    if (::fork() == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(path->c_str(), "xdg-open", url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {};
}

}  // namespace pellomira::webui
