/*
 * Runs the local web interface: each request passes Route, which lets Guard check it and then
 * hands it to a Handlers object made for that request. Requests share one Site, whose access
 * settings are read and changed under accessMu. Start settles the access rules, binds the port,
 * records the real address and only then begins serving. OpenBrowser stands apart and launches the
 * desktop's browser in a detached process.
 */
#include "webui/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shared_mutex>

#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "webui/access.h"
#include "webui/handlers.h"
#include "webui/sign_in_throttle.h"

namespace pellomira::webui {
namespace {

void plainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// Stops at the first "=" and returns an empty string on a character outside the alphabet, spaces
// and line breaks included.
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
    // Each character adds six bits, and a byte leaves once eight are waiting. For "YTpi" the count
    // goes 6, 12 to 4, 10 to 2, 8 to 0, giving "a:b". Bits already used stay above the waiting
    // ones until the mask removes them.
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
  // The six characters include the space after the scheme, whose case does not matter.
  if (h.size() < 6 || !EqualFold(h.substr(0, 6), "basic ")) return false;
  std::string decoded = base64Decode(Trim(h.substr(6)));
  // Splitting at the first colon lets a password contain colons: "u:a:b" gives user "u" and
  // password "a:b". Undecodable input is empty, has no colon and fails here.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *pass = decoded.substr(colon + 1);
  return true;
}

// The five headers every answer carries, the library's own error answers included.
const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
  };
  return headers;
}

}  // namespace

struct Server::Site {
  Site(std::shared_ptr<observe::State> s, std::shared_ptr<Service> svc,
       const localization::Localizer* localizer)
      : state(std::move(s)),
        service(std::move(svc)),
        l(localizer ? *localizer : localization::Localizer("en")) {}

  bool Guard(const httplib::Request& req, httplib::Response& res);
  void Route(const Context& ctx, const httplib::Request& req, httplib::Response& res);
  // Returns a copy, so the caller can use it without holding the lock.
  Access CurrentAccess() const {
    std::shared_lock lock(accessMu);
    return access;
  }

  std::shared_ptr<observe::State> state;
  std::shared_ptr<Service> service;
  localization::Localizer l;
  // Guards `access`, the password included; mutable so that the const reader can lock it.
  mutable std::shared_mutex accessMu;
  Access access;
  SignInThrottle throttle;
};

Server::Server(std::string addr, std::shared_ptr<observe::State> state,
               std::shared_ptr<Service> service, const localization::Localizer* localizer)
    : addr_(std::move(addr)),
      site_(std::make_shared<Site>(std::move(state), std::move(service), localizer)) {}

Server::~Server() {
  // `http_` is set only by a successful Start. Running requests get one second to finish, and the
  // result is dropped because a destructor cannot report it.
  if (http_) (void)Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(1)).first);
}

Result<std::unique_ptr<Server>> Server::NewWithOptions(std::string addr,
                                                       std::shared_ptr<observe::State> state,
                                                       std::shared_ptr<Service> service,
                                                       const localization::Localizer* localizer,
                                                       const std::string& password_file,
                                                       bool lan_no_password) {
  // Runs before `addr` is moved into the server, and a bad setup returns without creating one.
  auto access = ConfigureAccess(addr, password_file, lan_no_password);
  if (!access.ok()) return access.error();
  auto s =
      std::make_unique<Server>(std::move(addr), std::move(state), std::move(service), localizer);
  s->site_->access = *access;
  // Keeps Start from configuring access again without a password file, which would replace these
  // settings.
  s->configured_ = true;
  return s;
}

void Server::SetPassword(std::string password) {
  // Guard holds the shared lock while it checks, so a change waits for running checks and no
  // request sees half of it.
  std::unique_lock lock(site_->accessMu);
  site_->access.password = std::move(password);
}

std::string Server::URL() const { return "http://" + addr_; }

