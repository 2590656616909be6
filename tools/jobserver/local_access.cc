/*
 * Decides whether an HTTP request comes from this machine by testing the peer address, the Host
 * header and any Origin header against the loopback names and ranges. The header values are first
 * cut down to a bare host; text that cannot be parsed becomes an empty host, which does not count
 * as loopback, so malformed input is refused.
 */
#include "jobserver/local_access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace pellomira::jobserver {
namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view HostOf(std::string_view authority) {
  // Brackets are kept, and the colons inside them are not taken for a port: "[::1]:8080" gives
  // "[::1]".
  if (StartsWith(authority, "[")) {
    size_t end = authority.find(']');
    return end == std::string_view::npos ? std::string_view() : authority.substr(0, end + 1);
  }
  size_t colon = authority.find(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

// The host of an Origin value "scheme://host[:port]".
std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  // Also covers the Origin "null" that browsers send for opaque origins.
  if (scheme == std::string_view::npos) return {};
  return HostOf(origin.substr(scheme + 3));
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  if (StartsWith(host, "[") && EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback)) return true;
  // An IPv4 address mapped into IPv6 holds its first octet in byte 12.
  return std::equal(v6, v6 + 12, kMappedPrefix) && v6[12] == 127;
}

bool IsLocalRequest(const httplib::Request& req) {
  // The peer address is passed without HostOf, which would cut an unbracketed "::1" at its first
  // colon.
  if (!IsLoopbackHost(req.remote_addr)) return false;
  if (!IsLoopbackHost(HostOf(req.get_header_value("Host")))) return false;
  return !req.has_header("Origin") || IsLoopbackHost(OriginHost(req.get_header_value("Origin")));
}

}  // namespace pellomira::jobserver
