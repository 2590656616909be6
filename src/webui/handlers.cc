/*
 * Answers the web interface's pages and JSON endpoints. Handlers::Serve looks the path up in
 * kRoutes, checks the method, then the route's guard, and only then runs the handler, which calls
 * the service and writes the response. Endpoints that not every service offers find their
 * interface with dynamic_cast and answer 501 when it is absent. The index page and the status
 * endpoint both build their data through StatusJSON, so the first paint and later polls show the
 * same fields.
 */
#include "webui/handlers.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "webui/form.h"
#include "webui/free_space.h"
#include "webui/irc_setup_page.h"
#include "webui/nickserv_flow.h"
#include "webui/page.h"
#include "webui/settings_page.h"

namespace pellomira::webui {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxActionBody = 2048;
constexpr size_t kMaxJobID = 128;

void plain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void json(httplib::Response& res, int status, const Json& body,
          const char* type = "application/json") {
  res.status = status;
  res.set_content(WriteJson(body) + "\n", type);
}

void ok(httplib::Response& res) { json(res, 200, Json{{"ok", true}}); }

// The raw message goes through UserError first, so the page gets localized text in "error" and
// never the message as the service wrote it.
void jsonError(httplib::Response& res, const localization::Localizer& l, int status,
               const Error& err) {
  Json body;
  body["error"] = l.UserError(err.message());
  body["ok"] = false;
  json(res, status, body);
}

// The value after "key=" up to the next ";" or blank, from the lower-cased text's first match.
std::string looseValue(std::string_view text, std::string_view lower, std::string_view key) {
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  std::string_view rest = text.substr(at + key.size());
  std::string v = Trim(rest.substr(0, rest.find_first_of("; ")));
  return v.empty() ? Trim(rest) : v;
}

bool allowedLocalAction(const Access& a, const httplib::Request& req, std::string_view action) {
  std::string host = req.get_header_value("Host");
  if (!AllowedRemote(a, req.remote_addr)) return false;
  if (req.get_header_value("X-Pellomira-Local-Action") != action) return false;
  if (!ValidLocalHost(a, host)) return false;
  return !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host;
}

bool jsonContentType(const httplib::Request& req) {
  return StartsWith(ToLower(req.get_header_value("Content-Type")), "application/json");
}

// Decodes an action body: an object of at most 2048 bytes with only the allowed keys.
bool decodeAction(const httplib::Request& req, bool strict, std::string* job_id, bool* all) {
  if (req.body.size() > kMaxActionBody) return false;
  auto parsed = ParseJson(req.body);
  if (!parsed.ok() || !parsed->is_object()) return false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "job_id") {
      if (!it->is_string()) return false;
      *job_id = it->get<std::string>();
    } else if (it.key() == "all" && all != nullptr) {
      if (!it->is_boolean()) return false;
      *all = it->get<bool>();
    } else if (strict) {
      return false;
    }
  }
  return true;
}

// A whole-number query parameter in [0, max]; `fallback` when absent or not a number.
size_t queryCount(const httplib::Request& req, const char* key, size_t fallback, size_t max) {
  if (!req.has_param(key)) return fallback;
  const std::string v = req.get_param_value(key);
  // At most nine digits, so std::stoul can neither throw nor overflow. With max 100, "250" gives
  // 100, while "-1" and "1234567890" give the fallback.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::min<size_t>(std::stoul(v), max);
}

// Built once, on first use, from the keys of the English catalog; the texts themselves come later
// from the page's own localizer. No prefix here begins with another one, so a key is listed at
// most once. A new family of page texts needs its prefix added, or the page does not receive it.
const std::vector<std::string>& pageTextKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    const auto* catalog = localization::Catalog("en");
    if (catalog == nullptr) return out;
    for (const auto& [key, value] : *catalog) {
      for (const char* prefix : {"web.", "action.", "archive.", "history.", "update.", "notice.",
                                 "pairing.", "idle.", "status_code.", "time.", "console.stage."}) {
        if (StartsWith(key, prefix)) out.push_back(key);
      }
    }
    return out;
  }();
  return keys;
}

}  // namespace

