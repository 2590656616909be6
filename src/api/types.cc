#include "api/types.h"

#include "api/wire_json.h"
#include "base/strings.h"

namespace pellomira::api {
namespace {

using wire::Reader;

// Setters for the omission rules.
void PutStrOmit(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void PutNumOmit(Json& j, const char* key, T v) {
  if (v != 0) j[key] = v;
}
void PutBoolOmit(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <typename T>
void PutListOmit(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void PutOptRec(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = v->ToJSON();
}
void PutMapOmit(Json& j, const char* key, const Json& v) {
  if (v.is_object() && !v.empty()) j[key] = wire::SortKeys(v);
}

template <typename T>
Result<T> Done(const Reader& r, T value) {
  if (r.err()) return r.err();
  return value;
}

}  // namespace

Result<Json> DecodeBody(std::string_view body) {
  if (TrimView(body).empty()) return Error::New("EOF");
  return ParseJson(body);
}

// ClientMetadata

void ClientMetadata::AppendTo(Json& j) const {
  PutStrOmit(j, "version", Version);
  PutStrOmit(j, "platform", Platform);
  PutStrOmit(j, "arch", Arch);
  PutStrOmit(j, "variant", Variant);
  PutStrOmit(j, "build_commit", BuildCommit);
  PutStrOmit(j, "build_date", BuildDate);
}

Json ClientMetadata::ToJSON() const {
  Json j = Json::object();
  AppendTo(j);
  return j;
}

Result<ClientMetadata> ClientMetadata::FromJSON(const Json& j) {
  ClientMetadata m;
  Reader r(j, "ClientMetadata");
  r.Str("version", m.Version);
  r.Str("platform", m.Platform);
  r.Str("arch", m.Arch);
  r.Str("variant", m.Variant);
  r.Str("build_commit", m.BuildCommit);
  r.Str("build_date", m.BuildDate);
  return Done(r, std::move(m));
}

// ClientProtocolInfo

void ClientProtocolInfo::AppendTo(Json& j) const {
  PutStrOmit(j, "instance_id", InstanceID);
  PutListOmit(j, "protocol_versions", ProtocolVersions);
  PutListOmit(j, "capabilities", Capabilities);
}

Json ClientProtocolInfo::ToJSON() const {
  Json j = Json::object();
  AppendTo(j);
  return j;
}

Result<ClientProtocolInfo> ClientProtocolInfo::FromJSON(const Json& j) {
  ClientProtocolInfo p;
  Reader r(j, "ClientProtocolInfo");
  r.Str("instance_id", p.InstanceID);
  r.IntList("protocol_versions", p.ProtocolVersions);
  r.StrList("capabilities", p.Capabilities);
  return Done(r, std::move(p));
}

// Pairing

Json RegisterStartRequest::ToJSON() const {
  Json j = Json::object();
  j["client_name"] = ClientName;
  j["platform"] = Platform;
  j["arch"] = Arch;
  j["version"] = Version;
  PutStrOmit(j, "variant", Variant);
  PutStrOmit(j, "build_commit", BuildCommit);
  PutStrOmit(j, "build_date", BuildDate);
  Protocol.AppendTo(j);
  return j;
}

Result<RegisterStartRequest> RegisterStartRequest::FromJSON(const Json& j) {
  RegisterStartRequest q;
  Reader r(j, "RegisterStartRequest");
  r.Str("client_name", q.ClientName);
  r.Str("platform", q.Platform);
  r.Str("arch", q.Arch);
  r.Str("version", q.Version);
  r.Str("variant", q.Variant);
  r.Str("build_commit", q.BuildCommit);
  r.Str("build_date", q.BuildDate);
  if (r.err()) return r.err();
  auto p = ClientProtocolInfo::FromJSON(j);
  if (!p.ok()) return p.error();
  q.Protocol = std::move(p).value();
  return q;
}

Json RegisterStartResponse::ToJSON() const {
  Json j = Json::object();
  j["pairing_id"] = PairingID;
  j["pairing_code"] = PairingCode;
  j["expires_at"] = wire::TimeText(ExpiresAt);
  j["poll_after_seconds"] = PollAfterSeconds;
  return j;
}

Result<RegisterStartResponse> RegisterStartResponse::FromJSON(const Json& j) {
  RegisterStartResponse s;
  Reader r(j, "RegisterStartResponse");
  r.Str("pairing_id", s.PairingID);
  r.Str("pairing_code", s.PairingCode);
  r.TimeAt("expires_at", s.ExpiresAt);
  r.Int("poll_after_seconds", s.PollAfterSeconds);
  return Done(r, std::move(s));
}

Json RegisterPollRequest::ToJSON() const {
  Json j = Json::object();
  j["pairing_id"] = PairingID;
  return j;
}

Result<RegisterPollRequest> RegisterPollRequest::FromJSON(const Json& j) {
  RegisterPollRequest q;
  Reader r(j, "RegisterPollRequest");
  r.Str("pairing_id", q.PairingID);
  return Done(r, std::move(q));
}

Json RegisterPollResponse::ToJSON() const {
  Json j = Json::object();
  j["status"] = Status;
  j["poll_after_seconds"] = PollAfterSeconds;
  PutStrOmit(j, "client_id", ClientID);
  PutStrOmit(j, "client_token", ClientToken);
  return j;
}

Result<RegisterPollResponse> RegisterPollResponse::FromJSON(const Json& j) {
  RegisterPollResponse s;
  Reader r(j, "RegisterPollResponse");
  r.Str("status", s.Status);
  r.Int("poll_after_seconds", s.PollAfterSeconds);
  r.Str("client_id", s.ClientID);
  r.Str("client_token", s.ClientToken);
  return Done(r, std::move(s));
}

// Runtime configuration

Json RuntimeConfigResponse::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "client_name", ClientName);
  j["poll_interval_sec"] = PollIntervalSec;
  j["max_parallel_downloads"] = MaxParallelDownloads;
  j["bandwidth_limit_kib_per_sec"] = BandwidthLimitKiBPerSec;
  j["heartbeat_interval_sec"] = HeartbeatIntervalSec;
  j["heartbeat_extend_sec"] = HeartbeatExtendSec;
  j["dedupe_claim_ttl_sec"] = DedupeClaimTTLSec;
  return j;
}

Result<RuntimeConfigResponse> RuntimeConfigResponse::FromJSON(const Json& j) {
  RuntimeConfigResponse c;
  Reader r(j, "RuntimeConfigResponse");
  r.Str("client_name", c.ClientName);
  r.Int("poll_interval_sec", c.PollIntervalSec);
  r.Int("max_parallel_downloads", c.MaxParallelDownloads);
  r.Int("bandwidth_limit_kib_per_sec", c.BandwidthLimitKiBPerSec);
  r.Int("heartbeat_interval_sec", c.HeartbeatIntervalSec);
  r.Int("heartbeat_extend_sec", c.HeartbeatExtendSec);
  r.Int("dedupe_claim_ttl_sec", c.DedupeClaimTTLSec);
  return Done(r, std::move(c));
}

// Lease

Json LeaseRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  Metadata.AppendTo(j);
  Protocol.AppendTo(j);
  return j;
}

Result<LeaseRequest> LeaseRequest::FromJSON(const Json& j) {
  LeaseRequest q;
  Reader r(j, "LeaseRequest");
  r.Str("client_id", q.ClientID);
  if (r.err()) return r.err();
  auto m = ClientMetadata::FromJSON(j);
  if (!m.ok()) return m.error();
  auto p = ClientProtocolInfo::FromJSON(j);
  if (!p.ok()) return p.error();
  q.Metadata = std::move(m).value();
  q.Protocol = std::move(p).value();
  return q;
}

Json IRCSourceSelection::ToJSON() const {
  Json j = Json::object();
  j["mode"] = Mode;
  j["tried_source_ids"] = TriedSourceIDs;
  return j;
}

Result<IRCSourceSelection> IRCSourceSelection::FromJSON(const Json& j) {
  IRCSourceSelection s;
  Reader r(j, "IRCSourceSelection");
  r.Str("mode", s.Mode);
  r.StrList("tried_source_ids", s.TriedSourceIDs);
  return Done(r, std::move(s));
}

bool ArchiveProcessing::Validate() const {
  if (Layout != "separate" && Layout != "same") return false;
  if (NestedDepth < 0 || NestedDepth > 3) return false;
  return Enabled || (!DeleteOriginal && NestedDepth == 0);
}

Json ArchiveProcessing::ToJSON() const {
  Json j = Json::object();
  j["enabled"] = Enabled;
  j["layout"] = Layout;
  j["delete_original"] = DeleteOriginal;
  j["nested_depth"] = NestedDepth;
  return j;
}

Result<ArchiveProcessing> ArchiveProcessing::FromJSON(const Json& j) {
  ArchiveProcessing a;
  Reader r(j, "ArchiveProcessing");
  r.Bool("enabled", a.Enabled);
  r.Str("layout", a.Layout);
  r.Bool("delete_original", a.DeleteOriginal);
  r.Int("nested_depth", a.NestedDepth);
  return Done(r, std::move(a));
}

Json QueryInfo::ToJSON() const {
  Json j = Json::object();
  j["name"] = Name;
  j["query_id"] = QueryID;
  return j;
}

Result<QueryInfo> QueryInfo::FromJSON(const Json& j) {
  QueryInfo q;
  Reader r(j, "QueryInfo");
  r.Str("name", q.Name);
  r.Str("query_id", q.QueryID);
  return Done(r, std::move(q));
}

Json DedupeInfo::ToJSON() const {
  Json j = Json::object();
  j["dedupe_key"] = DedupeKey;
  return j;
}

Result<DedupeInfo> DedupeInfo::FromJSON(const Json& j) {
  DedupeInfo d;
  Reader r(j, "DedupeInfo");
  r.Str("dedupe_key", d.DedupeKey);
  return Done(r, std::move(d));
}

Json CounterInfo::ToJSON() const {
  Json j = Json::object();
  j["value"] = Value;
  j["numeric"] = Numeric;
  j["pad"] = Pad;
  j["step"] = Step;
  return j;
}

Result<CounterInfo> CounterInfo::FromJSON(const Json& j) {
  CounterInfo c;
  Reader r(j, "CounterInfo");
  r.Str("value", c.Value);
  r.Int("numeric", c.Numeric);
  r.Int("pad", c.Pad);
  r.Int("step", c.Step);
  return Done(r, std::move(c));
}

Json EffectiveSearch::ToJSON() const {
  Json j = Json::object();
  PutOptRec(j, "counter", Counter);
  return j;
}

Result<EffectiveSearch> EffectiveSearch::FromJSON(const Json& j) {
  EffectiveSearch e;
  Reader r(j, "EffectiveSearch");
  r.OptRec("counter", e.Counter);
  return Done(r, std::move(e));
}

Json Candidate::ToJSON() const {
  Json j = Json::object();
  j["title"] = Title;
  j["candidate_id"] = CandidateID;
  return j;
}

Result<Candidate> Candidate::FromJSON(const Json& j) {
  Candidate c;
  Reader r(j, "Candidate");
  r.Str("title", c.Title);
  r.Str("candidate_id", c.CandidateID);
  return Done(r, std::move(c));
}

// Instruction

Json QualityInfo::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "selected", Selected);
  PutStrOmit(j, "requested", Requested);
  return j;
}

