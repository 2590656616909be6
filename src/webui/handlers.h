// The route table and the handlers behind the status page. Every request has passed the guard.
#pragma once

#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "webui/access.h"
#include "webui/free_space.h"
#include "webui/service.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pellomira::webui {

// The IRC identification problem named by a raw (untranslated) last error.
struct IRCAuthProblem {
  bool required = false;
  std::string network;
  std::string channel;
  std::string link;  // "/irc/setup" with channel and network query parameters
};
IRCAuthProblem DetectIRCAuthProblem(std::string_view last_error);

// The status JSON: the localised snapshot and the four IRC identification keys.
Json StatusJSON(observe::Snapshot snap, const localization::Localizer& l);

// The status page, rendered from the embedded "index" template with the current values.
std::string RenderIndex(const localization::Localizer& l, const observe::Snapshot& snap,
                        const FreeSpaceReport& space = {});

// A byte count in B, KiB, MiB, GiB or TiB ("512 B", "1.50 KiB", "12.3 MiB").
std::string FormatBytes(uint64_t n);

// The server's password and its lock: read under the shared lock, replaced under the
// exclusive one.
struct PasswordSlot {
  std::shared_mutex* mu = nullptr;
  std::string* password = nullptr;
};

struct Handlers;

// Which methods a route takes; any other gets 405 "method not allowed". GET also admits HEAD.
enum class RouteMethods { kAny, kGet, kPost, kGetOrPost };

// What a route checks after the server's guard (host, same-origin POST, password) and before
// its handler runs.
enum class RouteGuard {
  kNone,
  kAllowedRemote,     // an allowed remote, else 403 "local access only"
  kHideAction,        // allowed local action "history-hide", else 403 "local access only"
  kRetryAction,       // allowed local action "retry", else 403 "local access only"
  kSameOriginAction,  // allowed remote, valid host, Origin "http://" + Host, else 403
                      // "same-origin action required"
};

struct Route {
  std::string_view path;  // matched exactly
  RouteMethods methods;
  RouteGuard guard;
  void (*handler)(const Handlers& h, const httplib::Request& req, httplib::Response& res);
};

// Every route of the interface; a path that none names gets the status page.
std::span<const Route> Routes();

struct Handlers {
  observe::State* state;
  Service* service;
  const localization::Localizer* l;
  Access access;
  PasswordSlot password;
  // The request's own context: it ends when the client goes away or the server stops.
  Context ctx = Context::Background();

  // Finds the request's route in Routes(), checks its method (405 "method not allowed") and its
  // guard, then runs its handler; unknown paths get the status page.
  void Serve(const httplib::Request& req, httplib::Response& res) const;
};

}  // namespace pellomira::webui
