// HTTP client over libcurl: one request at a time per call, bounded by a context and an optional
// overall time limit, with Go-style error texts that the user-error mapping recognises.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Duration timeout{0};           // whole request, headers and body; 0 = no limit
  bool follow_redirects = true;  // at most 10, as an ordinary client does
};

struct Response {
  long status = 0;
  Headers headers;   // of the final response, in arrival order
  std::string body;  // filled only when no body sink is given
  std::string effective_url;

  // First value of a header, compared without case; empty when absent.
  std::string Header(std::string_view name) const;
};

// A followed redirect led inward, checked on the address each connection goes to: from a public
// address to a private, link-local or loopback one, or from a private or link-local one to
// this machine (loopback). Where the first request went decides nothing by itself, so a URL on
// the user's own network stays usable.
inline const Error kErrRedirectPrivateAddressRejected =
    Error::Sentinel("http_redirect_private_address_rejected");

// Called once when the final response's status and headers are known, before any body byte;
// an error aborts the request and is returned unchanged.
using HeadersHook = std::function<Error(const Response&)>;
// Receives the body in chunks as it arrives; an error aborts the request and is returned
// unchanged. May block (rate limiting), preferably with the context's own waits.
using BodySink = std::function<Error(std::string_view chunk)>;

// Performs `req`, sending "User-Agent: pellomira/VERSION" unless `req` sets its own. Returns the
// response for every HTTP status (status errors are the caller's call); the status and headers
// are final, and `on_headers` runs, as soon as the final header block has ended. Error texts
// name the address being fetched when the failure happened (after redirects: the last one),
// with RedactURL applied. Transport failures read like Go's: `Get "URL": dial tcp: lookup HOST: no
// such host`,
// `... connect: connection refused`, `... connect: network is unreachable`,
// `... context deadline exceeded (Client.Timeout exceeded while awaiting headers)`,
// `... unexpected EOF`. A redirect that leads inward (see kErrRedirectPrivateAddressRejected) is
// not sent: `Get "URL": http_redirect_private_address_rejected: ADDRESS` wrapping that sentinel,
// with URL the redirect's target. When `ctx` ends, the request stops within milliseconds and the
// error wraps ctx.Err() (Is(err, kErrCanceled) / Is(err, kErrDeadlineExceeded) hold). Thread-safe.
Result<Response> Do(const Context& ctx, const Request& req, const HeadersHook& on_headers = nullptr,
                    const BodySink& sink = nullptr);

// `url` with its user information (user name and password) replaced by "***", for every text
// that shows an address: "http://user:pw@host/f" gives "http://***@host/f". Other text is
// returned unchanged.
std::string RedactURL(std::string_view url);

// Go's url.Error operation name for a method: "Get", "Post", "Head", ...
std::string OpName(std::string_view method);

}  // namespace pellomira::net