Result<QualityInfo> QualityInfo::FromJSON(const Json& j) {
  QualityInfo q;
  Reader r(j, "QualityInfo");
  r.Str("selected", q.Selected);
  r.Str("requested", q.Requested);
  return Done(r, std::move(q));
}

Json IRCXDCCInfo::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "host", Host);
  PutNumOmit(j, "port", Port);
  PutBoolOmit(j, "tls", TLS);
  PutStrOmit(j, "tls_verification", TLSVerification);
  PutStrOmit(j, "tls_spki_pin_sha256", TLSSPKIPinSHA256);
  PutStrOmit(j, "network", Network);
  PutStrOmit(j, "channel", Channel);
  PutStrOmit(j, "bot", Bot);
  if (!Package.is_null()) j["package"] = wire::SortKeys(Package);
  PutStrOmit(j, "filename", Filename);
  PutListOmit(j, "prerequisite_channels", PrerequisiteChannels);
  PutStrOmit(j, "command_target_kind", CommandTargetKind);
  PutStrOmit(j, "command_target", CommandTarget);
  PutStrOmit(j, "download_command", DownloadCommand);
  return j;
}

Result<IRCXDCCInfo> IRCXDCCInfo::FromJSON(const Json& j) {
  IRCXDCCInfo i;
  Reader r(j, "IRCXDCCInfo");
  r.Str("host", i.Host);
  r.Int("port", i.Port);
  r.Bool("tls", i.TLS);
  r.Str("tls_verification", i.TLSVerification);
  r.Str("tls_spki_pin_sha256", i.TLSSPKIPinSHA256);
  r.Str("network", i.Network);
  r.Str("channel", i.Channel);
  r.Str("bot", i.Bot);
  r.Any("package", i.Package);
  r.Str("filename", i.Filename);
  r.StrList("prerequisite_channels", i.PrerequisiteChannels);
  r.Str("command_target_kind", i.CommandTargetKind);
  r.Str("command_target", i.CommandTarget);
  r.Str("download_command", i.DownloadCommand);
  return Done(r, std::move(i));
}

