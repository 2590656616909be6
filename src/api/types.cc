/*
 * Converts the records of the job server's protocol to and from JSON. DecodeBody turns a received
 * body into the Json value that the FromJSON methods take; they read it field by field through a
 * JsonFields reader and check its error before handing out a record. ToJSON decides for each field
 * whether an empty value is written or its key left out. Nested records call each other, so a
 * lease answer unfolds from LeaseResponse through LeasedJob and JobPayload down to
 * DownloadInstruction, while AppendTo merges metadata and protocol keys flat into the enclosing
 * request.
 */
#include "api/types.h"

#include "api/wire_json.h"
#include "base/strings.h"

namespace pellomira::api {
namespace {

// Setters for the omission rules.
void PutStrOmit(Json& j, const char* key, const std::string& v) {
  // Empty text and an unset field look the same on the wire here; keys that have to appear even
  // when empty are assigned directly by the ToJSON methods.
  if (!v.empty()) j[key] = v;
}
// Zero drops the key, so this suits only numbers for which zero and unset may look alike.
// ProgressInfo tests its optionals itself because it has to be able to send a zero.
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
// Presence decides, not content: an optional that holds an empty record still writes its key. In a
// JobPayload, an EffectiveSearch without a counter gives "effective_search":{}, while an unset one
// gives no key at all.
template <typename T>
void PutOptRec(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = v->ToJSON();
}
// Null, a non-object and an empty object all drop the key, so a reader cannot tell an empty map
// from none. Keys are sorted so that the order in which the caller filled the map does not show in
// the output.
void PutMapOmit(Json& j, const char* key, const Json& v) {
  if (v.is_object() && !v.empty()) j[key] = SortKeys(v);
}

// Last step of a FromJSON method. The reads before it do not return their errors one by one but
// leave them in the reader, so without this check a partly filled record would be handed out as a
// success.
template <typename T>
Result<T> Done(const JsonFields& r, T value) {
  if (r.err()) return r.err();
  return value;
}

}  // namespace

Result<Json> DecodeBody(std::string_view body) {
  // An empty body and one of nothing but whitespace, such as " \n", both give the fixed error
  // "EOF" and never reach the parser.
  if (TrimView(body).empty()) return Error::New("EOF");
  return ParseJson(body);
}

// ClientMetadata

void ClientMetadata::AppendTo(Json& j) const {
  // Writes into the caller's object instead of a nested one, so LeaseRequest carries these keys
  // beside its own client_id. Assigning an existing key replaces its value, so a name added here
  // must not repeat one from LeaseRequest or ClientProtocolInfo.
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
  JsonFields r(j, "ClientMetadata", wire::kWireJson);
  r.String("version", m.Version);
  r.String("platform", m.Platform);
  r.String("arch", m.Arch);
  r.String("variant", m.Variant);
  r.String("build_commit", m.BuildCommit);
  r.String("build_date", m.BuildDate);
  return Done(r, std::move(m));
}

// ClientProtocolInfo

void ClientProtocolInfo::AppendTo(Json& j) const {
  // RegisterStartRequest and LeaseRequest both place these keys at their top level, so a key added
  // here shows up in both requests and must not clash with the names in either.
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
  JsonFields r(j, "ClientProtocolInfo", wire::kWireJson);
  r.String("instance_id", p.InstanceID);
  r.IntList("protocol_versions", p.ProtocolVersions);
  r.StringList("capabilities", p.Capabilities);
  return Done(r, std::move(p));
}

// Pairing

Json RegisterStartRequest::ToJSON() const {
  Json j = Json::object();
  // These four keys are written even when empty. Going through ClientMetadata::AppendTo would drop
  // an empty platform, arch or version.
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
  JsonFields r(j, "RegisterStartRequest", wire::kWireJson);
  r.String("client_name", q.ClientName);
  r.String("platform", q.Platform);
  r.String("arch", q.Arch);
  r.String("version", q.Version);
  r.String("variant", q.Variant);
  r.String("build_commit", q.BuildCommit);
  r.String("build_date", q.BuildDate);
  // Done is not used here because a second decoding step follows; errors in the request's own
  // fields are reported before those of the protocol part.
  if (r.err()) return r.err();
  // The protocol keys lie flat in the same object, so the whole of j is passed on, not a member of
  // it. This mirrors AppendTo in ToJSON.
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
  JsonFields r(j, "RegisterStartResponse", wire::kWireJson);
  r.String("pairing_id", s.PairingID);
  r.String("pairing_code", s.PairingCode);
  r.OptionalTime("expires_at", s.ExpiresAt);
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
  JsonFields r(j, "RegisterPollRequest", wire::kWireJson);
  r.String("pairing_id", q.PairingID);
  return Done(r, std::move(q));
}

Json RegisterPollResponse::ToJSON() const {
  Json j = Json::object();
  j["status"] = Status;
  j["poll_after_seconds"] = PollAfterSeconds;
  // The credentials are left out while empty, so an answer without them consists of just the
  // status and the delay before the next poll.
  PutStrOmit(j, "client_id", ClientID);
  PutStrOmit(j, "client_token", ClientToken);
  return j;
}

Result<RegisterPollResponse> RegisterPollResponse::FromJSON(const Json& j) {
  RegisterPollResponse s;
  JsonFields r(j, "RegisterPollResponse", wire::kWireJson);
  r.String("status", s.Status);
  r.Int("poll_after_seconds", s.PollAfterSeconds);
  r.String("client_id", s.ClientID);
  r.String("client_token", s.ClientToken);
  return Done(r, std::move(s));
}

// Runtime configuration

Json RuntimeConfigResponse::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "client_name", ClientName);
  // The numbers are assigned directly, so a zero goes out as an explicit 0. Only an empty client
  // name loses its key.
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
  JsonFields r(j, "RuntimeConfigResponse", wire::kWireJson);
  r.String("client_name", c.ClientName);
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
  // Both parts are merged into the top level: the result has client_id, version and instance_id
  // side by side, with no "metadata" or "protocol" object around them.
  Metadata.AppendTo(j);
  Protocol.AppendTo(j);
  return j;
}

