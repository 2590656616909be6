// The local web interface: a plain-HTTP server on a loopback (or one explicit private) address,
// one access guard in front of every route, the status page and its JSON endpoints.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "webui/access.h"
#include "webui/service.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pellomira::webui {

class Server {
 public:
  // `localizer` null means English. Access is configured by NewWithOptions or Start.
  Server(std::string addr, std::shared_ptr<observe::State> state, std::shared_ptr<Service> service,
         const localization::Localizer* localizer);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds a server and configures its access (see ConfigureAccess for the errors).
  static Result<std::unique_ptr<Server>> NewWithOptions(std::string addr,
                                                        std::shared_ptr<observe::State> state,
                                                        std::shared_ptr<Service> service,
                                                        const localization::Localizer* localizer,
                                                        const std::string& password_file,
                                                        bool lan_no_password);

  // Listens on addr (the listen error is returned) and serves in a background task; a
  // serving failure other than the end after Shutdown is logged "local ui server failed: %v".
  Error Start();
  // "http://" + addr.
  std::string URL() const;
  // The port actually bound (addr may name port 0 in tests).
  int Port() const { return port_; }
  // Stops accepting and waits for running requests until the deadline; the context's error when
  // they did not end in time.
  Error Shutdown(const Context& ctx);

  // Replaces the password (empty: none). Thread-safe.
  void SetPassword(std::string password);

 private:
  void Route(const httplib::Request& req, httplib::Response& res);
  bool Guard(const httplib::Request& req, httplib::Response& res);
  Access CurrentAccess() const;

  std::string addr_;
  std::shared_ptr<observe::State> state_;
  std::shared_ptr<Service> service_;
  localization::Localizer l_;
  mutable std::shared_mutex accessMu_;
  Access access_;
  bool configured_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::thread serve_;
  std::atomic<bool> serve_ended_{false};
};

// Opens `url` in the user's default browser (xdg-open) without waiting for it. Errors: the
// start error, for example when xdg-open is not installed.
Error OpenBrowser(const std::string& url);

}  // namespace pellomira::webui
