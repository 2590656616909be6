/*
 * Takes a POST about one IRC network's nick, checks it against the saved configuration, and either
 * changes the stored NickServ state alone or talks to NickServ as well. Prepare validates the form
 * and stores new credentials before any traffic, Run holds the dialogue and records a success, and
 * Dialogue turns the resulting Ending into a redirect, an error answer or the last event of a
 * stream. Progress lives in the configuration: pending plus a password means stored but
 * unconfirmed credentials, and Enabled becomes true only once Run saw the nick identified. Each
 * change edits a freshly read configuration and saves it whole.
 */
#include "webui/nickserv_flow.h"

#include <httplib.h>

#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "webui/form.h"
#include "webui/page.h"

namespace pellomira::webui {
namespace {

using transfer::NickServProgress;
using transfer::NickServRequest;

// These limits count bytes, and a value exactly at its limit still passes.
constexpr size_t kMaxRegisterBody = 4096;
constexpr size_t kMaxSmallBody = 1024;
constexpr size_t kMaxEventMessage = 500;
constexpr size_t kMaxEmail = 128;
constexpr std::string_view kNoConfirmation =
    "No confirmation received from NickServ. Return to IRC setup and use Verify for the saved "
    "nick; do not register again.";

void plain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// An allowed remote with a valid local host, and an Origin naming this server.
bool sameOrigin(const Access& a, const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return AllowedRemote(a, req.remote_addr) && ValidLocalHost(a, host) && req.has_header("Origin") &&
         req.get_header_value("Origin") == "http://" + host;
}

// URL-encoded and multipart bodies alike (the page script may post FormData).
std::string formValue(const httplib::Request& req, const char* name) {
  // A parameter wins over a multipart part of the same name. A missing field gives an empty
  // string, so callers cannot tell it from one left blank.
  if (req.has_param(name)) return req.get_param_value(name);
  auto it = req.files.find(name);
  return it == req.files.end() ? std::string() : it->second.content;
}

// Returns the first match, ignoring case and spaces around the saved host; `host` itself must
// already be trimmed. The pointer leads into irc.Networks, so edits through it change `irc`, and
// it is valid only while that container stays in place.
config::IRCNetwork* findNetwork(config::IRCConfig& irc, std::string_view host) {
  for (config::IRCNetwork& n : irc.Networks) {
    if (EqualFold(Trim(n.Host), host)) return &n;
  }
  return nullptr;
}

bool plainEmail(std::string_view email) {
  return !email.empty() && email.size() <= kMaxEmail &&
         email.find_first_of(" \t\r\n") == std::string_view::npos &&
         transfer::IsPlainMailAddress(email);
}

// At most `max` bytes, cut where a character begins.
std::string cutUTF8(std::string_view s, size_t max) {
  // Repair comes before measuring, because replacing invalid bytes can change the length.
  std::string valid = ReplaceInvalidUTF8(s);
  if (valid.size() <= max) return valid;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that starts
  // one. With max 500 and a three-byte character at 499 to 501, byte 500 is a continuation, end
  // becomes 499 and the whole character is dropped.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xc0) == 0x80) --end;
  return valid.substr(0, end);
}

// The registration stream: one JSON line per event, each sent at once.
class EventStream {
 public:
  EventStream(httplib::DataSink& sink, CancelFunc cancel) : sink_(sink), cancel_(cancel) {}

  void Event(std::string_view kind, std::string_view location = {}, std::string_view message = {},
             int wait_seconds = 0) {
    bool final = kind == "done" || kind == "error";
    // The opening "starting" event counts too, so with a limit of 38 at most 37 more non-final
    // events get through. The final kinds skip the limit because the browser learns the outcome
    // from them.
    if (!final && count_ >= kMaxNickServStreamEvents) return;
    ++count_;
    Json e = Json::object();
    e["kind"] = std::string(kind);
    e["location"] = std::string(location);
    e["message"] = cutUTF8(message, kMaxEventMessage);
    e["wait_seconds"] = wait_seconds;
    std::string line = WriteJson(e) + "\n";
    // A browser that went away ends the dialogue.
    if (!failed_ && !sink_.write(line.data(), line.size())) {
      // After the first failed write nothing more is written and the cancel function is not called
      // again from here; later events are built and dropped.
      failed_ = true;
      cancel_();
    }
  }

