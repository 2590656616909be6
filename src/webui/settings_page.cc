/*
 * Renders the settings page and handles its form posts, which move the download directory and set
 * or change the password. A post is decoded by settingsForm, checked by passwordProblem and handed
 * to the service; problems the user can correct come back as a rendered page, success as a
 * redirect. The password in memory is shared with other requests behind h.password.mu. Writers
 * hold that mutex across the service call, so that the stored and the in-memory password change
 * together.
 */
#include "webui/settings_page.h"

#include <httplib.h>

#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "config/webui_password.h"
#include "webui/form.h"
#include "webui/page.h"

namespace pellomira::webui {
namespace {

constexpr size_t kMaxSettingsBody = 4096;

void plain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// Takes the mutex shared and releases it on return. Callers must not hold it already, since it is
// not recursive; showPage comes through here, so an error page has to wait until the exclusive
// lock is gone.
bool passwordSet(const Handlers& h) {
  std::shared_lock lock(*h.password.mu);
  return !h.password.password->empty();
}

void showPage(const Handlers& h, httplib::Response& res, std::string_view error) {
  WriteHTML(res, 200, RenderSettings(*h.l, *h.service, passwordSet(h), error));
}

// The form of a settings post; false (after answering 400) when it is too large or malformed.
// Like a browser's form decoder, a body of another encoding carries no fields.
bool settingsForm(const httplib::Request& req, httplib::Response& res, FormValues* form) {
  // The limit is inclusive: 4096 bytes pass, 4097 answer 400. It applies before the encoding is
  // looked at, so it holds for other content types too.
  if (req.body.size() > kMaxSettingsBody) {
    plain(res, 400, "invalid form");
    return false;
  }
  if (!StartsWith(ToLower(req.get_header_value("Content-Type")),
                  "application/x-www-form-urlencoded")) {
    // Success with the form left untouched. ServeFirstPassword has turned such requests away
    // before it gets here.
    return true;
  }
  auto parsed = ParseForm(req.body);
  if (!parsed.ok()) {
    plain(res, 400, "invalid form");
    return false;
  }
  *form = std::move(*parsed);
  return true;
}

// The user text of the two password fields: mismatch or rule error; empty when acceptable.
std::string passwordProblem(const localization::Localizer& l, const std::string& password,
                            const std::string& repeat) {
  // The comparison comes first, so two different entries are reported as a mismatch even when the
  // password also breaks a rule.
  if (password != repeat) return l.T("webui.password_mismatch");
  if (Error err = config::ValidateWebUIPassword(password)) return l.UserError(err.message());
  return {};
}

}  // namespace

bool SameOriginAction(const Access& a, const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return AllowedRemote(a, req.remote_addr) && ValidLocalHost(a, host) && req.has_header("Origin") &&
         req.get_header_value("Origin") == "http://" + host;
}

std::string RenderSettings(const localization::Localizer& l, Service& service, bool password_set,
                           std::string_view error) {
  // Null when the service does not also implement PasswordSetter; the page then hides the password
  // fields.
  auto* setter = dynamic_cast<PasswordSetter*>(&service);
  kainjow::mustache::data d = PageData(l, "settings.title", {"settings.", "webui.", "action."});
  d.set("Error", std::string(error));
  d.set("HasError", !error.empty());
  d.set("DownloadDir", service.DownloadDir());
  d.set("WebUIPasswordEnabled", password_set);
  // One interface offers both operations, so the capability does not depend on the state.
  d.set("ShowWebUIPasswordFields", setter != nullptr);
  return RenderPage("settings.html", d);
}

void ServeSettings(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return showPage(h, res, "");
  FormValues form;
  if (!settingsForm(req, res, &form)) return;
  std::string password = FormValue(form, "webui_password");
  std::string repeat = FormValue(form, "webui_password_repeat");
  // One filled field is enough, so typing just the repetition gives a mismatch message and is not
  // silently ignored.
  bool new_password = !password.empty() || !repeat.empty();
  // Both password checks run before the directory is saved, so a post refused here changes
  // nothing.
  if (new_password) {
    if (!SameOriginAction(h.access, req)) return plain(res, 403, "same-origin action required");
    if (std::string problem = passwordProblem(*h.l, password, repeat); !problem.empty()) {
      return showPage(h, res, problem);
    }
  }

  std::string current = h.service->DownloadDir();
  std::string dir = Trim(FormValue(form, "download_dir"));
  // A blank field means keep the current directory.
  if (dir.empty()) dir = current;
  // Both paths are cleaned for the comparison alone, so two spellings of the same directory save
  // nothing. The service receives the trimmed text as entered.
  if (CleanPath(dir) != CleanPath(current)) {
    config::IRCConfig irc = h.service->IRCConfig().WithDefaults();
    if (Error err =
            h.service->UpdateLocalSettings(dir, irc, irc.AutoRegister, irc.RegistrationEmail)) {
      return showPage(h, res, h.l->UserError(err.message()));
    }
  }

  if (new_password) {
    auto* setter = dynamic_cast<PasswordSetter*>(h.service);
    Error err;
    {
      std::unique_lock lock(*h.password.mu);
      // Read under the same exclusive lock as the update, so a password set by a parallel request
      // is seen and the matching operation is chosen.
      bool set = !h.password.password->empty();
      if (setter == nullptr) {
        err = Error::New(set ? "WebUI password change unavailable"
                             : "WebUI password setup unavailable");
      } else {
        err = set ? setter->ChangeWebUIPassword(password) : setter->SetWebUIPassword(password);
      }
      // Updated only after the service accepted the password; on an error the old one stays in
      // force.
      if (!err) *h.password.password = password;
    }
    // Outside the lock scope, because showPage locks the same mutex.
    if (err) return showPage(h, res, h.l->UserError(err.message()));
  }
  Redirect(res, "/settings");
}

void ServeFirstPassword(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  // Needed in addition to settingsForm, which lets a body of another encoding through as an empty
  // form.
  if (!StartsWith(ToLower(req.get_header_value("Content-Type")),
                  "application/x-www-form-urlencoded")) {
    return plain(res, 415, "form encoding required");
  }
  FormValues form;
  if (!settingsForm(req, res, &form)) return;
  std::string password = FormValue(form, "webui_password");
  std::string problem = passwordProblem(*h.l, password, FormValue(form, "webui_password_repeat"));
  if (!problem.empty()) return showPage(h, res, problem);
  auto* setter = dynamic_cast<PasswordSetter*>(h.service);
  if (setter == nullptr) return plain(res, 501, "password setup unavailable");
  Error err;
  {
    std::unique_lock lock(*h.password.mu);
    // Tested under the exclusive lock: of two first passwords posted at once, the second waits,
    // finds the first in place and gets 409.
    if (!h.password.password->empty()) return plain(res, 409, "password already configured");
    err = setter->SetWebUIPassword(password);
    if (!err) *h.password.password = password;
  }
  if (err) return showPage(h, res, h.l->UserError(err.message()));
  Redirect(res, "/settings");
}

}  // namespace pellomira::webui