// Reads the network and channel out of an error text in two passes: first fields that stand alone
// between ";", then, for whatever is still empty, the first match anywhere. "NickServ identify
// failed: network=Foo; channel=#bar" yields the channel in the first pass and "Foo" in the second,
// and the link "/irc/setup?channel=%23bar&network=Foo". The link is set even when no marker
// matched, because the index page uses it in any case.
IRCAuthProblem DetectIRCAuthProblem(std::string_view text) {
  IRCAuthProblem p;
  std::string lower = ToLower(text);
  // Compared with the lower-cased text, so a marker added here must be lower case.
  for (const char* marker : {"irc_registered_nick_required", "nickserv identify failed",
                             "nickserv register failed", "sasl_auth_failed"}) {
    if (Contains(lower, marker)) p.required = true;
  }
  for (const std::string& raw : Split(text, ";")) {
    std::string partv = Trim(raw);
    std::string pl = ToLower(partv);
    // Both prefixes are eight characters long, hence substr(8). If a field occurs twice, the later
    // one wins.
    if (StartsWith(pl, "network=")) p.network = Trim(partv.substr(8));
    if (StartsWith(pl, "channel=")) p.channel = Trim(partv.substr(8));
  }
  if (p.network.empty()) p.network = looseValue(text, lower, "network=");
  if (p.channel.empty()) p.channel = looseValue(text, lower, "channel=");
  std::string query;
  if (!p.channel.empty()) query += "channel=" + QueryEscape(p.channel);
  if (!p.network.empty())
    query += (query.empty() ? "" : "&") + ("network=" + QueryEscape(p.network));
  p.link = query.empty() ? "/irc/setup" : "/irc/setup?" + query;
  return p;
}

// Takes the snapshot by value because it overwrites fields with localized text and empties the log
// list; the caller's snapshot keeps its raw values.
Json StatusJSON(observe::Snapshot s, const localization::Localizer& l) {
  // Must run before LastError is replaced below, since the markers and the network and channel
  // fields are searched in the raw text.
  IRCAuthProblem p = DetectIRCAuthProblem(s.LastError);
  s.PairingStatus = s.PairingStatus.empty() ? "" : l.Status(s.PairingStatus);
  s.LastDownloadStatus = s.LastDownloadStatus.empty() ? "" : l.Status(s.LastDownloadStatus);
  s.LastError = s.LastError.empty() ? "" : l.UserError(s.LastError);
  s.LastPoll = l.FormatTimestamp(s.LastPoll);
  s.PairingExpiry = l.FormatTimestamp(s.PairingExpiry);
  s.LastErrorAt = l.FormatTimestamp(s.LastErrorAt);
  // The log lines are most of a snapshot: moved into the answer rather than copied again.
  std::vector<std::string> logs = std::move(s.Logs);
  s.Logs.clear();
  Json j = s.ToJSON();
  if (!logs.empty()) {
    Json lines = Json::array();
    for (std::string& line : logs) lines.push_back(std::move(line));
    // Set only when there are lines; otherwise "logs" stays as ToJSON wrote it for an empty list.
    j["logs"] = std::move(lines);
  }
  j["irc_auth_required"] = p.required;
  if (!p.network.empty()) j["irc_auth_network"] = p.network;
  if (!p.channel.empty()) j["irc_auth_channel"] = p.channel;
  if (!p.link.empty()) j["irc_auth_setup_link"] = p.link;
  return j;
}