 private:
  httplib::DataSink& sink_;
  CancelFunc cancel_;
  int count_ = 0;
  bool failed_ = false;
};

// How a register, retry or verify request ends.
struct Ending {
  // Dialogue takes an empty `error` as success, so each failure needs a text.
  std::string location;  // success: where the browser goes next
  std::string error;     // failure: the text
  int status = 0;        // failure without a stream
  bool page = false;     // failure shown on the setup page
};

Ending failure(int status, std::string error, bool page = false) {
  return {{}, std::move(error), status, page};
}

// A request that passed every check, ready for the dialogue.
struct Prepared {
  NickServRequest request;
  // The host as posted, used to find the network again after the dialogue and to build the
  // redirect.
  std::string host;
};

}  // namespace

std::string NickServRedirectTarget(std::string_view host, std::string_view notice) {
  return "/irc/setup?network=" + QueryEscape(host) + "&notice=" + QueryEscape(notice);
}

namespace {

class Flow {
 public:
  explicit Flow(const NickServFlow& f) : f_(f) {}

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // Method and origin are checked before the path is looked at, so they hold for all routes. A
    // path that is neither reset nor unregistered goes to Dialogue, where one that is not verify
    // or register-retry counts as a first registration.
    if (req.method != "POST") return plain(res, 405, "method not allowed");
    if (!sameOrigin(f_.access, req)) return plain(res, 403, "same-origin action required");
    if (req.path == "/irc/setup/reset") return Reset(req, res);
    if (req.path == "/irc/setup/unregistered") return Unregistered(req, res);
    Dialogue(req, res);
  }

 private:
  // Takes the configuration by value, so the caller's copy, and a network pointer into it, stay
  // usable after the save. The e-mail is copied out first because arguments are evaluated in no
  // fixed order and `irc` is moved in the same call.
  Error Save(config::IRCConfig irc) {
    std::string email = irc.RegistrationEmail;
    return f_.service->UpdateLocalSettings(f_.service->DownloadDir(), std::move(irc), false, email);
  }

  // A separate copy with defaults filled in; changes to it reach the service only through Save.
  config::IRCConfig Current() { return f_.service->IRCConfig().WithDefaults(); }

  void Reset(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > kMaxSmallBody) return plain(res, 400, "invalid form");
    std::string host = Trim(formValue(req, "host"));
    config::IRCConfig irc = Current();
    config::IRCNetwork* n = host.empty() ? nullptr : findNetwork(irc, host);
    if (n == nullptr) return plain(res, 404, "unknown IRC network");
    // A repeated reset, or one for a nick that is already identified, changes nothing and just
    // returns to the setup page. Without this test it would erase a working password.
    if (!n->NickServ.RegistrationPending) return Redirect(res, NickServRedirectTarget(host, ""));
    // Drops the unconfirmed password and marks the nick as still to be registered. From this state
    // either a new registration or the unregistered route is accepted.
    n->NickServ.RegistrationPending = false;
    n->NickServ.RequiresRegistration = true;
    n->NickServ.Enabled = false;
    n->NickServ.Password.clear();
    if (Error err = Save(irc)) {
      Logf("NickServ registration reset failed for network {}: {}", Quote(host), err.message());
      return plain(res, 500,
                   "could not save registration reset; check client logs and configuration "
                   "filesystem");
    }
    Redirect(res, NickServRedirectTarget(host, kNoticeReset));
  }

