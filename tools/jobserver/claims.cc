/*
 * Keeps one claim per dedupe key so that two jobs do not do the same work at once. Claim opens a
 * lease for an attempt, Extend prolongs it, and Settle either keeps it for good with its result or
 * frees the key. Release and Expire drop unfinished claims; succeeded ones stay.
 */
#include "jobserver/claims.h"

#include "base/random.h"

namespace pellomira::jobserver {

Result<Json> DedupeClaims::Claim(const ClaimRecord& request, std::chrono::seconds ttl,
                                 SysTime now) {
  Json body = Json::object();
  auto it = claims_.find(request.dedupe_key);
  // Success is tested first and regardless of expiry, so even the same job gets the stored result.
  if (it != claims_.end() && it->second.succeeded) {
    body["status"] = "ALREADY_SUCCEEDED";
    body["lease_expires_at"] = TimeText(it->second.expires_at);
    body["result_job_id"] = it->second.job_id;
    body["result"] = it->second.result;
    return body;
  }
  // The job holding the lease may claim again at once; another must wait until expires_at is no
  // longer later than now.
  if (it != claims_.end() && it->second.job_id != request.job_id && it->second.expires_at > now) {
    body["status"] = "IN_PROGRESS";
    body["lease_expires_at"] = TimeText(it->second.expires_at);
    return body;
  }
  // Drawn before the map changes, so a failure leaves the old claim intact.
  auto claim_id = RandomHex(8);
  if (!claim_id.ok()) return claim_id.error();
  ClaimRecord claim = request;
  claim.claim_id = std::move(*claim_id);
  claim.expires_at = now + ttl;
  body["status"] = "CLAIMED";
  body["claim_id"] = claim.claim_id;
  body["lease_expires_at"] = TimeText(claim.expires_at);
  claims_[claim.dedupe_key] = std::move(claim);
  return body;
}

void DedupeClaims::Extend(const std::string& key, const std::string& attempt_id, SysTime until) {
  auto it = claims_.find(key);
  if (it == claims_.end() || it->second.succeeded || it->second.attempt_id != attempt_id) return;
  // A lease only grows; an earlier time is ignored.
  if (it->second.expires_at < until) it->second.expires_at = until;
}

void DedupeClaims::Settle(const std::string& attempt_id, const Json& result) {
  // A result that is not an object counts as failure.
  bool success = result.is_object() && result.value("status", "") == "SUCCESS";
  for (auto it = claims_.begin(); it != claims_.end();) {
    ClaimRecord& claim = it->second;
    if (claim.succeeded || claim.attempt_id != attempt_id) {
      ++it;
    } else if (success) {
      claim.succeeded = true;
      claim.result = result;
      ++it;
    } else {
      it = claims_.erase(it);
    }
  }
}

void DedupeClaims::Release(const std::string& attempt_id) {
  std::erase_if(claims_, [&](const auto& entry) {
    return !entry.second.succeeded && entry.second.attempt_id == attempt_id;
  });
}

void DedupeClaims::Expire(SysTime now) {
  std::erase_if(claims_, [&](const auto& entry) {
    // A lease ending exactly now has expired, matching the test in Claim.
    return !entry.second.succeeded && entry.second.expires_at <= now;
  });
}

Json DedupeClaims::ToJSON() const {
  Json list = Json::array();
  for (const auto& [key, claim] : claims_) list.push_back(claim.ToJSON());
  return list;
}

Error DedupeClaims::FromJSON(const Json& j) {
  if (!j.is_array()) return Error::New("claims: not a list");
  claims_.clear();
  for (const auto& entry : j) {
    auto claim = ClaimRecord::FromJSON(entry);
    if (!claim.ok()) return claim.error();
    // If a key appears twice, the later entry wins.
    claims_[claim->dedupe_key] = std::move(claim).value();
  }
  return {};
}

}  // namespace pellomira::jobserver