// Gives the page the same values twice: as JSON for the script, and as ready text under "S" for
// the first paint. Localized fields are read back from the status JSON, raw ones straight from the
// snapshot.
std::string RenderIndex(const localization::Localizer& l, const observe::Snapshot& snap,
                        const FreeSpaceReport& space) {
  kainjow::mustache::data d;
  SetSharedHead(d, l, l.T("web.title"));
  Json texts = Json::object();
  kainjow::mustache::data t;
  for (const std::string& key : pageTextKeys()) {
    std::string text = l.T(key);
    texts[key] = text;
    // Mustache reads a dot in a name as a step into a nested object, so "web.title" is stored as
    // "web_title" for the template. The script's JSON keeps the dotted key.
    t.set(ReplaceAll(key, ".", "_"), text);
  }
  d.set("t", t);
  // Safe inside <script>: the writer escapes <, > and &.
  d.set("TextsJSON", WriteJson(texts));
  IRCAuthProblem p = DetectIRCAuthProblem(snap.LastError);
  d.set("IRCSetupLink", p.link);

  // The first paint shows the current values; the script takes over from the same data.
  Json status = StatusJSON(snap, l);
  AddFreeSpace(status, space);
  d.set("StatusJSON", WriteJson(status));
  const std::string dash = "\u2014";
  auto or_dash = [&](const std::string& v) { return v.empty() ? dash : v; };
  kainjow::mustache::data s;
  s.set("pairing_status", JsonString(status, "pairing_status"));
  s.set("pairing_code", JsonString(status, "pairing_code"));
  s.set("connected_text", l.T(snap.Connected ? "web.yes" : "web.no"));
  s.set("running_text", l.T(snap.Running ? "web.yes" : "web.no"));
  s.set("server_url", or_dash(snap.ServerURL));
  s.set("client_id", or_dash(snap.ClientID));
  s.set("last_poll", or_dash(JsonString(status, "last_poll")));
  s.set("current_job", or_dash(snap.CurrentJob));
  std::string last = snap.LastDownload;
  std::string last_status = JsonString(status, "last_download_status");
  // The separator appears only when both parts exist; a status alone stands without it, and if
  // both are empty the dash is shown.
  if (!last_status.empty()) last += (last.empty() ? "" : " \u00b7 ") + last_status;
  s.set("last_download_text", or_dash(last));
  s.set("last_error", or_dash(JsonString(status, "last_error")));
  // Red only for an error; the dash of an empty field stays plain.
  s.set("has_error", !snap.LastError.empty());
  s.set("free_text", space.known ? FormatBytes(space.bytes) : dash);
  std::string logs;
  for (const std::string& line : snap.Logs) logs += line + "\n";
  s.set("logs_text", logs);
  d.set("S", s);
  d.set("Paired", snap.Paired);
  return RenderPage("index.html", d);
}

// Divides by 1024 until the value is below 1024 or the last unit is reached, so very large sizes
// stay in TiB. Values below 10 get two decimals, others one: 1536 gives "1.50 KiB", 10240 gives
// "10.0 KiB", and 1023 stays "1023 B".
std::string FormatBytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t i = 0;
  while (v >= 1024 && i + 1 < std::size(kUnits)) {
    v /= 1024;
    ++i;
  }
  if (i == 0) return fmt::format("{} B", n);
  return fmt::format("{:.{}f} {}", v, v < 10 ? 2 : 1, kUnits[i]);
}

namespace {

Json statusWithSpace(const Handlers& h) {
  // `state` may be null, and an empty snapshot then stands in for it; `l` and `service` are
  // dereferenced unchecked and must be set.
  Json j = StatusJSON(h.state ? h.state->Snapshot() : observe::Snapshot{}, *h.l);
  AddFreeSpace(j, DownloadFolderSpace(h.service->DownloadDir()));
  return j;
}

void serveIndex(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(RenderIndex(*h.l, h.state ? h.state->Snapshot() : observe::Snapshot{},
                              DownloadFolderSpace(h.service->DownloadDir())),
                  "text/html; charset=utf-8");
}

void serveStatus(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  json(res, 200, statusWithSpace(h));
}

void serveArchiveSettings(const Handlers&, const httplib::Request&, httplib::Response& res) {
  plain(res, 410, "managed in pellomira portal");
}

// History rows with the user text beside each error code, which the page shows only as a detail.
template <typename Item>
Json rowsWithErrorText(const std::vector<Item>& items, std::string Item::*code,
                       const localization::Localizer& l) {
  Json rows = Json::array();
  for (const Item& it : items) {
    Json row = it.ToJSON();
    if (!(it.*code).empty()) row["error_text"] = l.UserError(it.*code);
    rows.push_back(std::move(row));
  }
  return rows;
}

void serveUpdate(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  auto* cap = dynamic_cast<UpdateStatusProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "unavailable");
  json(res, 200, cap->UpdateStatus().ToJSON());
}

void serveHistory(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  auto* cap = dynamic_cast<DownloadHistoryProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "history unavailable");
  auto items = cap->DownloadHistory(h.ctx, 100);
  // The cause is not sent to the client; only this fixed text is.
  if (!items.ok()) return plain(res, 500, "history unavailable");
  json(res, 200, rowsWithErrorText(*items, &journal::DownloadHistoryItem::LastErrorCode, *h.l),
       "application/json; charset=utf-8");
}

