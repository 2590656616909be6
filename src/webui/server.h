// The local web interface: a plain-HTTP server on a loopback (or one explicit private) address,
// one access guard in front of every route, the status page and its JSON endpoints.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "webui/connection_server.h"
#include "webui/service.h"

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

  // Listens on addr (the listen error is returned) and serves in background tasks. Idle and slow
  // connections hold no worker (ConnectionServer); with a password, an address other than
  // loopback that sends wrong passwords repeatedly is locked out for a while (429).
  Error Start();
  // "http://" + addr.
  std::string URL() const;
  // The port actually bound (addr may name port 0 in tests).
  int Port() const { return port_; }
  // Stops accepting and waits for running requests until the deadline; then cancels the requests
  // still running and closes their connections (see ConnectionServer::Shutdown). The context's
  // error when they did not end in time. Never waits much past the deadline.
  Error Shutdown(const Context& ctx);

  // Replaces the password (empty: none). Thread-safe.
  void SetPassword(std::string password);

 private:
  struct Site;

  std::string addr_;
  // What a request needs, shared with the requests' tasks so that one still running after the
  // stop never outlives it.
  std::shared_ptr<Site> site_;
  bool configured_ = false;
  int port_ = 0;
  std::unique_ptr<ConnectionServer> http_;
};

// Opens `url` in the user's default browser (xdg-open) without waiting for it. Errors: the
// start error, for example when xdg-open is not installed.
Error OpenBrowser(const std::string& url);

}  // namespace pellomira::webui
