/*
 * Converts the job server's records to JSON and back, field by field. Each FromJSON fills a
 * default-constructed record through a JsonFields reader and leaves the error check to Done, so a
 * failed read gives the error and not a half-filled record. The keys are spelled out in both
 * directions and must stay the same in both, or a saved state file no longer loads as it was
 * written. JobRecord also has a short form, from which its full form is built.
 */
#include "jobserver/records.h"

#include "base/json_fields.h"

namespace pellomira::jobserver {
namespace {

// An unset time leaves its key out instead of writing null, so readers must treat these keys as
// optional.
void PutOptionalTime(Json& j, const char* key, const std::optional<SysTime>& t) {
  if (t) j[key] = TimeText(*t);
}

// `obj` is const and cannot gain the key, so the lookup goes through find() and a missing key
// becomes null.
Json ValueOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json();
}

template <typename T>
Json ListJson(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.ToJSON());
  return list;
}

// The FromJSON methods read their fields without checks in between; this is the one place where
// the reader's error is looked at, so each of them must end here.
template <typename T>
Result<T> Done(const JsonFields& f, T record) {
  if (f.err()) return f.err();
  return record;
}

}  // namespace

std::string TimeText(SysTime t) { return FormatRFC3339UTC(t); }

Json PairingRecord::ToJSON() const {
  Json j = Json::object();
  j["pairing_id"] = pairing_id;
  // The key is "pairing_code", as in the answer to register/start, while a decision request names
  // the same value "code".
  j["pairing_code"] = code;
  j["status"] = status;
  j["created_at"] = TimeText(created_at);
  j["expires_at"] = TimeText(expires_at);
  j["client_id"] = client_id;
  j["credentials_issued"] = credentials_issued;
  j["request"] = request;
  return j;
}

Result<PairingRecord> PairingRecord::FromJSON(const Json& j) {
  PairingRecord p;
  JsonFields f(j, "PairingRecord");
  f.String("pairing_id", p.pairing_id);
  f.String("pairing_code", p.code);
  f.String("status", p.status);
  f.Time("created_at", p.created_at);
  f.Time("expires_at", p.expires_at);
  f.String("client_id", p.client_id);
  f.Bool("credentials_issued", p.credentials_issued);
  f.Raw("request", p.request);
  return Done(f, std::move(p));
}

Json ClientRecord::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = client_id;
  // The state file needs the digest, or no client could authenticate after a restart.
  // Registry::ClientsJson removes it again for its list.
  j["token_sha256"] = token_sha256;
  j["client_name"] = client_name;
  j["paired_at"] = TimeText(paired_at);
  PutOptionalTime(j, "revoked_at", revoked_at);
  PutOptionalTime(j, "last_seen_at", last_seen_at);
  j["registration"] = registration;
  j["last_lease"] = last_lease;
  return j;
}

Result<ClientRecord> ClientRecord::FromJSON(const Json& j) {
  ClientRecord c;
  JsonFields f(j, "ClientRecord");
  f.String("client_id", c.client_id);
  f.String("token_sha256", c.token_sha256);
  f.String("client_name", c.client_name);
  f.Time("paired_at", c.paired_at);
  f.OptionalTime("revoked_at", c.revoked_at);
  f.OptionalTime("last_seen_at", c.last_seen_at);
  f.Raw("registration", c.registration);
  f.Raw("last_lease", c.last_lease);
  return Done(f, std::move(c));
}

Json AttemptRecord::ToJSON() const {
  Json j = Json::object();
  j["attempt_id"] = attempt_id;
  j["client_id"] = client_id;
  j["leased_at"] = TimeText(leased_at);
  j["expires_at"] = TimeText(expires_at);
  j["state"] = state;
  return j;
}

Result<AttemptRecord> AttemptRecord::FromJSON(const Json& j) {
  AttemptRecord a;
  JsonFields f(j, "AttemptRecord");
  f.String("attempt_id", a.attempt_id);
  f.String("client_id", a.client_id);
  f.Time("leased_at", a.leased_at);
  f.Time("expires_at", a.expires_at);
  f.String("state", a.state);
  return Done(f, std::move(a));
}