void serveFinished(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  auto* cap = dynamic_cast<FinishedDownloadsProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "history unavailable");
  // The offset is capped at kFinishedKeepCount, and the answer repeats the capped value, not the
  // one requested.
  size_t offset = queryCount(req, "offset", 0, journal::kFinishedKeepCount);
  size_t limit = queryCount(req, "limit", 20, 100);
  // A limit of 0 counts as not given and becomes 20.
  journal::FinishedPage page = cap->FinishedDownloads(offset, limit == 0 ? 20 : limit);
  Json items = Json::array();
  for (const auto& it : page.Items) items.push_back(it.ToJSON());
  Json body = Json::object();
  body["total"] = page.Total;
  body["offset"] = offset;
  body["items"] = std::move(items);
  json(res, 200, body, "application/json; charset=utf-8");
}

void serveHide(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  if (!jsonContentType(req)) return plain(res, 415, "JSON required");
  auto* cap = dynamic_cast<DownloadHistoryProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "history unavailable");
  std::string job_id;
  bool all = false;
  if (!decodeAction(req, true, &job_id, &all)) return plain(res, 400, "invalid request");
  // A request names either one job or all of them. "all" together with a job id is refused, and
  // without "all" the id must be non-blank and at most kMaxJobID bytes.
  if (all && !job_id.empty()) return plain(res, 400, "invalid request");
  if (!all && (job_id.size() > kMaxJobID || Trim(job_id).empty())) {
    return plain(res, 400, "invalid request");
  }
  if (Error err = cap->HideDownloadHistory(h.ctx, job_id, all)) {
    return jsonError(res, *h.l, 409, err);
  }
  ok(res);
}

void serveArchives(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  auto* cap = dynamic_cast<ArchiveHistoryProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "archive history unavailable");
  auto items = cap->ArchiveHistory(h.ctx, 100);
  if (!items.ok()) return plain(res, 500, "archive history unavailable");
  json(res, 200, rowsWithErrorText(*items, &archive::Item::ErrorCode, *h.l),
       "application/json; charset=utf-8");
}

void serveRetry(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  if (!jsonContentType(req)) return plain(res, 415, "JSON required");
  auto* cap = dynamic_cast<ArchiveHistoryProvider*>(h.service);
  if (cap == nullptr) return plain(res, 501, "retry unavailable");
  std::string job_id;
  // Not strict: keys other than "job_id" are ignored here, whereas serveHide refuses keys it does
  // not know.
  if (!decodeAction(req, false, &job_id, nullptr)) return plain(res, 400, "invalid request");
  if (Trim(job_id).empty() || job_id.size() > kMaxJobID) return plain(res, 400, "invalid job id");
  if (Error err = cap->RetryArchive(h.ctx, job_id)) {
    return jsonError(res, *h.l, 409, err);
  }
  ok(res);
}

void answerAction(const Handlers& h, httplib::Response& res, const Error& err) {
  if (err) return jsonError(res, *h.l, 500, err);
  ok(res);
}

void serveStart(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  answerAction(h, res, h.service->Start());
}

void serveStop(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  answerAction(h, res, h.service->Stop());
}

void serveRepair(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  answerAction(h, res, h.service->StartRePair());
}

// Bounds the connection test to 12 seconds within h.ctx, so a server that does not answer cannot
// hold the request longer if the test honours its context. A failure is answered 502, unlike the
// 500 of the other service actions.
void serveTest(const Handlers& h, const httplib::Request&, httplib::Response& res) {
  auto [test_ctx, cancel] = WithTimeout(h.ctx, 12s);
  Error err = h.service->TestConnection(test_ctx);
  cancel();
  if (err) return jsonError(res, *h.l, 502, err);
  ok(res);
}

