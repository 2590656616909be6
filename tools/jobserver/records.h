// The job server's records, in memory and in the state file. Each has one JSON form used for
// both the state file and the admin answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira::jobserver {

struct PairingRecord {
  std::string pairing_id;
  std::string code;    // "ABCD-EFGH"
  std::string status;  // "PENDING", "APPROVED", "REJECTED" or "EXPIRED"
  SysTime created_at{};
  SysTime expires_at{};
  std::string client_id;  // chosen when approved
  bool credentials_issued = false;
  Json request = Json::object();  // the start request as received

  Json ToJSON() const;
  static Result<PairingRecord> FromJSON(const Json& j);
};

struct ClientRecord {
  std::string client_id;
  std::string token_sha256;  // the token itself is only ever sent once, to the client
  std::string client_name;
  SysTime paired_at{};
  std::optional<SysTime> revoked_at;
  std::optional<SysTime> last_seen_at;
  Json registration = Json::object();  // the pairing start request
  Json last_lease = Json::object();    // the latest lease request (metadata, protocol)

  Json ToJSON() const;
  static Result<ClientRecord> FromJSON(const Json& j);
};

struct AttemptRecord {
  std::string attempt_id;
  std::string client_id;
  SysTime leased_at{};
  SysTime expires_at{};
  std::string state = "open";  // "open", "completed" or "expired"

  Json ToJSON() const;
  static Result<AttemptRecord> FromJSON(const Json& j);
};

// One heartbeat or completion: the body as received and the status it was answered with.
struct ExchangeRecord {
  SysTime received_at{};
  int status = 0;
  Json body = Json::object();

  Json ToJSON() const;
  static Result<ExchangeRecord> FromJSON(const Json& j);
};

struct JobRecord {
  std::string job_id;
  std::string type = "download";
  std::string client_id;  // only this client may lease the job; empty: any client
  int max_attempts = 5;   // failed tries (retryable results, expired leases) before "failed"
  int retry_delay_seconds = 10;
  Json payload = Json::object();
  // "queued", "leased", "paused", "succeeded", "failed" or "canceled".
  std::string state = "queued";
  std::string control;  // "", "cancel" or "pause": told to the client in its next heartbeat
  std::optional<SysTime> canceled_at;
  SysTime enqueued_at{};
  SysTime not_before{};
  int failures = 0;
  std::vector<AttemptRecord> attempts;
  std::vector<ExchangeRecord> heartbeats;
  std::vector<ExchangeRecord> completions;
  Json result;  // the accepted completion result; null before

  Json ToJSON() const;
  // The short form of job lists: no payload, heartbeats or completions.
  Json SummaryJson() const;
  static Result<JobRecord> FromJSON(const Json& j);
};

struct ClaimRecord {
  std::string dedupe_key;
  std::string claim_id;
  std::string job_id;
  std::string attempt_id;
  std::string client_id;
  SysTime expires_at{};
  bool succeeded = false;
  Json result;  // the completion result of the job that succeeded

  Json ToJSON() const;
  static Result<ClaimRecord> FromJSON(const Json& j);
};

// Times as the wire writes them (RFC 3339, UTC).
std::string TimeText(SysTime t);

}  // namespace pellomira::jobserver
