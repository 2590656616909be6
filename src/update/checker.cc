/*
 * Asks the update server for the published release and turns the answer into a Status. Before the
 * request, Check reduces the configured base URL to a bare origin; afterwards it tests status,
 * content type, JSON, version and artifact path in that order and returns an error at the first
 * that fails, not a half-filled Status. The download URL joins that same origin with the published
 * path, so an answer cannot point to another host. The state shared between calls is a compiled
 * pattern and a sentinel error, neither of them changed after it is set up.
 */
#include "update/checker.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <re2/re2.h>

#include <memory>

#include "base/clock.h"
#include "base/strings.h"

namespace pellomira::update {
namespace {

// Compiled once, at the first call; initialisation of a local static is thread-safe. "1.2" and
// "1.2.3-rc1" do not match.
const RE2& versionPattern() {
  static const RE2 re(R"(^v?(\d+)\.(\d+)\.(\d+)$)");
  return re;
}

// The parts of a URL, read with libcurl's parser; `ok` false when it does not parse.
struct URLParts {
  bool ok = false;
  std::string scheme, user, host, port, path, query, fragment;
};

// A missing part and an empty one both give an empty string. The text is copied because libcurl's
// buffer has to go back through curl_free.
std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

URLParts parseAbsolute(const std::string& url) {
  URLParts p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl guesses no scheme, so "example.org" alone does not parse.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return p;
  p.ok = true;
  p.scheme = ToLower(part(u.get(), CURLUPART_SCHEME));
  // User and password are joined because the caller only asks whether there are any.
  p.user = part(u.get(), CURLUPART_USER) + part(u.get(), CURLUPART_PASSWORD);
  p.host = part(u.get(), CURLUPART_HOST);
  p.port = part(u.get(), CURLUPART_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  p.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return p;
}

bool isLoopbackHost(std::string host) {
  if (EqualFold(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Only unreserved characters and the path's own sub-delimiters; nothing that would need
// percent-encoding, and no percent sign either.
bool plainPathChars(std::string_view path) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && kAllowed.find(c) == kAllowed.npos) {
      return false;
    }
  }
  return true;
}

// The reference is appended to the origin as it stands, so it must be a plain absolute path. ".."
// is refused anywhere, even inside a name such as "a..b".
bool validArtifactPath(const std::string& ref) {
  if (!StartsWith(ref, "/downloads/") || StartsWith(ref, "//")) return false;
  if (ref.find_first_of("?#") != std::string::npos) return false;
  if (Contains(ref, "..")) return false;
  return plainPathChars(ref);
}

// An IPv6 host still has its brackets, so the port can be appended directly: "[::1]" and "8080"
// give "[::1]:8080".
std::string hostWithPort(const URLParts& p) {
  std::string host = p.host;
  if (!p.port.empty()) host += ":" + p.port;
  return host;
}

std::string queryValue(std::string_view v) {
  std::string out;
  char* esc = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
  // If escaping fails, the value stays empty and the request is still sent.
  if (esc != nullptr) {
    out = esc;
    curl_free(esc);
  }
  return out;
}

std::string requestQuery(const buildinfo::Info& info) {
  // The build's own names are mapped to those sent to the server: " Darwin" becomes "macos" and
  // "arm" becomes "armv7"; others pass in lower case.
  std::string platform = ToLower(Trim(info.Platform));
  if (platform == "darwin") platform = "macos";
  std::string arch = ToLower(Trim(info.Arch));
  if (arch == "arm") arch = "armv7";
  return "arch=" + queryValue(arch) + "&lang=" + queryValue(info.Language) +
         "&platform=" + queryValue(platform) + "&variant=" + queryValue(info.Variant);
}

// The answer is decoded from its first bytes only; reading on would wait for whatever a server
// sends after them.
constexpr size_t kMaxAnswer = 4096;
// Not a failure: the body callback returns it to end the transfer, and fetchAtMost turns it back
// into success.
const Error kErrAnswerLongEnough = Error::Sentinel("update answer long enough");

// net::Do that keeps the status, the headers and at most `limit` body bytes, and ends the
// transfer as soon as it has them.
Result<net::Response> fetchAtMost(const Context& ctx, const net::Request& req, size_t limit) {
  net::Response head;
  std::string body;
  // The head is kept separately because a transfer ended by the callback returns an error instead
  // of a response.
  auto keep_head = [&head](const net::Response& r) {
    head = r;
    return Error();
  };
  auto keep_body = [&body, limit](std::string_view chunk) {
    // The body never grows past `limit`, so the subtraction cannot wrap. With 4000 bytes held and
    // a chunk of 200, 96 are taken and the transfer ends at 4096.
    body.append(chunk.substr(0, limit - body.size()));
    return body.size() >= limit ? kErrAnswerLongEnough : Error();
  };
  auto resp = net::Do(ctx, req, keep_head, keep_body);
  if (!resp.ok() && !Is(resp.error(), kErrAnswerLongEnough)) return resp.error();
  head.body = std::move(body);
  return head;
}

}  // namespace

Json Status::ToJSON() const {
  Json j = Json::object();
  j["available"] = Available;
  j["installed_version"] = Installed;
  if (!Latest.empty()) j["latest_version"] = Latest;
  if (!DownloadURL.empty()) j["download_url"] = DownloadURL;
  j["checked_at"] = CheckedAt == SysTime{} ? "0001-01-01T00:00:00Z" : FormatRFC3339UTC(CheckedAt);
  if (DevelopmentBuild) j["development_build"] = true;
  return j;
}

Comparison CompareStable(std::string_view a, std::string_view b) {
  uint32_t va[3], vb[3];
  std::string ta = Trim(a), tb = Trim(b);
  // RE2 also fails the match when a number does not fit uint32_t, so a part of 4294967296 gives ok
  // false.
  if (!RE2::FullMatch(ta, versionPattern(), &va[0], &va[1], &va[2]) ||
      !RE2::FullMatch(tb, versionPattern(), &vb[0], &vb[1], &vb[2])) {
    return {};
  }
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides, as a number: 1.10.0 is newer than 1.9.9 because 10 > 9.
    if (va[i] != vb[i]) return {va[i] < vb[i] ? -1 : 1, true};
  }
  return {0, true};
}

Result<Status> Check(const Context& ctx, std::string_view server_base_url,
                     const buildinfo::Info& info, const Transport& transport) {
  Status st;
  st.Installed = info.Version;
  // Such a build cannot be compared either, so Available stays false for it, while the published
  // version is still reported.
  st.DevelopmentBuild = !RE2::FullMatch(Trim(info.Version), versionPattern());

  std::string base = Trim(server_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  URLParts server = parseAbsolute(base);
  // The search in the text itself is needed because a bare "?" or "#" leaves the parsed query or
  // fragment empty.
  if (!server.ok || server.host.empty() || !server.user.empty() || !server.query.empty() ||
      !server.fragment.empty() || (server.path != "" && server.path != "/") ||
      base.find_first_of("?#") != std::string::npos) {
    return Error::New("invalid update server URL");
  }
  if (server.scheme != "https" && !(server.scheme == "http" && isLoopbackHost(server.host))) {
    return Error::New("update server must use HTTPS");
  }
  std::string origin = server.scheme + "://" + hostWithPort(server);

  net::Request req;
  req.url = origin + "/api/client-release/latest?" + requestQuery(info);
  req.headers = {{"Accept", "application/json"}};
  // A redirect therefore arrives as a status other than 200 and is reported as an error.
  req.follow_redirects = false;
  req.timeout = std::chrono::seconds(8);
  auto resp = transport ? transport(ctx, req) : fetchAtMost(ctx, req, kMaxAnswer);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf("update check status {}", resp->status);
  if (!StartsWith(ToLower(resp->Header("Content-Type")), "application/json")) {
    return Error::New("invalid update response content type");
  }
  std::string_view body = resp->body;
  // A replaced transport may return more than the default one. An object not closed within the
  // limit is a JSON error.
  if (body.size() > kMaxAnswer) body = body.substr(0, kMaxAnswer);
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("invalid update response");
  std::string version = JsonString(*parsed, "version");
  std::string artifact = JsonString(*parsed, "download_url");
  // Unlike the installed version this one is not trimmed, so surrounding spaces make it invalid.
  if (!RE2::FullMatch(version, versionPattern())) return Error::New("invalid published version");
  if (!validArtifactPath(artifact)) return Error::New("invalid published artifact path");

  st.Latest = StartsWith(version, "v") ? version.substr(1) : version;
  st.DownloadURL = origin + artifact;
  st.CheckedAt = SystemClock().Now();
  Comparison c = CompareStable(info.Version, version);
  // An equal, newer or incomparable installed version means no update, not an error.
  st.Available = c.ok && c.cmp < 0;
  return st;
}

}  // namespace pellomira::update