Json InstructionOutput::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "dir", Dir);
  j["filename_video"] = FilenameVideo;
  PutStrOmit(j, "filename_subtitle", FilenameSubtitle);
  return j;
}

Result<InstructionOutput> InstructionOutput::FromJSON(const Json& j) {
  InstructionOutput o;
  Reader r(j, "InstructionOutput");
  r.Str("dir", o.Dir);
  r.Str("filename_video", o.FilenameVideo);
  r.Str("filename_subtitle", o.FilenameSubtitle);
  return Done(r, std::move(o));
}

Json DownloadInstruction::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "download_method", DownloadMethod);
  PutStrOmit(j, "source_id", SourceID);
  j["mode"] = Mode;
  j["quality"] = Quality.ToJSON();
  PutStrOmit(j, "provider", Provider);
  PutStrOmit(j, "group_key", GroupKey);
  PutStrOmit(j, "video_url", VideoURL);
  PutStrOmit(j, "subtitle_url", SubtitleURL);
  PutNumOmit(j, "expected_size", ExpectedSize);
  PutOptRec(j, "irc", IRC);
  PutStrOmit(j, "dedupe_key", DedupeKey);
  PutStrOmit(j, "website_url", WebsiteURL);
  PutStrOmit(j, "candidate_id", CandidateID);
  PutOptRec(j, "output", Output);
  return j;
}

