// Answers the admin forces on an endpoint for its next N calls, so that a client's error paths
// (refused credentials, lost leases, server failures, undecodable bodies) can be tested.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "jobserver/reply.h"

namespace pellomira::jobserver {

struct ForcedAnswer {
  int status = 500;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
};

// Thread-safe.
class ForcedResponses {
 public:
  // The endpoint names: "register_start", "register_poll", "config", "lease", "dedupe_claim",
  // "heartbeat", "complete", "release".
  static bool KnownEndpoint(std::string_view endpoint);

  // Admin: {"endpoint", "status", "count" (1), "body" (any JSON; default: a refusal body that
  // fits the status) or "raw_body" (text sent as it is, as text/plain)}. 200 with the pending
  // answers; 400 for a bad request.
  Reply Add(const Json& request);
  // The next forced answer for `endpoint`, consumed; nullopt when none is pending.
  std::optional<ForcedAnswer> Take(std::string_view endpoint);
  Json PendingJson() const;
  void Clear();

 private:
  Json PendingJsonLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<ForcedAnswer>, std::less<>> pending_;
};

}  // namespace pellomira::jobserver