Result<LeaseRequest> LeaseRequest::FromJSON(const Json& j) {
  LeaseRequest q;
  JsonFields r(j, "LeaseRequest", wire::kWireJson);
  r.String("client_id", q.ClientID);
  if (r.err()) return r.err();
  // Metadata and protocol are decoded from the same flat object as client_id. With several bad
  // fields, the request's own error wins, then the metadata's, then the protocol's.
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
  // Written even when no source has been tried, unlike the lists that go through PutListOmit.
  j["tried_source_ids"] = TriedSourceIDs;
  return j;
}

Result<IRCSourceSelection> IRCSourceSelection::FromJSON(const Json& j) {
  IRCSourceSelection s;
  JsonFields r(j, "IRCSourceSelection", wire::kWireJson);
  r.String("mode", s.Mode);
  r.StringList("tried_source_ids", s.TriedSourceIDs);
  return Done(r, std::move(s));
}

bool ArchiveProcessing::Validate() const {
  // The layout is compared exactly, so "Same" or an empty layout fails. FromJSON does not call
  // Validate, so a record that decoded without error can still be refused here.
  if (Layout != "separate" && Layout != "same") return false;
  // Depths 0 to 3 pass, both ends included; -1 and 4 fail whether or not processing is enabled.
  if (NestedDepth < 0 || NestedDepth > 3) return false;
  // A disabled record may not ask for any work. Enabled with depth 2 and DeleteOriginal set
  // passes; disabled with depth 0 and nothing to delete passes; disabled with depth 1, or with
  // DeleteOriginal set, fails.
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
  JsonFields r(j, "ArchiveProcessing", wire::kWireJson);
  r.Bool("enabled", a.Enabled);
  r.String("layout", a.Layout);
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
  JsonFields r(j, "QueryInfo", wire::kWireJson);
  r.String("name", q.Name);
  r.String("query_id", q.QueryID);
  return Done(r, std::move(q));
}

Json DedupeInfo::ToJSON() const {
  Json j = Json::object();
  j["dedupe_key"] = DedupeKey;
  return j;
}