Result<DownloadInstruction> DownloadInstruction::FromJSON(const Json& j) {
  DownloadInstruction d;
  Reader r(j, "DownloadInstruction");
  r.Str("download_method", d.DownloadMethod);
  r.Str("source_id", d.SourceID);
  r.Str("mode", d.Mode);
  r.Rec("quality", d.Quality);
  r.Str("provider", d.Provider);
  r.Str("group_key", d.GroupKey);
  r.Str("video_url", d.VideoURL);
  r.Str("subtitle_url", d.SubtitleURL);
  r.Int64("expected_size", d.ExpectedSize);
  r.OptRec("irc", d.IRC);
  r.Str("dedupe_key", d.DedupeKey);
  r.Str("website_url", d.WebsiteURL);
  r.Str("candidate_id", d.CandidateID);
  r.OptRec("output", d.Output);
  return Done(r, std::move(d));
}

std::string DownloadInstruction::Canonical() const {
  return WriteJson(ToJSON(), {.indent = false, .escape_html = true});
}

Json DownloadPayload::ToJSON() const {
  Json j = Json::object();
  j["instruction"] = Instruction.ToJSON();
  j["download_path"] = DownloadPath ? Json(*DownloadPath) : Json(nullptr);
  j["filename_template"] = FilenameTemplate ? Json(*FilenameTemplate) : Json(nullptr);
  return j;
}

Result<DownloadPayload> DownloadPayload::FromJSON(const Json& j) {
  DownloadPayload p;
  Reader r(j, "DownloadPayload");
  r.Rec("instruction", p.Instruction);
  std::string path, tmpl;
  r.Str("download_path", path);
  r.Str("filename_template", tmpl);
  if (r.err()) return r.err();
  if (j.is_object()) {
    if (j.contains("download_path") && !j["download_path"].is_null()) p.DownloadPath = path;
    if (j.contains("filename_template") && !j["filename_template"].is_null()) {
      p.FilenameTemplate = tmpl;
    }
  }
  return p;
}