void serveNickServFlow(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  const localization::Localizer& loc = *h.l;
  Service* service = h.service;
  // The flow calls this to show the setup page again with an error. It holds a reference and a
  // plain pointer, so the localizer and the service must outlive it; the flow object itself is a
  // temporary that ends with the Serve call.
  SetupPageRenderer page = [&loc, service](const std::string& host, const std::string& error) {
    IRCSetupView view{host, "", "", loc.UserError(error)};
    return RenderIRCSetup(loc, service->IRCConfig().WithDefaults(), view);
  };
  NickServFlow{h.service, h.access, h.l, {}, page, h.ctx}.Serve(req, res);
}

using enum RouteMethods;
using enum RouteGuard;

// The path, its methods, what it checks before its handler, and the handler. Every POST has
// already passed the server's same-origin check; the guards here are the route's own.
constexpr Route kRoutes[] = {
    {"/", kAny, kNone, serveIndex},
    {"/api/status", kAny, kNone, serveStatus},
    {"/api/archive-settings", kAny, kNone, serveArchiveSettings},
    {"/api/update", kGet, kNone, serveUpdate},
    {"/api/history", kGet, kAllowedRemote, serveHistory},
    {"/api/history/finished", kGet, kAllowedRemote, serveFinished},
    {"/api/history/hide", kPost, kHideAction, serveHide},
    {"/api/archives", kGet, kAllowedRemote, serveArchives},
    {"/api/archives/retry", kPost, kRetryAction, serveRetry},
    {"/api/start", kPost, kNone, serveStart},
    {"/api/stop", kPost, kNone, serveStop},
    {"/api/test", kPost, kNone, serveTest},
    {"/api/repair", kPost, kNone, serveRepair},
    // A posted password needs a same-origin action; the page checks that itself, because the
    // same form also saves the download directory alone.
    {"/settings", kGetOrPost, kNone, ServeSettings},
    {"/settings/webui-password", kPost, kSameOriginAction, ServeFirstPassword},
    {"/irc/setup", kGetOrPost, kNone, ServeIRCSetup},
    {"/irc/setup/register", kPost, kSameOriginAction, serveNickServFlow},
    {"/irc/setup/register-retry", kPost, kSameOriginAction, serveNickServFlow},
    {"/irc/setup/verify", kPost, kSameOriginAction, serveNickServFlow},
    {"/irc/setup/reset", kPost, kSameOriginAction, serveNickServFlow},
    {"/irc/setup/unregistered", kPost, kSameOriginAction, serveNickServFlow},
};

bool methodAllowed(RouteMethods methods, const std::string& m) {
  // HEAD is accepted wherever GET is.
  const bool get = m == "GET" || m == "HEAD";
  switch (methods) {
    case kAny:
      return true;
    case kGet:
      return get;
    case kPost:
      return m == "POST";
    case kGetOrPost:
      return get || m == "POST";
  }
  return false;
}

// The guard's refusal as status and text; status 0 when the request passes.
std::pair<int, std::string_view> refusal(RouteGuard guard, const Access& a,
                                         const httplib::Request& req) {
  switch (guard) {
    case kNone:
      return {0, {}};
    case kAllowedRemote:
      if (AllowedRemote(a, req.remote_addr)) return {0, {}};
      return {403, "local access only"};
    case kHideAction:
      if (allowedLocalAction(a, req, "history-hide")) return {0, {}};
      return {403, "local access only"};
    case kRetryAction:
      if (allowedLocalAction(a, req, "retry")) return {0, {}};
      return {403, "local access only"};
    case kSameOriginAction:
      if (SameOriginAction(a, req)) return {0, {}};
      return {403, "same-origin action required"};
  }
  // A guard value without a case above is refused rather than let through.
  return {403, "local access only"};
}

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

void Handlers::Serve(const httplib::Request& req, httplib::Response& res) const {
  // A path without a row of its own gets the first row, so "/" must stay first in kRoutes: "/foo"
  // is answered with the index page. Paths match exactly, so "/settings/" does not reach
  // "/settings".
  const Route* route = &kRoutes[0];
  for (const Route& r : kRoutes) {
    if (r.path == req.path) route = &r;
  }
  // Checked before the guard, so a wrong method is answered 405 even to a client the guard would
  // refuse with 403.
  if (!methodAllowed(route->methods, req.method)) return plain(res, 405, "method not allowed");
  if (auto [status, text] = refusal(route->guard, access, req); status != 0) {
    return plain(res, status, text);
  }
  route->handler(*this, req, res);
}

}  // namespace pellomira::webui