Result<DedupeInfo> DedupeInfo::FromJSON(const Json& j) {
  DedupeInfo d;
  JsonFields r(j, "DedupeInfo", wire::kWireJson);
  r.String("dedupe_key", d.DedupeKey);
  return Done(r, std::move(d));
}

Json CounterInfo::ToJSON() const {
  Json j = Json::object();
  // The value is kept as text next to its number, and all four keys are written, zeros included.
  j["value"] = Value;
  j["numeric"] = Numeric;
  j["pad"] = Pad;
  j["step"] = Step;
  return j;
}

Result<CounterInfo> CounterInfo::FromJSON(const Json& j) {
  CounterInfo c;
  JsonFields r(j, "CounterInfo", wire::kWireJson);
  r.String("value", c.Value);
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
  JsonFields r(j, "EffectiveSearch", wire::kWireJson);
  r.OptionalRecord("counter", e.Counter);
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
  JsonFields r(j, "Candidate", wire::kWireJson);
  r.String("title", c.Title);
  r.String("candidate_id", c.CandidateID);
  return Done(r, std::move(c));
}

// Instruction

Json QualityInfo::ToJSON() const {
  Json j = Json::object();
  // With neither quality set the result is {}, and the records that contain a QualityInfo still
  // write their "quality" key with that empty object.
  PutStrOmit(j, "selected", Selected);
  PutStrOmit(j, "requested", Requested);
  return j;
}

Result<QualityInfo> QualityInfo::FromJSON(const Json& j) {
  QualityInfo q;
  JsonFields r(j, "QualityInfo", wire::kWireJson);
  r.String("selected", q.Selected);
  r.String("requested", q.Requested);
  return Done(r, std::move(q));
}

Json IRCXDCCInfo::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "host", Host);
  // A port of 0 and a tls flag of false leave no key, so a reader cannot tell them from fields
  // that were never set.
  PutNumOmit(j, "port", Port);
  PutBoolOmit(j, "tls", TLS);
  PutStrOmit(j, "tls_verification", TLSVerification);
  PutStrOmit(j, "tls_spki_pin_sha256", TLSSPKIPinSHA256);
  PutStrOmit(j, "network", Network);
  PutStrOmit(j, "channel", Channel);
  PutStrOmit(j, "bot", Bot);
  // The package may be any kind of JSON value, so only null counts as unset: a 0 or an empty
  // string is still written. Sorted keys keep an object's text independent of how it was built,
  // which DownloadInstruction::Canonical relies on.
  if (!Package.is_null()) j["package"] = SortKeys(Package);
  PutStrOmit(j, "filename", Filename);
  PutListOmit(j, "prerequisite_channels", PrerequisiteChannels);
  PutStrOmit(j, "command_target_kind", CommandTargetKind);
  PutStrOmit(j, "command_target", CommandTarget);
  PutStrOmit(j, "download_command", DownloadCommand);
  return j;
}

Result<IRCXDCCInfo> IRCXDCCInfo::FromJSON(const Json& j) {
  IRCXDCCInfo i;
  JsonFields r(j, "IRCXDCCInfo", wire::kWireJson);
  r.String("host", i.Host);
  r.Int("port", i.Port);
  r.Bool("tls", i.TLS);
  r.String("tls_verification", i.TLSVerification);
  r.String("tls_spki_pin_sha256", i.TLSSPKIPinSHA256);
  r.String("network", i.Network);
  r.String("channel", i.Channel);
  r.String("bot", i.Bot);
  r.Any("package", i.Package);
  r.String("filename", i.Filename);
  r.StringList("prerequisite_channels", i.PrerequisiteChannels);
  r.String("command_target_kind", i.CommandTargetKind);
  r.String("command_target", i.CommandTarget);
  r.String("download_command", i.DownloadCommand);
  return Done(r, std::move(i));
}

Json InstructionOutput::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "dir", Dir);
  // The video name is written even when empty; the directory and the subtitle name disappear when
  // empty.
  j["filename_video"] = FilenameVideo;
  PutStrOmit(j, "filename_subtitle", FilenameSubtitle);
  return j;
}

