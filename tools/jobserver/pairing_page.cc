/*
 * Serves a small HTML form for approving a pairing code in a browser and handles its submission.
 * The GET handler shows the empty form. The POST handler passes the typed code to the registry
 * through Store::Update and shows the outcome above the same form, so another code can follow at
 * once. Both handlers refuse a non-local request before doing anything else.
 */
#include "jobserver/pairing_page.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "jobserver/local_access.h"

namespace pellomira::jobserver {
namespace {

// `message` can hold text the user typed, so it is escaped here; callers pass it unescaped.
void WritePage(httplib::Response& res, int status, std::string_view message) {
  std::string html =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<title>pellomira job server: pair a client</title></head>\n<body>\n"
      "<h1>Pair a client</h1>\n<p>" +
      EscapeHTML(message) +
      "</p>\n<form method=\"post\" action=\"/clients/new\">\n"
      "<label>Pairing code <input name=\"code\" autocomplete=\"off\" autofocus></label>\n"
      "<button type=\"submit\">Approve</button>\n</form>\n</body></html>\n";
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

void RegisterPairingPage(httplib::Server& http, Store& store) {
  http.Get("/clients/new", [](const httplib::Request& req, httplib::Response& res) {
    if (!IsLocalRequest(req)) return WritePage(res, 403, "This page answers local requests only.");
    WritePage(res, 200, "Enter the code your pellomira client shows.");
  });
  http.Post("/clients/new", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!IsLocalRequest(req)) return WritePage(res, 403, "This page answers local requests only.");
    std::string code = req.get_param_value("code");
    // Only "code" is sent, so the registry matches by normalized code: "abcd efgh" finds
    // "ABCD-EFGH", and an empty code gets its 404.
    Reply reply = store.Update([&](State& s, SysTime) {
      return s.registry.Decide(Json{{"code", code}}, "approve");
    });
    if (reply.status == 200) {
      return WritePage(res, 200, "Code " + code + " approved: the client is paired.");
    }
    WritePage(res, reply.status,
              "Code " + code + " not approved: " + JsonString(reply.body, "message"));
  });
}

}  // namespace pellomira::jobserver