// Returns true if the request may go on; on false the answer is already written and the caller
// must stop. The network checks come before the password, so a request they refuse does not count
// as a failed sign-in.
bool Server::Site::Guard(const httplib::Request& req, httplib::Response& res) {
  // Already there unless a handler removed them; set again so that no answer goes without.
  for (const auto& [name, value] : securityHeaders()) {
    if (!res.has_header(name)) res.set_header(name, value);
  }
  // Held to the end because `a` refers to the live settings. The same thread must not lock
  // accessMu again here, so CurrentAccess cannot be called from this method.
  std::shared_lock lock(accessMu);
  const Access& a = access;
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
  // Without a password there is no sign-in, and the throttle is not consulted.
  if (a.password.empty()) return true;
  // Tested before the credentials, so during a lockout even the right password gets 429.
  if (auto locked = throttle.LockedFor(req.remote_addr); locked > Clock::duration::zero()) {
    // Rounded up, so 1.2 seconds become 2 and the client is not told to return too early.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(locked).count();
    res.set_header("Retry-After", std::to_string(seconds));
    plainError(res, 429, "too many wrong passwords; try again later");
    return false;
  }
  std::string user, pass;
  // A malformed header leaves both strings empty, and `ok` then refuses the request whatever the
  // comparisons say.
  bool ok = basicCredentials(req, &user, &pass);
  // Both comparisons always run, so neither the user name nor the password shows in timing.
  bool user_ok = ConstantTimeEqual(user, "pellomira");
  bool pass_ok = ConstantTimeEqual(pass, a.password);
  if (ok && user_ok && pass_ok) {
    throttle.Succeeded(req.remote_addr);
    return true;
  }
  // A request without credentials is the browser asking which sign-in to show, not a guess.
  if (req.has_header("Authorization")) {
    Clock::duration lock_for = throttle.Failed(req.remote_addr);
    if (lock_for > Clock::duration::zero()) {
      Logf("local ui sign-in from {} locked for {} after repeated wrong passwords", req.remote_addr,
           FormatDuration(lock_for));
    }
  }
  // This header is what makes a browser ask for a name and password.
  res.set_header("WWW-Authenticate", R"(Basic realm="pellomira local UI", charset="UTF-8")");
  plainError(res, 401, "authentication required");
  return false;
}

void Server::Site::Route(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!Guard(req, res)) return;
  // Guard has released its lock by now. The handlers get a copy of the access settings, plus the
  // mutex and a pointer to the live password.
  Handlers h{state.get(), service.get(), &l, CurrentAccess(), {&accessMu, &access.password}};
  h.ctx = ctx;
  h.Serve(req, res);
}

Error Server::Start() {
  // Shutdown leaves `http_` set, so a server that was stopped cannot be started again.
  if (http_) return Errorf("listen tcp {}: already serving", addr_);
  if (!configured_) {
    auto a = ConfigureAccess(addr_, "", false);
    if (!a.ok()) return a.error();
    std::unique_lock lock(site_->accessMu);
    site_->access = *a;
    configured_ = true;
  }
  std::string host, port;
  SplitHostPort(addr_, &host, &port);
  // A fixed IPv4 loopback address, so the name does not have to be resolved.
  if (EqualFold(host, "localhost")) host = "127.0.0.1";
  long long p = 0;
  if (!ParseInt64(port, p) || p < 0 || p > 65535)
    return Errorf("listen tcp {}: invalid port", addr_);
  // The callback holds the Site rather than the Server, which may be destroyed while a request is
  // still running.
  std::shared_ptr<Site> site = site_;
  auto http = std::make_unique<ConnectionServer>(
      ConnectionLimits{},
      [site](const Context& ctx, const httplib::Request& req, httplib::Response& res) {
        site->Route(ctx, req, res);
      },
      securityHeaders());
  auto bound = http->Bind(host, static_cast<int>(p));
  if (!bound.ok()) {
    if (p == 0) return Errorf("listen tcp {}: bind failed", addr_);
    return Errorf("listen tcp {}: bind: address already in use or not available", addr_);
  }
  port_ = *bound;
  if (p == 0) {
    addr_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port_);
    std::unique_lock lock(site_->accessMu);
    site_->access.addr = addr_;
  }
  http->Start();
  // Stored last, so after a failed bind Start can be tried again.
  http_ = std::move(http);
  return {};
}

Error Server::Shutdown(const Context& ctx) {
  if (!http_) return {};
  return http_->Shutdown(ctx);
}

Error OpenBrowser(const std::string& url) {
  // Looked up before forking, because a failure to run the program later happens in the grandchild
  // and is not reported.
  auto path = LookPath("xdg-open");
  if (!path.ok()) return path.error();
  pid_t child = ::fork();
  if (child < 0) return Errno("fork", *path);
  if (child == 0) {
    // The grandchild runs the browser; this child ends at once, so nobody waits for it.
    if (::fork() == 0) {
      ::setsid();
      // Input and output go to /dev/null, so the browser neither reads from nor prints to this
      // program's terminal.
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
  // Collects the first child, which exits right after its fork, so the wait is short and no zombie
  // remains.
  int status = 0;
  ::waitpid(child, &status, 0);
  return {};
}

}  // namespace pellomira::webui