Result<InstructionOutput> InstructionOutput::FromJSON(const Json& j) {
  InstructionOutput o;
  JsonFields r(j, "InstructionOutput", wire::kWireJson);
  r.String("dir", o.Dir);
  r.String("filename_video", o.FilenameVideo);
  r.String("filename_subtitle", o.FilenameSubtitle);
  return Done(r, std::move(o));
}

Json DownloadInstruction::ToJSON() const {
  Json j = Json::object();
  PutStrOmit(j, "download_method", DownloadMethod);
  PutStrOmit(j, "source_id", SourceID);
  // Mode and quality appear in every instruction, at the least as "mode":"" and "quality":{}. The
  // other fields are present only when set, and an expected size of 0 counts as not set.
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
  JsonFields r(j, "DownloadInstruction", wire::kWireJson);
  r.String("download_method", d.DownloadMethod);
  r.String("source_id", d.SourceID);
  r.String("mode", d.Mode);
  // Quality is a plain member, so the decoded record always has one. The irc and output parts are
  // optionals, so their absence can be told from an empty record.
  r.Record("quality", d.Quality);
  r.String("provider", d.Provider);
  r.String("group_key", d.GroupKey);
  r.String("video_url", d.VideoURL);
  r.String("subtitle_url", d.SubtitleURL);
  r.Int("expected_size", d.ExpectedSize);
  r.OptionalRecord("irc", d.IRC);
  r.String("dedupe_key", d.DedupeKey);
  r.String("website_url", d.WebsiteURL);
  r.String("candidate_id", d.CandidateID);
  r.OptionalRecord("output", d.Output);
  return Done(r, std::move(d));
}

std::string DownloadInstruction::Canonical() const {
  // Compact text without indentation, with HTML characters escaped. Instructions with equal fields
  // give equal text, because ToJSON writes them the same way each time and sorts the free-form
  // package. Changing a key, an omission rule or these options changes the text, so a new field
  // should be left out when unset to keep the text of existing instructions.
  return WriteJson(ToJSON(), {.indent = false, .escape_html = true});
}

Json DownloadPayload::ToJSON() const {
  Json j = Json::object();
  j["instruction"] = Instruction.ToJSON();
  // An unset path or template goes out as an explicit null instead of a missing key, and a set but
  // empty one as "". FromJSON keeps these two cases apart.
  j["download_path"] = DownloadPath ? Json(*DownloadPath) : Json(nullptr);
  j["filename_template"] = FilenameTemplate ? Json(*FilenameTemplate) : Json(nullptr);
  return j;
}

