// Dedupe claims: at most one job at a time downloads the file behind a dedupe key, and a key
// whose job succeeded answers later claims with that job's result.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "jobserver/records.h"

namespace pellomira::jobserver {

// Not thread-safe: the Store serialises every call.
class DedupeClaims {
 public:
  // The DedupeClaimResponse for `key`: "ALREADY_SUCCEEDED" with the result of the job that
  // succeeded; "IN_PROGRESS" while another job holds an unexpired claim; otherwise "CLAIMED",
  // taking over the claim (a new attempt of the same job replaces its old one). A claim lives
  // `ttl` from now. Fails with kErrSecureRandom when no claim id can be drawn.
  Result<Json> Claim(const ClaimRecord& request, std::chrono::seconds ttl, SysTime now);
  // Keeps the attempt's claim on `key` alive until at least `until` (heartbeats).
  void Extend(const std::string& key, const std::string& attempt_id, SysTime until);
  // The attempt completed: its claims remember a "SUCCESS" result, any other result frees them.
  void Settle(const std::string& attempt_id, const Json& result);
  // Frees the attempt's unsettled claims (expired lease, revoked client).
  void Release(const std::string& attempt_id);
  // Drops unsettled claims whose lifetime has passed.
  void Expire(SysTime now);

  Json ToJSON() const;
  Error FromJSON(const Json& j);

 private:
  std::map<std::string, ClaimRecord> claims_;  // by dedupe key
};

}  // namespace pellomira::jobserver