Json JobPayload::ToJSON() const {
  Json j = Json::object();
  PutNumOmit(j, "schema_version", SchemaVersion);
  PutOptRec(j, "irc_source_selection", IRCSourceSelection);
  PutOptRec(j, "archive_processing", ArchiveProcessing);
  PutOptRec(j, "query", Query);
  PutOptRec(j, "dedupe", Dedupe);
  PutOptRec(j, "download", Download);
  PutOptRec(j, "effective_search", EffectiveSearch);
  if (!Candidates.empty()) {
    Json list = Json::array();
    for (const auto& c : Candidates) list.push_back(c.ToJSON());
    j["candidates"] = std::move(list);
  }
  return j;
}

Result<JobPayload> JobPayload::FromJSON(const Json& j) {
  JobPayload p;
  Reader r(j, "JobPayload");
  r.Int("schema_version", p.SchemaVersion);
  r.OptRec("irc_source_selection", p.IRCSourceSelection);
  r.OptRec("archive_processing", p.ArchiveProcessing);
  r.OptRec("query", p.Query);
  r.OptRec("dedupe", p.Dedupe);
  r.OptRec("download", p.Download);
  r.OptRec("effective_search", p.EffectiveSearch);
  r.RecList("candidates", p.Candidates);
  return Done(r, std::move(p));
}

Json Lease::ToJSON() const {
  Json j = Json::object();
  j["attempt_id"] = AttemptID;
  j["expires_at"] = wire::TimeText(ExpiresAt);
  return j;
}

Result<Lease> Lease::FromJSON(const Json& j) {
  Lease l;
  Reader r(j, "Lease");
  r.Str("attempt_id", l.AttemptID);
  r.TimeAt("expires_at", l.ExpiresAt);
  return Done(r, std::move(l));
}

Json LeasedJob::ToJSON() const {
  Json j = Json::object();
  j["job_id"] = JobID;
  j["type"] = Type;
  j["payload"] = Payload.ToJSON();
  j["lease"] = Lease.ToJSON();
  return j;
}

Result<LeasedJob> LeasedJob::FromJSON(const Json& j) {
  LeasedJob l;
  Reader r(j, "LeasedJob");
  r.Str("job_id", l.JobID);
  r.Str("type", l.Type);
  r.Rec("payload", l.Payload);
  r.Rec("lease", l.Lease);
  return Done(r, std::move(l));
}

Json LeaseResponse::ToJSON() const {
  Json j = Json::object();
  j["job"] = Job ? Job->ToJSON() : Json(nullptr);
  j["retry_after_seconds"] = RetryAfterSeconds;
  return j;
}

Result<LeaseResponse> LeaseResponse::FromJSON(const Json& j) {
  LeaseResponse l;
  Reader r(j, "LeaseResponse");
  r.OptRec("job", l.Job);
  r.Int("retry_after_seconds", l.RetryAfterSeconds);
  return Done(r, std::move(l));
}

// Completion and dedupe

Json CompleteResult::ToJSON() const {
  Json j = Json::object();
  j["status"] = Status;
  PutStrOmit(j, "error", Error);
  PutMapOmit(j, "data", Data);
  return j;
}

Result<CompleteResult> CompleteResult::FromJSON(const Json& j) {
  CompleteResult c;
  Reader r(j, "CompleteResult");
  r.Str("status", c.Status);
  r.Str("error", c.Error);
  r.Object("data", c.Data);
  return Done(r, std::move(c));
}

Json DedupeClaimRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["job_id"] = JobID;
  j["attempt_id"] = AttemptID;
  j["dedupe_key"] = DedupeKey;
  j["ttl_seconds"] = TTLSeconds;
  j["quality"] = Quality.ToJSON();
  PutMapOmit(j, "meta", Meta);
  return j;
}

Result<DedupeClaimRequest> DedupeClaimRequest::FromJSON(const Json& j) {
  DedupeClaimRequest d;
  Reader r(j, "DedupeClaimRequest");
  r.Str("client_id", d.ClientID);
  r.Str("job_id", d.JobID);
  r.Str("attempt_id", d.AttemptID);
  r.Str("dedupe_key", d.DedupeKey);
  r.Int("ttl_seconds", d.TTLSeconds);
  r.Rec("quality", d.Quality);
  r.Object("meta", d.Meta);
  return Done(r, std::move(d));
}

Json DedupeClaimResponse::ToJSON() const {
  Json j = Json::object();
  j["status"] = Status;
  PutStrOmit(j, "claim_id", ClaimID);
  j["lease_expires_at"] = wire::TimeText(LeaseExpiresAt);
  PutStrOmit(j, "result_job_id", ResultJobID);
  PutOptRec(j, "result", Result);
  return j;
}

