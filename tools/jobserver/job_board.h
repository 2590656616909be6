// The job queue: leases with attempts that expire unless heartbeats extend them, heartbeats that
// carry the admin's cancel and pause requests, completions, and dedupe claims.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jobserver/claims.h"
#include "jobserver/records.h"
#include "jobserver/reply.h"

namespace pellomira::jobserver {

struct BoardOptions {
  int lease_seconds = 300;        // a new lease, and a heartbeat without extend_seconds
  int max_extend_seconds = 3600;  // cap of a heartbeat's extend_seconds; 0: no cap
  int retry_after_seconds = 5;    // told to a client that found no job
};

// Not thread-safe: the Store serialises every call. Callers run Expire() before the others so
// that a lease past its time is never honoured.
class JobBoard {
 public:
  explicit JobBoard(BoardOptions options) : options_(options) {}

  // Admin: queues a job described as JobFromDescription() reads it. 201 with the job; 400 for a bad
  // description; 409 "job_exists" for a job id already in use.
  Reply Enqueue(const Json& description, SysTime now);

  // jobs/lease: the oldest queued job the client may take (its retry time reached) with a new
  // attempt of lease_seconds, or {"job": null, "retry_after_seconds": N}.
  Reply Lease(const std::string& client_id, SysTime now);

  // jobs/{id}/heartbeat. 200 {"ok", "lease_expires_at"} extends the lease (and the attempt's
  // dedupe claim). 409 "job_canceled" (with canceled_at) or "job_paused" passes the admin's
  // request on. 404 "attempt_not_found" for a job or attempt this client does not hold;
  // 409 "attempt_not_open" once the attempt has expired or completed. Every heartbeat for a
  // known job is recorded with its answer.
  Reply Heartbeat(const std::string& client_id, const std::string& job_id, const Json& request,
                  SysTime now);

  // jobs/{id}/complete: settles the open attempt with the CompleteResult. 200 {"ok": true},
  // also for a repeated report of the attempt that completed; 404/409 as for heartbeats;
  // 400 "invalid_result" for a missing or unknown status. SUCCESS, FAILED, CANCELED and PAUSED
  // set the job's state; RETRYABLE_ERROR and NOT_FOUND_YET queue it again after its retry delay
  // until max_attempts failures ("client_shutdown" and "client_paused" releases queue it at
  // once and count no failure). Every completion for a known job is recorded.
  Reply Complete(const std::string& client_id, const std::string& job_id, const Json& request,
                 SysTime now);

  // dedupe/claim for the open attempt named in the request (see DedupeClaims::Claim);
  // 400 for an empty dedupe key; 404/409 as for heartbeats.
  Reply Claim(const std::string& client_id, const Json& request, SysTime now);

  // Admin: "cancel", "pause" or "resume" a job. A leased job learns of cancel and pause in its
  // next heartbeat answer; a queued one changes at once. 404 for an unknown job, 409 when the
  // action does not apply to the job's state.
  Reply Control(const std::string& job_id, std::string_view action, SysTime now);

  // Ends the client's open attempts (revoked client) and queues their jobs again.
  void ReleaseClient(const std::string& client_id, SysTime now);
  // Ends attempts whose lease has run out and drops expired claims.
  void Expire(SysTime now);

  Json JobsJson() const;
  // 200 with the full job (payload, attempts, heartbeats, completions) or 404.
  Reply JobJson(const std::string& job_id) const;
  Json ClaimsJson() const { return claims_.ToJSON(); }
  Json ToJSON() const;
  Error FromJSON(const Json& j);

 private:
  struct Found {
    JobRecord* job = nullptr;
    AttemptRecord* attempt = nullptr;
    std::optional<Reply> refusal;
  };
  Found FindAttempt(const std::string& client_id, const std::string& job_id,
                    const std::string& attempt_id);
  JobRecord* FindJob(const std::string& job_id);
  Reply HeartbeatAnswer(JobRecord& job, AttemptRecord& attempt, const Json& request, SysTime now);
  Reply Settle(JobRecord& job, AttemptRecord& attempt, const Json& request, SysTime now);
  void AfterRetryableResult(JobRecord& job, const std::string& error, SysTime now);
  void LoseAttempt(JobRecord& job, AttemptRecord& attempt, bool count_failure, SysTime now);

  BoardOptions options_;
  std::vector<JobRecord> jobs_;  // in the order they were queued
  DedupeClaims claims_;
  long long next_job_number_ = 1;
};

}  // namespace pellomira::jobserver
