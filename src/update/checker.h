// The check for a newer published client release.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "net/http.h"

namespace pellomira::update {

// The result of a check. A default Status (nothing checked yet) has a zero CheckedAt.
struct Status {
  bool Available = false;
  std::string Installed;
  std::string Latest;
  std::string DownloadURL;
  SysTime CheckedAt{};
  bool DevelopmentBuild = false;

  // Keys available, installed_version, latest_version, download_url, checked_at (RFC 3339,
  // UTC, fractional seconds; year 1 when zero), development_build; empty ones omitted.
  Json ToJSON() const;
  bool operator==(const Status&) const = default;
};

// Compares two "vX.Y.Z" / "X.Y.Z" versions (trimmed): -1, 0 or 1; ok false when either is not
// of that form.
struct Comparison {
  int cmp = 0;
  bool ok = false;
};
Comparison CompareStable(std::string_view a, std::string_view b);

// Sends one request; tests replace it. The default is net::Do.
using Transport = std::function<Result<net::Response>(const Context&, const net::Request&)>;

// Asks `server_base_url` for the published release of this build (GET
// /api/client-release/latest, redirects not followed, 8 s limit with the default transport,
// which reads no more than the first 4096 bytes of the answer that are decoded).
// Errors: "invalid update server URL", "update server must use HTTPS" (plain HTTP only for
// localhost and loopback IPs), "update check status N", "invalid update response content type",
// "invalid published version", "invalid published artifact path", transport and JSON errors.
// Thread-safe.
Result<Status> Check(const Context& ctx, std::string_view server_base_url,
                     const buildinfo::Info& info, const Transport& transport = nullptr);

}  // namespace pellomira::update
