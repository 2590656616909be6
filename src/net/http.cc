#include "net/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "net/address.h"

namespace pellomira::net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  bool follow_redirects = true;
  const HeadersHook* on_headers = nullptr;
  const BodySink* sink = nullptr;
  Response response;
  long block_status = 0;  // of the header block being read
  bool headers_done = false;
  bool new_header_block = true;
  Error abort;  // set by a callback that stopped the transfer
  CURL* easy = nullptr;
  int reached = -1;              // greatest depthOf of the addresses requests went to so far
  std::vector<uint8_t> refused;  // address a redirect led inward to, until a request goes out
};

// How far out an address lies: 0 this machine, 1 the local networks, 2 anywhere else.
int depthOf(const std::vector<uint8_t>& ip) {
  switch (ScopeOf(ip)) {
    case AddressScope::kUnspecified:  // connecting to it reaches this machine
    case AddressScope::kLoopback:
      return 0;
    case AddressScope::kLinkLocal:
    case AddressScope::kPrivate:
    case AddressScope::kMulticast:
      return 1;
    case AddressScope::kGlobal:
      break;
  }
  return 2;
}

// A request may go as far in as the first one went, never further: once it reached a public
// address, a redirect cannot lead into the local networks or this machine.
bool inward(Transfer* t, const std::vector<uint8_t>& ip) {
  if (ip.empty()) return false;
  if (t->reached >= 0 && depthOf(ip) < t->reached) {
    t->refused = ip;
    return true;
  }
  return false;
}

// Runs before each new connection of a followed redirect: an inward address is never contacted.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && inward(t, IPOf(&addr->addr))) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Runs before each request is sent, on a new or reused connection, with the address it goes to.
int OnPrereq(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  std::vector<uint8_t> ip = ParseIP(primary_ip ? primary_ip : "");
  if (inward(t, ip)) return CURL_PREREQFUNC_ABORT;
  if (!ip.empty()) t->reached = std::max(t->reached, depthOf(ip));
  t->refused.clear();  // another address of the same host was good enough
  return CURL_PREREQFUNC_OK;
}

Error FinishHeaders(Transfer* t);

// The status of a status line ("HTTP/1.1 404 Not Found", "HTTP/2 200"); 0 when unreadable.
long StatusOf(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view code = line.substr(sp + 1, 3);
  long status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return code.size() == 3 ? status : 0;
}

// Whether the header block that just ended is the answer itself rather than an interim one
// (1xx) or a redirect the transfer goes on to follow.
bool FinalBlock(const Transfer& t) {
  long status = t.block_status;
  if (status >= 100 && status < 200) return false;
  bool redirect = status >= 300 && status < 400 && status != 304;
  return !(redirect && t.follow_redirects && !t.response.Header("Location").empty());
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    // Each redirect or 1xx answer starts a new block; keep only the last one.
    t->response.headers.clear();
    t->block_status = StatusOf(line);
    return size * n;
  }
  if (TrimView(line).empty()) {
    // The status decides at the end of the headers, so an error answer whose body stalls or
    // breaks off is still reported by its status.
    if (!t->headers_done && FinalBlock(*t)) {
      if (Error err = FinishHeaders(t)) {
        t->abort = err;
        return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

Error FinishHeaders(Transfer* t) {
  if (t->headers_done) return {};
  t->headers_done = true;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  if (t->on_headers && *t->on_headers) return (*t->on_headers)(t->response);
  return {};
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (Error err = FinishHeaders(t)) {
    t->abort = err;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->sink && *t->sink) {
    if (Error err = (*t->sink)(std::string_view(data, len))) {
      t->abort = err;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, len);
  }
  return len;
}

std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

// Go-like text of a transport failure.
std::string TransportText(CURLcode code, CURL* easy, const char* errbuf, const std::string& url) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + HostOf(url) + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: no such host";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) {
        return "dial tcp " + HostOf(url) + ": connect: network is unreachable";
      }
      return "dial tcp " + HostOf(url) + ": connect: connection refused";
    case CURLE_OPERATION_TIMEDOUT:
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_errno == ECONNRESET) return "read: connection reset by peer";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    default:
      break;
  }
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  // Go's texts start in lower case, but an acronym ("SSL certificate problem") stays as it is.
  bool acronym = detail.size() > 1 && std::isupper(static_cast<unsigned char>(detail[1]));
  if (!detail.empty() && !acronym) {
    detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
  }
  return detail;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

const std::string& UserAgent() {
  static const std::string agent = "pellomira/" + buildinfo::Current().Version;
  return agent;
}

// The address the transfer last asked for: the redirect target once one was followed.
std::string CurrentURL(CURL* easy, const std::string& fallback) {
  char* eff = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
  return eff && *eff ? std::string(eff) : fallback;
}

void Configure(CURL* easy, const Request& req, curl_slist* headers, Transfer* t, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (end == start || at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string OpName(std::string_view method) {
  std::string lower = ToLower(method);
  if (!lower.empty()) lower[0] = static_cast<char>(lower[0] - 'a' + 'A');
  return lower;
}

Result<Response> Do(const Context& ctx, const Request& req, const HeadersHook& on_headers,
                    const BodySink& sink) {
  GlobalInit();
  auto op_for = [&req](const std::string& url) {
    return OpName(req.method) + " " + Quote(RedactURL(url));
  };
  std::string op = op_for(req.url);
  if (Error err = ctx.Err()) return Error::Wrap(err, op + ": " + err.message());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New(op + ": cannot create HTTP client");
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  for (const auto& [k, v] : req.headers) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Transfer t;
  t.follow_redirects = req.follow_redirects;
  t.on_headers = &on_headers;
  t.sink = &sink;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(easy.get(), req, headers.get(), &t, errbuf);
  curl_multi_add_handle(multi.get(), easy.get());
  CURLM* m = multi.get();
  auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (ctx.Done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (ctx.Done()) break;
  }
  wake.Release();
  curl_multi_remove_handle(m, easy.get());

  if (t.abort) return t.abort;
  std::string current = CurrentURL(easy.get(), req.url);
  if (Error err = ctx.Err()) return Error::Wrap(err, op_for(current) + ": " + err.message());
  bool refused = result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK;
  if (refused && !t.refused.empty()) {
    return Error::Wrap(kErrRedirectPrivateAddressRejected,
                       op_for(current) + ": " + kErrRedirectPrivateAddressRejected.message() +
                           ": " + IPText(t.refused));
  }
  if (result != CURLE_OK) {
    return Error::New(op_for(current) + ": " + TransportText(result, easy.get(), errbuf, current));
  }
  if (Error err = FinishHeaders(&t)) return err;
  t.response.effective_url = current;
  return std::move(t.response);
}

}  // namespace pellomira::net