Result<DownloadPayload> DownloadPayload::FromJSON(const Json& j) {
  DownloadPayload p;
  JsonFields r(j, "DownloadPayload", wire::kWireJson);
  r.Record("instruction", p.Instruction);
  // The reader fills plain strings, which look the same for a missing key, a null and "". The
  // presence tests below recover the difference.
  std::string path, tmpl;
  r.String("download_path", path);
  r.String("filename_template", tmpl);
  if (r.err()) return r.err();
  if (j.is_object()) {
    // With "download_path":"" the field is set to an empty string; with null or no key it stays
    // unset. The contains test has to come first, because looking up a key in a const object
    // cannot add a missing one.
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
  // The list is built by hand because PutListOmit assigns the vector's elements as they are, while
  // each candidate has to go through its own ToJSON. The order of the candidates is kept.
  if (!Candidates.empty()) {
    Json list = Json::array();
    for (const auto& c : Candidates) list.push_back(c.ToJSON());
    j["candidates"] = std::move(list);
  }
  return j;
}

Result<JobPayload> JobPayload::FromJSON(const Json& j) {
  JobPayload p;
  JsonFields r(j, "JobPayload", wire::kWireJson);
  r.Int("schema_version", p.SchemaVersion);
  r.OptionalRecord("irc_source_selection", p.IRCSourceSelection);
  r.OptionalRecord("archive_processing", p.ArchiveProcessing);
  r.OptionalRecord("query", p.Query);
  r.OptionalRecord("dedupe", p.Dedupe);
  r.OptionalRecord("download", p.Download);
  r.OptionalRecord("effective_search", p.EffectiveSearch);
  r.RecordList("candidates", p.Candidates);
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
  JsonFields r(j, "Lease", wire::kWireJson);
  r.String("attempt_id", l.AttemptID);
  r.OptionalTime("expires_at", l.ExpiresAt);
  return Done(r, std::move(l));
}

Json LeasedJob::ToJSON() const {
  Json j = Json::object();
  j["job_id"] = JobID;
  j["type"] = Type;
  // Payload and lease are plain members, so both keys are written; a payload with nothing set
  // becomes {}.
  j["payload"] = Payload.ToJSON();
  j["lease"] = Lease.ToJSON();
  return j;
}

Result<LeasedJob> LeasedJob::FromJSON(const Json& j) {
  LeasedJob l;
  JsonFields r(j, "LeasedJob", wire::kWireJson);
  r.String("job_id", l.JobID);
  r.String("type", l.Type);
  r.Record("payload", l.Payload);
  r.Record("lease", l.Lease);
  return Done(r, std::move(l));
}

Json LeaseResponse::ToJSON() const {
  Json j = Json::object();
  // A response without a job keeps its key as "job":null, and the retry delay is written in both
  // cases.
  j["job"] = Job ? Job->ToJSON() : Json(nullptr);
  j["retry_after_seconds"] = RetryAfterSeconds;
  return j;
}

Result<LeaseResponse> LeaseResponse::FromJSON(const Json& j) {
  LeaseResponse l;
  JsonFields r(j, "LeaseResponse", wire::kWireJson);
  r.OptionalRecord("job", l.Job);
  r.Int("retry_after_seconds", l.RetryAfterSeconds);
  return Done(r, std::move(l));
}

// Completion and dedupe

Json CompleteResult::ToJSON() const {
  Json j = Json::object();
  j["status"] = Status;
  // A result without error text and without data shrinks to its status alone, for example
  // {"status":"x"}.
  PutStrOmit(j, "error", Error);
  PutMapOmit(j, "data", Data);
  return j;
}

Result<CompleteResult> CompleteResult::FromJSON(const Json& j) {
  CompleteResult c;
  JsonFields r(j, "CompleteResult", wire::kWireJson);
  r.String("status", c.Status);
  r.String("error", c.Error);
  r.Object("data", c.Data);
  return Done(r, std::move(c));
}

Json DedupeClaimRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["job_id"] = JobID;
  j["attempt_id"] = AttemptID;
  j["dedupe_key"] = DedupeKey;
  // The lifetime is written even when it is 0; only an empty meta map is left out of this request.
  j["ttl_seconds"] = TTLSeconds;
  j["quality"] = Quality.ToJSON();
  PutMapOmit(j, "meta", Meta);
  return j;
}

Result<DedupeClaimRequest> DedupeClaimRequest::FromJSON(const Json& j) {
  DedupeClaimRequest d;
  JsonFields r(j, "DedupeClaimRequest", wire::kWireJson);
  r.String("client_id", d.ClientID);
  r.String("job_id", d.JobID);
  r.String("attempt_id", d.AttemptID);
  r.String("dedupe_key", d.DedupeKey);
  r.Int("ttl_seconds", d.TTLSeconds);
  r.Record("quality", d.Quality);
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

// This class has a member named Result, which hides the template of that name inside the class.
// Code in these methods has to write pellomira::Result when it means the template.
pellomira::Result<DedupeClaimResponse> DedupeClaimResponse::FromJSON(const Json& j) {
  DedupeClaimResponse d;
  JsonFields r(j, "DedupeClaimResponse", wire::kWireJson);
  r.String("status", d.Status);
  r.String("claim_id", d.ClaimID);
  r.OptionalTime("lease_expires_at", d.LeaseExpiresAt);
  r.String("result_job_id", d.ResultJobID);
  r.OptionalRecord("result", d.Result);
  return Done(r, std::move(d));
}

// Heartbeat

Json ProgressInfo::ToJSON() const {
  Json j = Json::object();
  j["phase"] = Phase;
  j["pct"] = Pct;
  // The counters are tested for presence, not for value. With BytesDone at 0 and BytesTotal unset,
  // the output has "bytes_done":0 and no "bytes_total", so a start at zero differs from an unknown
  // size.
  if (BytesDone) j["bytes_done"] = *BytesDone;
  if (BytesTotal) j["bytes_total"] = *BytesTotal;
  if (SpeedBps) j["speed_bps"] = *SpeedBps;
  return j;
}

Result<ProgressInfo> ProgressInfo::FromJSON(const Json& j) {
  ProgressInfo p;
  JsonFields r(j, "ProgressInfo", wire::kWireJson);
  r.String("phase", p.Phase);
  r.Int("pct", p.Pct);
  r.OptionalInt("bytes_done", p.BytesDone);
  r.OptionalInt("bytes_total", p.BytesTotal);
  r.OptionalInt("speed_bps", p.SpeedBps);
  return Done(r, std::move(p));
}

Json HeartbeatRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["attempt_id"] = AttemptID;
  // An extension of 0 seconds is sent as 0, not left out. Progress and dedupe key are the optional
  // parts of a heartbeat.
  j["extend_seconds"] = ExtendSeconds;
  PutOptRec(j, "progress", Progress);
  PutStrOmit(j, "dedupe_key", DedupeKey);
  return j;
}

