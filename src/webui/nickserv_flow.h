// The NickServ registration flow behind the IRC setup page: register a network's saved nick,
// retry a pending registration, verify or confirm it, reset it, or use the nick without
// NickServ. The IRC dialogue runs inside the request; with "Accept: application/x-ndjson" its
// progress streams to the browser as JSON lines, otherwise the answer is a redirect to the
// setup page's notices.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "localization/localizer.h"
#include "transfer/irc/manual_nickserv.h"
#include "webui/access.h"
#include "webui/service.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pellomira::webui {

// The `notice` values of the setup page after an action.
inline constexpr const char* kNoticeIdentified = "identified";
inline constexpr const char* kNoticePending = "pending";
inline constexpr const char* kNoticeReset = "reset";
inline constexpr const char* kNoticeUnregistered = "unregistered";

// Most events one registration stream carries; "done" and "error" are written past it.
inline constexpr int kMaxNickServStreamEvents = 38;

// "/irc/setup?network=HOST&notice=NOTICE" (the notice may be empty).
std::string NickServRedirectTarget(std::string_view host, std::string_view notice);

using NickServManualFunc = std::function<transfer::ManualNickServOutcome(
    const Context&, const transfer::NickServRequest&)>;
// The setup page of `host` showing `error` (the raw error text), for the 502 answers.
using SetupPageRenderer =
    std::function<std::string(const std::string& host, const std::string& error)>;

struct NickServFlow {
  Service* service;
  Access access;
  const localization::Localizer* l;
  NickServManualFunc manual;      // null: transfer::ManualNickServ
  SetupPageRenderer render_page;  // null: a plain page with the error and a link back
  // The request's context: the dialogue ends when it does (the browser went away, the server
  // stops).
  Context ctx = Context::Background();

  // Answers a request for one of the five routes under "/irc/setup/": "register",
  // "register-retry", "verify", "reset" and "unregistered", once the guard has run; method and
  // same-origin action are checked again, as the flow is also served alone.
  // Every configuration read and save goes through the service; saves pass auto-registration off
  // and the global registration e-mail unchanged. Status texts: 405 "method not allowed", 403
  // "same-origin action required", 400 "invalid form", "network required", "save the IRC network
  // and nick first", "NickServ registration requires a verified TLS connection", "confirm that the
  // network permits this registration", "valid registration email required", 409 "no existing
  // pending credentials for this nick", "registration is already pending; verify the nick
  // before explicitly retrying with the saved credentials", "no pending registration for this
  // nick", "this nick has configured credentials; use Verify or change the nick", "network
  // changed during verification", "no new unregistered nickname to enable", 404 "unknown IRC
  // network", 500 "could not store registration email", "could not create secure credentials",
  // "could not securely store pending registration", "could not save verified identity",
  // "could not save registration reset; check client logs and configuration filesystem",
  // "could not save settings", and 502 with the setup page for dialogue errors. Once a stream
  // started, failures arrive only as its "error" event.
  void Serve(const httplib::Request& req, httplib::Response& res) const;
};

}  // namespace pellomira::webui