pellomira::Result<DedupeClaimResponse> DedupeClaimResponse::FromJSON(const Json& j) {
  DedupeClaimResponse d;
  Reader r(j, "DedupeClaimResponse");
  r.Str("status", d.Status);
  r.Str("claim_id", d.ClaimID);
  r.TimeAt("lease_expires_at", d.LeaseExpiresAt);
  r.Str("result_job_id", d.ResultJobID);
  r.OptRec("result", d.Result);
  return Done(r, std::move(d));
}

// Heartbeat

Json ProgressInfo::ToJSON() const {
  Json j = Json::object();
  j["phase"] = Phase;
  j["pct"] = Pct;
  if (BytesDone) j["bytes_done"] = *BytesDone;
  if (BytesTotal) j["bytes_total"] = *BytesTotal;
  if (SpeedBps) j["speed_bps"] = *SpeedBps;
  return j;
}

Result<ProgressInfo> ProgressInfo::FromJSON(const Json& j) {
  ProgressInfo p;
  Reader r(j, "ProgressInfo");
  r.Str("phase", p.Phase);
  r.Int("pct", p.Pct);
  r.OptInt64("bytes_done", p.BytesDone);
  r.OptInt64("bytes_total", p.BytesTotal);
  r.OptInt64("speed_bps", p.SpeedBps);
  return Done(r, std::move(p));
}

Json HeartbeatRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["attempt_id"] = AttemptID;
  j["extend_seconds"] = ExtendSeconds;
  PutOptRec(j, "progress", Progress);
  PutStrOmit(j, "dedupe_key", DedupeKey);
  return j;
}

Result<HeartbeatRequest> HeartbeatRequest::FromJSON(const Json& j) {
  HeartbeatRequest h;
  Reader r(j, "HeartbeatRequest");
  r.Str("client_id", h.ClientID);
  r.Str("attempt_id", h.AttemptID);
  r.Int("extend_seconds", h.ExtendSeconds);
  r.OptRec("progress", h.Progress);
  r.Str("dedupe_key", h.DedupeKey);
  return Done(r, std::move(h));
}

Json HeartbeatResponse::ToJSON() const {
  Json j = Json::object();
  j["ok"] = OK;
  j["lease_expires_at"] = wire::TimeText(LeaseExpiresAt);
  return j;
}

Result<HeartbeatResponse> HeartbeatResponse::FromJSON(const Json& j) {
  HeartbeatResponse h;
  Reader r(j, "HeartbeatResponse");
  r.Bool("ok", h.OK);
  r.TimeAt("lease_expires_at", h.LeaseExpiresAt);
  return Done(r, std::move(h));
}

Json CompleteRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["attempt_id"] = AttemptID;
  j["result"] = Result.ToJSON();
  return j;
}

pellomira::Result<CompleteRequest> CompleteRequest::FromJSON(const Json& j) {
  CompleteRequest c;
  Reader r(j, "CompleteRequest");
  r.Str("client_id", c.ClientID);
  r.Str("attempt_id", c.AttemptID);
  r.Rec("result", c.Result);
  return Done(r, std::move(c));
}

// Error body

Json APIErrorResponse::ToJSON() const {
  Json j = Json::object();
  j["message"] = Message;
  j["error"] = Error;
  if (CanceledAt) j["canceled_at"] = wire::TimeText(CanceledAt);
  return j;
}

pellomira::Result<APIErrorResponse> APIErrorResponse::FromJSON(const Json& j) {
  APIErrorResponse e;
  Reader r(j, "APIErrorResponse");
  r.Str("message", e.Message);
  r.Str("error", e.Error);
  r.TimeAt("canceled_at", e.CanceledAt);
  return Done(r, std::move(e));
}

std::string APIErrorResponse::String() const {
  std::string when = "<nil>";
  if (CanceledAt) {
    // Shown as a time value prints itself: "2026-03-07 17:04:05.5 +0000 UTC".
    std::string rfc = FormatRFC3339UTC(*CanceledAt);  // 2026-03-07T17:04:05.5Z
    when = rfc.substr(0, 10) + " " + rfc.substr(11, rfc.size() - 12) + " +0000 UTC";
  }
  return "{" + Message + " " + Error + " " + when + "}";
}

}  // namespace pellomira::api