Result<HeartbeatRequest> HeartbeatRequest::FromJSON(const Json& j) {
  HeartbeatRequest h;
  JsonFields r(j, "HeartbeatRequest", wire::kWireJson);
  r.String("client_id", h.ClientID);
  r.String("attempt_id", h.AttemptID);
  r.Int("extend_seconds", h.ExtendSeconds);
  r.OptionalRecord("progress", h.Progress);
  r.String("dedupe_key", h.DedupeKey);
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
  JsonFields r(j, "HeartbeatResponse", wire::kWireJson);
  r.Bool("ok", h.OK);
  r.OptionalTime("lease_expires_at", h.LeaseExpiresAt);
  return Done(r, std::move(h));
}

Json CompleteRequest::ToJSON() const {
  Json j = Json::object();
  j["client_id"] = ClientID;
  j["attempt_id"] = AttemptID;
  // The outcome is a nested object under "result", not merged into the request as LeaseRequest
  // does with its parts.
  j["result"] = Result.ToJSON();
  return j;
}

pellomira::Result<CompleteRequest> CompleteRequest::FromJSON(const Json& j) {
  CompleteRequest c;
  JsonFields r(j, "CompleteRequest", wire::kWireJson);
  r.String("client_id", c.ClientID);
  r.String("attempt_id", c.AttemptID);
  r.Record("result", c.Result);
  return Done(r, std::move(c));
}

// Error body

Json APIErrorResponse::ToJSON() const {
  Json j = Json::object();
  // Both texts are written even when empty; the cancellation time has a key only when it is set.
  j["message"] = Message;
  j["error"] = Error;
  if (CanceledAt) j["canceled_at"] = wire::TimeText(CanceledAt);
  return j;
}

pellomira::Result<APIErrorResponse> APIErrorResponse::FromJSON(const Json& j) {
  APIErrorResponse e;
  JsonFields r(j, "APIErrorResponse", wire::kWireJson);
  r.String("message", e.Message);
  r.String("error", e.Error);
  r.OptionalTime("canceled_at", e.CanceledAt);
  return Done(r, std::move(e));
}

// Gives the three fields in braces with single spaces between them and "<nil>" for a missing time.
// Empty fields keep their space: no message and the error "forbidden" give "{ forbidden <nil>}".
std::string APIErrorResponse::String() const {
  std::string when = "<nil>";
  if (CanceledAt) {
    // Shown as a time value prints itself: "2026-03-07 17:04:05.5 +0000 UTC".
    std::string rfc = FormatRFC3339UTC(*CanceledAt);  // 2026-03-07T17:04:05.5Z
    // The example text has 22 characters: the first 10 are the date, position 10 is the "T", and
    // 22 - 12 = 10 characters from position 11 are "17:04:05.5", which leaves out the final "Z".
    // The cut needs a four-digit year and a one-letter zone, but works for any number of fraction
    // digits.
    when = rfc.substr(0, 10) + " " + rfc.substr(11, rfc.size() - 12) + " +0000 UTC";
  }
  return "{" + Message + " " + Error + " " + when + "}";
}

}  // namespace pellomira::api
