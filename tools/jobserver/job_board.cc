/*
 * Moves jobs through their states and answers the calls that drive them. Lease opens an attempt on
 * a queued job, Heartbeat pushes its deadline back, and Complete, Expire or ReleaseClient ends it
 * and picks the job's next state. Control changes an unleased job directly but leaves its wish in
 * job.control for a leased one, to be delivered by a heartbeat or applied when the attempt ends.
 * Dedupe claims follow the attempts that made them. The current time is always passed in, and no
 * lock is taken here.
 */
#include "jobserver/job_board.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "jobserver/job_description.h"

namespace pellomira::jobserver {
namespace {

using std::chrono::seconds;

constexpr size_t kMaxRecordedExchanges = 200;  // per job and kind; the oldest go first
constexpr int kDefaultClaimTTLSeconds = 1800;
constexpr int kMaxClaimTTLSeconds = 7 * 24 * 3600;
// The accepted completion statuses. NOT_FOUND_YET and RETRYABLE_ERROR have no entry in
// FinalStateFor and so take the retry path.
constexpr std::array<std::string_view, 6> kResultStatuses = {
    "SUCCESS", "FAILED", "NOT_FOUND_YET", "RETRYABLE_ERROR", "CANCELED", "PAUSED"};

Reply AttemptNotFound(std::string message) {
  return ApiError(404, "attempt_not_found", std::move(message));
}

Reply AttemptNotOpen(const AttemptRecord& attempt) {
  return ApiError(409, "attempt_not_open", "attempt is " + attempt.state);
}

Reply Ok() { return {200, Json{{"ok", true}}}; }

void Record(std::vector<ExchangeRecord>& list, SysTime now, int status, const Json& body) {
  if (list.size() >= kMaxRecordedExchanges) list.erase(list.begin());
  list.push_back({now, status, body});
}

bool IsFinal(std::string_view state) {
  // "paused" is left out although a completion can settle a job there, because Control can still
  // resume or cancel it.
  return state == "succeeded" || state == "failed" || state == "canceled";
}

// The state a completion status settles a job in; empty for the retryable statuses.
std::string_view FinalStateFor(std::string_view status) {
  if (status == "SUCCESS") return "succeeded";
  if (status == "FAILED") return "failed";
  if (status == "CANCELED") return "canceled";
  if (status == "PAUSED") return "paused";
  return {};
}

}  // namespace

Reply JobBoard::Enqueue(const Json& description, SysTime now) {
  auto parsed = JobFromDescription(description);
  if (!parsed.ok()) return BadRequest(parsed.error().message());
  JobRecord job = std::move(parsed).value();
  if (job.job_id.empty()) {
    // Descriptions may bring their own ids, so a generated one can be taken already. With the
    // counter at 3 and "job-3" present, the new job becomes "job-4".
    do {
      job.job_id = "job-" + std::to_string(next_job_number_++);
    } while (FindJob(job.job_id) != nullptr);
  } else if (FindJob(job.job_id) != nullptr) {
    return ApiError(409, "job_exists", "job " + job.job_id + " already exists");
  }
  job.enqueued_at = now;
  job.not_before = now;
  Logf("job queued job={} type={}", job.job_id, job.type);
  jobs_.push_back(std::move(job));
  return {201, jobs_.back().ToJSON()};
}

Reply JobBoard::Lease(const std::string& client_id, SysTime now) {
  // Jobs are tried in board order, and the first suitable one wins.
  for (JobRecord& job : jobs_) {
    if (job.state != "queued" || job.not_before > now) continue;
    // A job that names a client is reserved for it; an empty client_id leaves it open to whoever
    // asks.
    if (!job.client_id.empty() && job.client_id != client_id) continue;
    // Drawn before the job is touched, so a failure leaves it queued.
    auto attempt_id = RandomHex(8);
    if (!attempt_id.ok()) return InternalError(attempt_id.error());
    AttemptRecord attempt{*attempt_id, client_id, now, now + seconds(options_.lease_seconds),
                          "open"};
    job.state = "leased";
    job.attempts.push_back(attempt);
    Logf("leased job={} client={} attempt={}", job.job_id, client_id, attempt.attempt_id);

    Json leased = Json::object();
    leased["job_id"] = job.job_id;
    leased["type"] = job.type;
    leased["payload"] = job.payload;
    leased["lease"] =
        Json{{"attempt_id", attempt.attempt_id}, {"expires_at", TimeText(attempt.expires_at)}};
    return {200, Json{{"job", std::move(leased)}, {"retry_after_seconds", 0}}};
  }
  // Having no work is a normal answer: 200 with a null job and the time to wait before asking
  // again.
  return {200, Json{{"job", nullptr}, {"retry_after_seconds", options_.retry_after_seconds}}};
}

Reply JobBoard::Heartbeat(const std::string& client_id, const std::string& job_id,
                          const Json& request, SysTime now) {
  Found found = FindAttempt(client_id, job_id, JsonString(request, "attempt_id"));
  Reply reply =
      found.refusal ? *found.refusal : HeartbeatAnswer(*found.job, *found.attempt, request, now);
  // Refused heartbeats are recorded as well, with the status they got. Just an unknown job has no
  // place to keep them.
  if (found.job != nullptr) Record(found.job->heartbeats, now, reply.status, request);
  return reply;
}

Reply JobBoard::HeartbeatAnswer(JobRecord& job, AttemptRecord& attempt, const Json& request,
                                SysTime now) {
  if (attempt.state != "open") return AttemptNotOpen(attempt);
  long long extend = JsonInt(request, "extend_seconds");
  // A missing or non-positive extension means the normal lease length, and the cap then applies to
  // that too. With a lease of 60 and a cap of 300, a request for 900 gives 300. A cap of 0 or less
  // switches it off.
  if (extend <= 0) extend = options_.lease_seconds;
  if (options_.max_extend_seconds > 0)
    extend = std::min<long long>(extend, options_.max_extend_seconds);
  // Counted from now, not from the old deadline, so a short extension can also bring the deadline
  // forward.
  attempt.expires_at = now + seconds(extend);
  std::string key = Trim(JsonString(request, "dedupe_key"));
  // The claim gets the same deadline, so it does not lapse while the lease is being kept alive.
  if (!key.empty()) claims_.Extend(key, attempt.attempt_id, attempt.expires_at);

  // Checked after the extension on purpose: the client gets 409, but its attempt stays open with a
  // fresh deadline in which to stop and report.
  if (job.control == "cancel") {
    Reply reply = ApiError(409, "job_canceled", "job canceled");
    reply.body["canceled_at"] = TimeText(job.canceled_at.value_or(now));
    return reply;
  }
  if (job.control == "pause") return ApiError(409, "job_paused", "job paused");
  return {200, Json{{"ok", true}, {"lease_expires_at", TimeText(attempt.expires_at)}}};
}

Reply JobBoard::Complete(const std::string& client_id, const std::string& job_id,
                         const Json& request, SysTime now) {
  Found found = FindAttempt(client_id, job_id, JsonString(request, "attempt_id"));
  Reply reply = found.refusal ? *found.refusal : Settle(*found.job, *found.attempt, request, now);
  // As with heartbeats, the request is kept whether it was accepted or refused.
  if (found.job != nullptr) Record(found.job->completions, now, reply.status, request);
  return reply;
}

Reply JobBoard::Settle(JobRecord& job, AttemptRecord& attempt, const Json& request, SysTime now) {
  // The answer to an earlier report may have been lost: acknowledge the repeat.
  if (attempt.state == "completed") return Ok();
  // An expired attempt is refused, so a late report cannot overwrite what a newer attempt of the
  // job has done.
  if (attempt.state != "open") return AttemptNotOpen(attempt);
  const Json result = request.value("result", Json());
  std::string status = result.is_object() ? JsonString(result, "status") : "";
  // Checked before anything changes: after an unknown status the attempt is still open, and the
  // client can report again.
  if (std::find(kResultStatuses.begin(), kResultStatuses.end(), status) == kResultStatuses.end()) {
    return ApiError(400, "invalid_result", "unknown result status " + Quote(status));
  }
  std::string error = JsonString(result, "error");
  attempt.state = "completed";
  job.result = result;
  claims_.Settle(attempt.attempt_id, result);
  // A settling status beats a pending request: SUCCESS on a job with a cancel waiting ends as
  // "succeeded". The request is cleared so that it cannot strike a later lease, for example after
  // a paused job is resumed.
  if (std::string_view state = FinalStateFor(status); !state.empty()) {
    job.state = state;
    job.control.clear();
  } else {
    AfterRetryableResult(job, error, now);
  }
  Logf("completed job={} attempt={} status={} error={} -> {}", job.job_id, attempt.attempt_id,
       status, Quote(error), job.state);
  return Ok();
}

void JobBoard::AfterRetryableResult(JobRecord& job, const std::string& error, SysTime now) {
  // The admin's pending request comes first; the attempt ended without settling the job, so there
  // is nothing left to wait for and no failure is counted.
  if (job.control == "cancel") {
    job.state = "canceled";
  } else if (job.control == "pause") {
    job.state = "paused";
  } else if (error == "client_shutdown" || error == "client_paused") {
    job.state = "queued";
    job.not_before = now;
  } else if (++job.failures >= job.max_attempts) {
    job.state = "failed";
  } else {
    job.state = "queued";
    job.not_before = now + seconds(job.retry_delay_seconds);
  }
  job.control.clear();
}

void JobBoard::LoseAttempt(JobRecord& job, AttemptRecord& attempt, bool count_failure,
                           SysTime now) {
  // Ends an attempt whose client sent no result. Closing it first means a report that arrives
  // later is refused as not open.
  attempt.state = "expired";
  // Frees the keys at once, so another job need not wait for the claim's lifetime to pass.
  claims_.Release(attempt.attempt_id);
  if (job.control == "cancel") {
    job.state = "canceled";
  } else if (job.control == "pause") {
    job.state = "paused";
  } else if (count_failure && ++job.failures >= job.max_attempts) {
    job.state = "failed";
    // No result came from the client, so one is made up for readers of the job.
    job.result = Json{{"status", "FAILED"}, {"error", "lease_expired"}};
  } else {
    job.state = "queued";
    // Unlike a reported retryable error, a lost lease has no retry delay.
    job.not_before = now;
  }
  job.control.clear();
  Logf("lease ended job={} attempt={} -> {}", job.job_id, attempt.attempt_id, job.state);
}

Reply JobBoard::Claim(const std::string& client_id, const Json& request, SysTime now) {
  Found found =
      FindAttempt(client_id, JsonString(request, "job_id"), JsonString(request, "attempt_id"));
  if (found.refusal) return *found.refusal;
  // Claims are freed or settled when their attempt ends, so an ended attempt must not take a new
  // one: it would block the key until its lifetime passed.
  if (found.attempt->state != "open") return AttemptNotOpen(*found.attempt);
  ClaimRecord claim;
  // Trimmed just as in HeartbeatAnswer, so that both calls arrive at the same key.
  claim.dedupe_key = Trim(JsonString(request, "dedupe_key"));
  if (claim.dedupe_key.empty()) return BadRequest("dedupe_key missing");
  claim.job_id = found.job->job_id;
  claim.attempt_id = found.attempt->attempt_id;
  claim.client_id = client_id;
  long long ttl = JsonInt(request, "ttl_seconds");
  // A missing ttl_seconds gives 1800; a request for 1000000 is cut to 604800, seven days.
  if (ttl <= 0) ttl = kDefaultClaimTTLSeconds;
  ttl = std::min<long long>(ttl, kMaxClaimTTLSeconds);
  auto claimed = claims_.Claim(claim, seconds(ttl), now);
  if (!claimed.ok()) return InternalError(claimed.error());
  Json body = std::move(*claimed);
  Logf("dedupe claim job={} key={} -> {}", claim.job_id, Quote(claim.dedupe_key),
       JsonString(body, "status"));
  return {200, std::move(body)};
}

// The action must be "resume", "cancel" or "pause": the branches below take whatever is neither
// resume nor cancel as a pause.
Reply JobBoard::Control(const std::string& job_id, std::string_view action, SysTime now) {
  JobRecord* job = FindJob(job_id);
  if (job == nullptr) return NotFound("unknown job");
  auto refuse = [&] {
    return ApiError(409, "not_applicable",
                    fmt::format("cannot {} a job that is {}", action, job->state));
  };
  if (action == "resume") {
    if (job->state == "paused") {
      job->state = "queued";
      // Starts right away, even if the job was paused during a retry delay.
      job->not_before = now;
    } else if (job->state != "leased" || job->control != "pause") {
      return refuse();
    }
    job->control.clear();
  } else if (IsFinal(job->state)) {
    return refuse();
  } else if (job->state == "leased") {
    if (job->control == "cancel") return refuse();  // a cancel is not softened into a pause
    // The client is still working, so the state stays "leased". The request reaches it with its
    // next heartbeat and takes effect when the attempt ends without a settling result.
    job->control = std::string(action);
    if (action == "cancel") job->canceled_at = now;
  } else if (action == "cancel") {
    job->state = "canceled";
    job->canceled_at = now;
  } else {
    // Nobody holds the job, so the change is immediate; pausing a paused job changes nothing.
    job->state = "paused";
  }
  Logf("job {} requested job={} (state {})", action, job_id, job->state);
  return {200, job->SummaryJson()};
}

void JobBoard::ReleaseClient(const std::string& client_id, SysTime now) {
  for (JobRecord& job : jobs_) {
    for (AttemptRecord& attempt : job.attempts) {
      if (attempt.state == "open" && attempt.client_id == client_id) {
        // Losing its client is not the job's fault, so no failure is counted. LoseAttempt edits
        // the records in place and leaves both lists intact, which keeps these loops valid.
        LoseAttempt(job, attempt, false, now);
      }
    }
  }
}

void JobBoard::Expire(SysTime now) {
  for (JobRecord& job : jobs_) {
    for (AttemptRecord& attempt : job.attempts) {
      // A deadline equal to now has passed already.
      if (attempt.state == "open" && attempt.expires_at <= now)
        LoseAttempt(job, attempt, true, now);
    }
  }
  // Claims of the attempts just lost are gone by now; this drops those that ran out by themselves,
  // such as under a lease whose heartbeats name no key.
  claims_.Expire(now);
}

JobBoard::Found JobBoard::FindAttempt(const std::string& client_id, const std::string& job_id,
                                      const std::string& attempt_id) {
  Found found;
  // The job stays set even when the attempt is refused, which lets Heartbeat and Complete record
  // the exchange. The pointers lead into the board's own lists and must not be kept once those
  // change.
  found.job = FindJob(job_id);
  if (found.job == nullptr) {
    found.refusal = AttemptNotFound("unknown job");
    return found;
  }
  for (AttemptRecord& attempt : found.job->attempts) {
    // Both ids must match, so another client's attempt gets the same answer as one that does not
    // exist.
    if (attempt.attempt_id == attempt_id && attempt.client_id == client_id) {
      found.attempt = &attempt;
      return found;
    }
  }
  found.refusal = AttemptNotFound("unknown attempt");
  return found;
}

JobRecord* JobBoard::FindJob(const std::string& job_id) {
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const JobRecord& job) { return job.job_id == job_id; });
  return it == jobs_.end() ? nullptr : &*it;
}

Json JobBoard::JobsJson() const {
  Json list = Json::array();
  for (const JobRecord& job : jobs_) list.push_back(job.SummaryJson());
  return list;
}

Reply JobBoard::JobJson(const std::string& job_id) const {
  for (const JobRecord& job : jobs_) {
    if (job.job_id == job_id) return {200, job.ToJSON()};
  }
  return NotFound("unknown job");
}

Json JobBoard::ToJSON() const {
  Json j = Json::object();
  j["next_job_number"] = next_job_number_;
  j["jobs"] = Json::array();
  for (const JobRecord& job : jobs_) j["jobs"].push_back(job.ToJSON());
  j["claims"] = claims_.ToJSON();
  return j;
}

Error JobBoard::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("jobs: not an object");
  // Numbering starts at 1 even if the saved counter is zero or negative.
  next_job_number_ = std::max(1LL, JsonInt(j, "next_job_number"));
  jobs_.clear();
  for (const auto& entry : j.value("jobs", Json::array())) {
    auto job = JobRecord::FromJSON(entry);
    if (!job.ok()) return job.error();
    jobs_.push_back(std::move(job).value());
  }
  return claims_.FromJSON(j.value("claims", Json::array()));
}

}  // namespace pellomira::jobserver
