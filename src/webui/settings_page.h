// The settings page: the download directory and the web interface password.
#pragma once

#include <string_view>

#include "webui/handlers.h"

namespace pellomira::webui {

// GET renders the page. POST (form body of at most 4096 bytes) saves a changed download
// directory through UpdateLocalSettings, then sets or changes the password when one was
// entered twice, and redirects 303 to "/settings". Refusals: 400 "invalid form", 403
// "same-origin action required" (a password without a same-origin request). Mismatching
// fields, password rule errors, service errors and a missing capability ("WebUI password
// change unavailable", "WebUI password setup unavailable") re-render the page with status 200;
// a directory saved before a password failure stays saved.
void ServeSettings(const Handlers& h, const httplib::Request& req, httplib::Response& res);

// POST "/settings/webui-password": the first password, once its route's guard has checked the
// same-origin action (403 "same-origin action required"). 415 "form encoding required", 400
// "invalid form", 501 "password setup unavailable", 409 "password already configured"; mismatch and
// rule errors re-render the page; success sets the server's password at once and redirects 303 to
// "/settings".
void ServeFirstPassword(const Handlers& h, const httplib::Request& req, httplib::Response& res);

// The settings page; `error` is a text for the user (empty: none).
std::string RenderSettings(const localization::Localizer& l, Service& service, bool password_set,
                           std::string_view error);

// An allowed remote, a valid local host and an Origin of exactly "http://" + Host.
bool SameOriginAction(const Access& a, const httplib::Request& req);

}  // namespace pellomira::webui