Json ExchangeRecord::ToJSON() const {
  Json j = Json::object();
  j["received_at"] = TimeText(received_at);
  j["status"] = status;
  j["body"] = body;
  return j;
}

Result<ExchangeRecord> ExchangeRecord::FromJSON(const Json& j) {
  ExchangeRecord e;
  JsonFields f(j, "ExchangeRecord");
  f.Time("received_at", e.received_at);
  f.Int("status", e.status);
  f.Raw("body", e.body);
  return Done(f, std::move(e));
}

Json JobRecord::SummaryJson() const {
  Json j = Json::object();
  j["job_id"] = job_id;
  j["type"] = type;
  j["state"] = state;
  j["control"] = control;
  PutOptionalTime(j, "canceled_at", canceled_at);
  j["client_id"] = client_id;
  j["max_attempts"] = max_attempts;
  j["retry_delay_seconds"] = retry_delay_seconds;
  j["enqueued_at"] = TimeText(enqueued_at);
  j["not_before"] = TimeText(not_before);
  j["failures"] = failures;
  j["attempts"] = ListJson(attempts);
  j["heartbeat_count"] = heartbeats.size();
  // back() needs a non-empty vector, so the empty case is handled first. The value is null both
  // without heartbeats and when the latest body has no "progress"; an older heartbeat's progress
  // is not used instead.
  j["last_progress"] =
      heartbeats.empty() ? Json() : ValueOrNull(heartbeats.back().body, "progress");
  j["result"] = result;
  return j;
}

// Builds on the summary, so a field added there is saved too and needs a matching line in
// FromJSON. The two heartbeat keys are dropped because they follow from the full list: with three
// heartbeats the summary has the count 3 and the progress of the third, while this form has all
// three entries.
Json JobRecord::ToJSON() const {
  Json j = SummaryJson();
  j.erase("heartbeat_count");
  j.erase("last_progress");
  j["payload"] = payload;
  j["heartbeats"] = ListJson(heartbeats);
  j["completions"] = ListJson(completions);
  return j;
}

Result<JobRecord> JobRecord::FromJSON(const Json& j) {
  JobRecord r;
  JsonFields f(j, "JobRecord");
  f.String("job_id", r.job_id);
  f.String("type", r.type);
  f.String("state", r.state);
  f.String("control", r.control);
  // The key is absent for a job that was not canceled, so it is read as optional.
  f.OptionalTime("canceled_at", r.canceled_at);
  f.String("client_id", r.client_id);
  f.Int("max_attempts", r.max_attempts);
  f.Int("retry_delay_seconds", r.retry_delay_seconds);
  f.Time("enqueued_at", r.enqueued_at);
  f.Time("not_before", r.not_before);
  f.Int("failures", r.failures);
  f.RecordList("attempts", r.attempts);
  f.Raw("result", r.result);
  f.Raw("payload", r.payload);
  f.RecordList("heartbeats", r.heartbeats);
  f.RecordList("completions", r.completions);
  return Done(f, std::move(r));
}

Json ClaimRecord::ToJSON() const {
  Json j = Json::object();
  j["dedupe_key"] = dedupe_key;
  j["claim_id"] = claim_id;
  j["job_id"] = job_id;
  j["attempt_id"] = attempt_id;
  j["client_id"] = client_id;
  j["expires_at"] = TimeText(expires_at);
  j["succeeded"] = succeeded;
  // Null until a result is set, and written even then, unlike the optional times.
  j["result"] = result;
  return j;
}

Result<ClaimRecord> ClaimRecord::FromJSON(const Json& j) {
  ClaimRecord c;
  JsonFields f(j, "ClaimRecord");
  f.String("dedupe_key", c.dedupe_key);
  f.String("claim_id", c.claim_id);
  f.String("job_id", c.job_id);
  f.String("attempt_id", c.attempt_id);
  f.String("client_id", c.client_id);
  f.Time("expires_at", c.expires_at);
  f.Bool("succeeded", c.succeeded);
  f.Raw("result", c.result);
  return Done(f, std::move(c));
}

}  // namespace pellomira::jobserver
