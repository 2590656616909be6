#include "jobserver/records.h"

namespace pellomira::jobserver {
namespace {

void PutOptionalTime(Json& j, const char* key, const std::optional<SysTime>& t) {
  if (t) j[key] = TimeText(*t);
}

Json ObjectOrEmpty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : Json::object();
}

Json ValueOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json();
}

template <typename T>
Json ListJson(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.ToJson());
  return list;
}

template <typename T>
std::vector<T> ListFromJson(const Json& obj, const char* key) {
  std::vector<T> items;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return items;
  for (const auto& entry : *it) items.push_back(T::FromJson(entry));
  return items;
}

int JsonInt32(const Json& obj, const char* key) { return static_cast<int>(JsonInt(obj, key)); }

}  // namespace

std::string TimeText(SysTime t) { return FormatRFC3339UTC(t); }

SysTime JsonTime(const Json& obj, const char* key) {
  return JsonOptionalTime(obj, key).value_or(SysTime{});
}

std::optional<SysTime> JsonOptionalTime(const Json& obj, const char* key) {
  std::string text = JsonString(obj, key);
  if (text.empty()) return std::nullopt;
  return ParseRFC3339(text);
}

Json PairingRecord::ToJson() const {
  Json j = Json::object();
  j["pairing_id"] = pairing_id;
  j["pairing_code"] = code;
  j["status"] = status;
  j["created_at"] = TimeText(created_at);
  j["expires_at"] = TimeText(expires_at);
  j["client_id"] = client_id;
  j["credentials_issued"] = credentials_issued;
  j["request"] = request;
  return j;
}

PairingRecord PairingRecord::FromJson(const Json& j) {
  PairingRecord p;
  p.pairing_id = JsonString(j, "pairing_id");
  p.code = JsonString(j, "pairing_code");
  p.status = JsonString(j, "status");
  p.created_at = JsonTime(j, "created_at");
  p.expires_at = JsonTime(j, "expires_at");
  p.client_id = JsonString(j, "client_id");
  p.credentials_issued = JsonBool(j, "credentials_issued");
  p.request = ObjectOrEmpty(j, "request");
  return p;
}

Json ClientRecord::ToJson() const {
  Json j = Json::object();
  j["client_id"] = client_id;
  j["token_sha256"] = token_sha256;
  j["client_name"] = client_name;
  j["paired_at"] = TimeText(paired_at);
  PutOptionalTime(j, "revoked_at", revoked_at);
  PutOptionalTime(j, "last_seen_at", last_seen_at);
  j["registration"] = registration;
  j["last_lease"] = last_lease;
  return j;
}

ClientRecord ClientRecord::FromJson(const Json& j) {
  ClientRecord c;
  c.client_id = JsonString(j, "client_id");
  c.token_sha256 = JsonString(j, "token_sha256");
  c.client_name = JsonString(j, "client_name");
  c.paired_at = JsonTime(j, "paired_at");
  c.revoked_at = JsonOptionalTime(j, "revoked_at");
  c.last_seen_at = JsonOptionalTime(j, "last_seen_at");
  c.registration = ObjectOrEmpty(j, "registration");
  c.last_lease = ObjectOrEmpty(j, "last_lease");
  return c;
}

Json AttemptRecord::ToJson() const {
  Json j = Json::object();
  j["attempt_id"] = attempt_id;
  j["client_id"] = client_id;
  j["leased_at"] = TimeText(leased_at);
  j["expires_at"] = TimeText(expires_at);
  j["state"] = state;
  return j;
}

AttemptRecord AttemptRecord::FromJson(const Json& j) {
  AttemptRecord a;
  a.attempt_id = JsonString(j, "attempt_id");
  a.client_id = JsonString(j, "client_id");
  a.leased_at = JsonTime(j, "leased_at");
  a.expires_at = JsonTime(j, "expires_at");
  a.state = JsonString(j, "state");
  return a;
}

Json ExchangeRecord::ToJson() const {
  Json j = Json::object();
  j["received_at"] = TimeText(received_at);
  j["status"] = status;
  j["body"] = body;
  return j;
}

ExchangeRecord ExchangeRecord::FromJson(const Json& j) {
  ExchangeRecord e;
  e.received_at = JsonTime(j, "received_at");
  e.status = JsonInt32(j, "status");
  e.body = ObjectOrEmpty(j, "body");
  return e;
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
  j["last_progress"] =
      heartbeats.empty() ? Json() : ValueOrNull(heartbeats.back().body, "progress");
  j["result"] = result;
  return j;
}

Json JobRecord::ToJson() const {
  Json j = SummaryJson();
  j.erase("heartbeat_count");
  j.erase("last_progress");
  j["payload"] = payload;
  j["heartbeats"] = ListJson(heartbeats);
  j["completions"] = ListJson(completions);
  return j;
}

JobRecord JobRecord::FromJson(const Json& j) {
  JobRecord r;
  r.job_id = JsonString(j, "job_id");
  r.type = JsonString(j, "type");
  r.state = JsonString(j, "state");
  r.control = JsonString(j, "control");
  r.canceled_at = JsonOptionalTime(j, "canceled_at");
  r.client_id = JsonString(j, "client_id");
  r.max_attempts = JsonInt32(j, "max_attempts");
  r.retry_delay_seconds = JsonInt32(j, "retry_delay_seconds");
  r.enqueued_at = JsonTime(j, "enqueued_at");
  r.not_before = JsonTime(j, "not_before");
  r.failures = JsonInt32(j, "failures");
  r.attempts = ListFromJson<AttemptRecord>(j, "attempts");
  r.result = ValueOrNull(j, "result");
  r.payload = ObjectOrEmpty(j, "payload");
  r.heartbeats = ListFromJson<ExchangeRecord>(j, "heartbeats");
  r.completions = ListFromJson<ExchangeRecord>(j, "completions");
  return r;
}

Json ClaimRecord::ToJson() const {
  Json j = Json::object();
  j["dedupe_key"] = dedupe_key;
  j["claim_id"] = claim_id;
  j["job_id"] = job_id;
  j["attempt_id"] = attempt_id;
  j["client_id"] = client_id;
  j["expires_at"] = TimeText(expires_at);
  j["succeeded"] = succeeded;
  j["result"] = result;
  return j;
}

ClaimRecord ClaimRecord::FromJson(const Json& j) {
  ClaimRecord c;
  c.dedupe_key = JsonString(j, "dedupe_key");
  c.claim_id = JsonString(j, "claim_id");
  c.job_id = JsonString(j, "job_id");
  c.attempt_id = JsonString(j, "attempt_id");
  c.client_id = JsonString(j, "client_id");
  c.expires_at = JsonTime(j, "expires_at");
  c.succeeded = JsonBool(j, "succeeded");
  c.result = ValueOrNull(j, "result");
  return c;
}

}  // namespace pellomira::jobserver