  void Unregistered(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > kMaxSmallBody) return plain(res, 400, "invalid form");
    std::string host = Trim(formValue(req, "host"));
    config::IRCConfig irc = Current();
    config::IRCNetwork* n = host.empty() ? nullptr : findNetwork(irc, host);
    // A pending registration has to be reset first, since this route clears the password and would
    // otherwise lose credentials NickServ may already know.
    if (n == nullptr || !n->NickServ.RequiresRegistration || n->NickServ.RegistrationPending)
      return plain(res, 409, "no new unregistered nickname to enable");
    n->NickServ.RequiresRegistration = false;
    n->NickServ.Enabled = false;
    n->NickServ.Password.clear();
    if (Save(irc)) return plain(res, 500, "could not save settings");
    Redirect(res, NickServRedirectTarget(host, kNoticeUnregistered));
  }

  // The checks and the stored state before any IRC traffic; false after answering.
  bool Prepare(const httplib::Request& req, httplib::Response& res, Prepared* out) {
    bool verify = req.path == "/irc/setup/verify";
    bool retry = req.path == "/irc/setup/register-retry";
    auto answer = [&](int status, std::string_view message) {
      plain(res, status, message);
      return false;
    };
    if (req.body.size() > kMaxRegisterBody) return answer(400, "invalid form");
    std::string host = Trim(formValue(req, "host"));
    if (host.empty()) return answer(400, "network required");
    config::IRCConfig irc = Current();
    config::IRCNetwork* n = findNetwork(irc, host);
    // The lookup ignores case, but here the posted host must equal the saved one exactly:
    // "IRC.example.net" finds "irc.example.net" and is still refused.
    if (n == nullptr || n->Host != host || Trim(n->Nick).empty())
      return answer(400, "save the IRC network and nick first");
    if (!n->TLS) return answer(400, "NickServ registration requires a verified TLS connection");
    if (!verify && formValue(req, "network_rules_ack") != "yes")
      return answer(400, "confirm that the network permits this registration");
    // Both parts are needed: the flag without a password leaves nothing to verify or retry with.
    // Such a nick counts as not pending, and a first registration may create a new password for
    // it.
    bool has_pending = n->NickServ.RegistrationPending && !n->NickServ.Password.empty();
    if (retry && !has_pending) return answer(409, "no existing pending credentials for this nick");
    if (!verify && !retry && has_pending) {
      return answer(409,
                    "registration is already pending; verify the nick before explicitly "
                    "retrying with the saved credentials");
    }
    if (verify && !has_pending) return answer(409, "no pending registration for this nick");
    std::string email = Trim(formValue(req, "registration_email"));
    if (!verify) {
      if (!plainEmail(email)) return answer(400, "valid registration email required");
      // A password that is not pending belongs to credentials already in use, which a first
      // registration would overwrite.
      if (!retry && !n->NickServ.Password.empty())
        return answer(409, "this nick has configured credentials; use Verify or change the nick");
    }
    // A retry keeps the saved password and may change only the e-mail; the configuration is
    // written only if that differs.
    if (retry && email != n->RegistrationEmail) {
      n->RegistrationEmail = email;
      if (Save(irc)) return answer(500, "could not store registration email");
    }
    if (!verify && !retry) {
      // The new password is saved before anything is sent, so a crash or lost connection after
      // NickServ accepted it does not lose it. If the save fails, the dialogue never starts.
      // Enabled stays false until the nick has been identified.
      auto password = transfer::NewNickServPassword();
      if (!password.ok()) return answer(500, "could not create secure credentials");
      n->RegistrationEmail = email;
      n->NickServ.Password = *password;
      n->NickServ.Enabled = false;
      n->NickServ.RegistrationPending = true;
      n->NickServ.RequiresRegistration = true;
      if (Save(irc)) return answer(500, "could not securely store pending registration");
    }
    std::string code = Trim(formValue(req, "confirmation_code"));
    NickServRequest& r = out->request;
    r.Host = n->Host;
    r.Port = n->Port;
    r.Nick = n->Nick;
    r.Password = n->NickServ.Password;
    r.Email = email;
    r.Code = code;
    // Register and retry share one action. For verify the code decides: "1234" confirms, while an
    // empty or blank field, trimmed to nothing, only verifies.
    r.Action = !verify ? transfer::kNickServRegister
                       : (code.empty() ? transfer::kNickServVerify : transfer::kNickServConfirm);
    out->host = host;
    return true;
  }

  Ending Run(const Context& ctx, Prepared p,
             const std::function<void(const NickServProgress&)>& progress) {
    // `p` is this call's own copy, so the callback is not left behind in the caller's request. It
    // is empty when the answer is not streamed.
    p.request.OnProgress = progress;
    transfer::ManualNickServOutcome out =
        f_.manual ? f_.manual(ctx, p.request) : transfer::ManualNickServ(ctx, p.request);
    // Only this failure and the missing confirmation below ask for the setup page; the others are
    // answered as plain text.
    if (out.err) return failure(502, out.err.message(), true);
    if (out.result.Identified) {
      // The dialogue can take a while and settings may change meanwhile, so the configuration is
      // read again and only this network's NickServ fields are updated. Saving the older copy
      // would undo those changes. If the network or its nick is gone, nothing is stored.
      config::IRCConfig irc = Current();
      config::IRCNetwork* n = findNetwork(irc, p.host);
      if (n == nullptr || !EqualFold(Trim(n->Nick), p.request.Nick))
        return failure(409, "network changed during verification");
      n->NickServ.RegistrationPending = false;
      n->NickServ.RequiresRegistration = false;
      n->NickServ.Enabled = true;
      n->NickServ.Command = "IDENTIFY";
      if (Save(irc)) return failure(500, "could not save verified identity");
      return {NickServRedirectTarget(p.host, kNoticeIdentified)};
    }
    // Nothing is saved here: the pending state and password from Prepare remain, so the user can
    // verify later.
    if (out.result.Pending) return {NickServRedirectTarget(p.host, kNoticePending)};
    return failure(502, std::string(kNoConfirmation), true);
  }

  std::string Page(const std::string& host, const std::string& error) {
    if (f_.render_page) return f_.render_page(host, error);
    // The fallback page translates the error if there is a localizer, then escapes it, as the text
    // can come from outside; a custom renderer gets it untranslated.
    std::string text = f_.l != nullptr ? f_.l->UserError(error) : error;
    return "<!doctype html><meta charset=\"utf-8\"><title>IRC setup</title><p>" + EscapeHTML(text) +
           "</p><p><a href=\"" + EscapeHTML(NickServRedirectTarget(host, "")) +
           "\">IRC setup</a></p>\n";
  }

  void Dialogue(const httplib::Request& req, httplib::Response& res) {
    // Shared because the stream's callback is copyable and runs after this method has returned.
    auto p = std::make_shared<Prepared>();
    // Refusals are answered before the choice of format, so they keep their own status code even
    // for a client that asked for a stream.
    if (!Prepare(req, res, p.get())) return;
    if (!Contains(req.get_header_value("Accept"), "application/x-ndjson")) {
      Ending e = Run(f_.ctx, *p, nullptr);
      if (e.error.empty()) return Redirect(res, e.location);
      if (!e.page) return plain(res, e.status, e.error);
      res.status = e.status;
      res.set_content(Page(p->host, e.error), "text/html; charset=utf-8");
      return;
    }
    res.status = 200;
    // set_header adds a header rather than replacing it, so an existing Cache-Control would be
    // sent twice.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    // Asks a proxy that knows this header to pass each line on at once instead of collecting them.
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the provider after Serve has returned, when `f_` may no longer exist. The
    // copy keeps the context and callbacks alive; what `service` and `l` point to must still
    // outlive the stream.
    NickServFlow copy = f_;
    res.set_chunked_content_provider(
        "application/x-ndjson; charset=utf-8", [copy, p](size_t, httplib::DataSink& sink) {
          auto [ctx, cancel] = WithCancel(copy.ctx);
          EventStream stream(sink, cancel);
          stream.Event("starting");
          Flow flow(copy);
          Ending e = flow.Run(ctx, *p, [&](const NickServProgress& ev) {
            stream.Event(ev.Kind, {}, ev.Message, ev.WaitSeconds);
          });
          if (e.error.empty()) {
            stream.Event("done", e.location);
          } else {
            stream.Event("error", {}, e.error);
          }
          // Cancelling releases the context on the normal path as well, and done() then ends the
          // chunked body.
          cancel();
          sink.done();
          return true;
        });
  }

  // A reference, not a copy: the NickServFlow must outlive this object.
  const NickServFlow& f_;
};

}  // namespace

void NickServFlow::Serve(const httplib::Request& req, httplib::Response& res) const {
  Flow(*this).Serve(req, res);
}

}  // namespace pellomira::webui
