// The JSON records exchanged with the job server's client API. Every record writes its keys in a
// fixed order with the omission rules applied by hand, and reads leniently: unknown keys are
// ignored, a missing key or a null gives the zero value, a value of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira::api {

// A wire time. nullopt is the zero time: written as "0001-01-01T00:00:00Z", and read back from
// that text or from null.
using Time = std::optional<SysTime>;

// Reads one JSON body the way a stream decoder does: an empty body is the error "EOF"; a body
// that is not JSON is a syntax error. Never throws.
Result<Json> DecodeBody(std::string_view body);

// Client build values sent with every lease. All keys omitted when empty.
struct ClientMetadata {
  std::string Version;
  std::string Platform;
  std::string Arch;
  std::string Variant;
  std::string BuildCommit;
  std::string BuildDate;

  void AppendTo(Json& obj) const;  // writes the keys into an enclosing record
  Json ToJSON() const;
  static Result<ClientMetadata> FromJSON(const Json& j);
};

// Protocol facts sent with every lease and pairing start. All keys omitted when empty.
struct ClientProtocolInfo {
  std::string InstanceID;
  std::vector<int> ProtocolVersions;
  std::vector<std::string> Capabilities;

  void AppendTo(Json& obj) const;
  Json ToJSON() const;
  static Result<ClientProtocolInfo> FromJSON(const Json& j);
};

struct RegisterStartRequest {
  std::string ClientName;
  std::string Platform;
  std::string Arch;
  std::string Version;
  std::string Variant;          // omitted when empty
  std::string BuildCommit;      // omitted when empty
  std::string BuildDate;        // omitted when empty
  ClientProtocolInfo Protocol;  // embedded: its keys stand at the top level

  Json ToJSON() const;
  static Result<RegisterStartRequest> FromJSON(const Json& j);
};

struct RegisterStartResponse {
  std::string PairingID;
  std::string PairingCode;
  Time ExpiresAt;
  int PollAfterSeconds = 0;

  Json ToJSON() const;
  static Result<RegisterStartResponse> FromJSON(const Json& j);
};

struct RegisterPollRequest {
  std::string PairingID;

  Json ToJSON() const;
  static Result<RegisterPollRequest> FromJSON(const Json& j);
};

struct RegisterPollResponse {
  std::string Status;  // "PENDING", "APPROVED", "REJECTED" or "EXPIRED"
  int PollAfterSeconds = 0;
  std::string ClientID;     // omitted when empty
  std::string ClientToken;  // omitted when empty

  Json ToJSON() const;
  static Result<RegisterPollResponse> FromJSON(const Json& j);
};

struct RuntimeConfigResponse {
  std::string ClientName;  // omitted when empty
  int PollIntervalSec = 0;
  int MaxParallelDownloads = 0;
  int BandwidthLimitKiBPerSec = 0;
  int HeartbeatIntervalSec = 0;
  int HeartbeatExtendSec = 0;
  int DedupeClaimTTLSec = 0;

  Json ToJSON() const;
  static Result<RuntimeConfigResponse> FromJSON(const Json& j);
};

struct LeaseRequest {
  std::string ClientID;
  ClientMetadata Metadata;      // embedded
  ClientProtocolInfo Protocol;  // embedded

  Json ToJSON() const;
  static Result<LeaseRequest> FromJSON(const Json& j);
};

struct IRCSourceSelection {
  std::string Mode;
  std::vector<std::string> TriedSourceIDs;

  Json ToJSON() const;
  static Result<IRCSourceSelection> FromJSON(const Json& j);
};

struct ArchiveProcessing {
  bool Enabled = false;
  std::string Layout;
  bool DeleteOriginal = false;
  int NestedDepth = 0;

  // True when Layout is exactly "separate" or "same", NestedDepth is 0..3, and either Enabled
  // is set or nothing else asks for work (DeleteOriginal false and NestedDepth 0).
  bool Validate() const;

  Json ToJSON() const;
  static Result<ArchiveProcessing> FromJSON(const Json& j);
};

struct QueryInfo {
  std::string Name;
  std::string QueryID;

  Json ToJSON() const;
  static Result<QueryInfo> FromJSON(const Json& j);
};

struct DedupeInfo {
  std::string DedupeKey;

  Json ToJSON() const;
  static Result<DedupeInfo> FromJSON(const Json& j);
};

struct CounterInfo {
  std::string Value;
  int Numeric = 0;
  int Pad = 0;
  int Step = 0;

  Json ToJSON() const;
  static Result<CounterInfo> FromJSON(const Json& j);
};

struct EffectiveSearch {
  std::optional<CounterInfo> Counter;  // omitted when absent

  Json ToJSON() const;
  static Result<EffectiveSearch> FromJSON(const Json& j);
};

struct Candidate {
  std::string Title;
  std::string CandidateID;

  Json ToJSON() const;
  static Result<Candidate> FromJSON(const Json& j);
};

struct QualityInfo {
  std::string Selected;   // omitted when empty
  std::string Requested;  // omitted when empty

  Json ToJSON() const;
  static Result<QualityInfo> FromJSON(const Json& j);
};

// IRC/XDCC part of an instruction. Every key is omitted when empty; `Package` is omitted only
// when absent (null), so a present "" or 0 is written.
struct IRCXDCCInfo {
  std::string Host;
  int Port = 0;
  bool TLS = false;
  std::string TLSVerification;
  std::string TLSSPKIPinSHA256;
  std::string Network;
  std::string Channel;
  std::string Bot;
  // Any JSON value; as read from the wire a number is a double (so it re-encodes in its
  // shortest decimal form) and objects have sorted keys. null = absent.
  Json Package;
  std::string Filename;
  std::vector<std::string> PrerequisiteChannels;
  std::string CommandTargetKind;
  std::string CommandTarget;
  std::string DownloadCommand;

  Json ToJSON() const;
  static Result<IRCXDCCInfo> FromJSON(const Json& j);
};

struct InstructionOutput {
  std::string Dir;  // omitted when empty
  std::string FilenameVideo;
  std::string FilenameSubtitle;  // omitted when empty

  Json ToJSON() const;
  static Result<InstructionOutput> FromJSON(const Json& j);
};

struct DownloadInstruction {
  std::string DownloadMethod;  // omitted when empty
  std::string SourceID;        // omitted when empty
  std::string Mode;
  QualityInfo Quality;                      // always written
  std::string Provider;                     // omitted when empty
  std::string GroupKey;                     // omitted when empty
  std::string VideoURL;                     // omitted when empty
  std::string SubtitleURL;                  // omitted when empty
  int64_t ExpectedSize = 0;                 // omitted when 0
  std::optional<IRCXDCCInfo> IRC;           // omitted when absent
  std::string DedupeKey;                    // omitted when empty
  std::string WebsiteURL;                   // omitted when empty
  std::string CandidateID;                  // omitted when empty
  std::optional<InstructionOutput> Output;  // omitted when absent

  Json ToJSON() const;
  static Result<DownloadInstruction> FromJSON(const Json& j);
  // The canonical bytes that get fingerprinted: compact JSON, keys in the order above, omitted
  // keys left out, <, > and & escaped as \u003c, \u003e, \u0026. Deterministic.
  std::string Canonical() const;
};

struct DownloadPayload {
  DownloadInstruction Instruction;
  std::optional<std::string> DownloadPath;      // written as null when absent
  std::optional<std::string> FilenameTemplate;  // written as null when absent

  Json ToJSON() const;
  static Result<DownloadPayload> FromJSON(const Json& j);
};

struct JobPayload {
  int SchemaVersion = 0;  // omitted when 0
  std::optional<api::IRCSourceSelection> IRCSourceSelection;
  std::optional<api::ArchiveProcessing> ArchiveProcessing;
  std::optional<QueryInfo> Query;
  std::optional<DedupeInfo> Dedupe;
  std::optional<DownloadPayload> Download;
  std::optional<api::EffectiveSearch> EffectiveSearch;
  std::vector<Candidate> Candidates;  // omitted when empty

  Json ToJSON() const;
  static Result<JobPayload> FromJSON(const Json& j);
};

struct Lease {
  std::string AttemptID;
  Time ExpiresAt;

  Json ToJSON() const;
  static Result<Lease> FromJSON(const Json& j);
};

struct LeasedJob {
  std::string JobID;
  std::string Type;
  JobPayload Payload;
  api::Lease Lease;

  Json ToJSON() const;
  static Result<LeasedJob> FromJSON(const Json& j);
};

struct LeaseResponse {
  std::optional<LeasedJob> Job;  // null when there is no job
  int RetryAfterSeconds = 0;

  Json ToJSON() const;
  static Result<LeaseResponse> FromJSON(const Json& j);
};

struct CompleteResult {
  std::string Status;
  std::string Error;           // omitted when empty
  Json Data = Json::object();  // object of arbitrary values; omitted when empty; keys sorted

  Json ToJSON() const;
  static Result<CompleteResult> FromJSON(const Json& j);
};

struct DedupeClaimRequest {
  std::string ClientID;
  std::string JobID;
  std::string AttemptID;
  std::string DedupeKey;
  int TTLSeconds = 0;
  QualityInfo Quality;         // always written
  Json Meta = Json::object();  // object of arbitrary values; omitted when empty; keys sorted

  Json ToJSON() const;
  static Result<DedupeClaimRequest> FromJSON(const Json& j);
};

struct DedupeClaimResponse {
  std::string Status;
  std::string ClaimID;  // omitted when empty
  Time LeaseExpiresAt;
  std::string ResultJobID;               // omitted when empty
  std::optional<CompleteResult> Result;  // omitted when absent

  Json ToJSON() const;
  static pellomira::Result<DedupeClaimResponse> FromJSON(const Json& j);
};

// A present 0 in the byte counters is written; an absent one is left out.
struct ProgressInfo {
  std::string Phase;
  int Pct = 0;
  std::optional<int64_t> BytesDone;
  std::optional<int64_t> BytesTotal;
  std::optional<int64_t> SpeedBps;

  Json ToJSON() const;
  static Result<ProgressInfo> FromJSON(const Json& j);
};

struct HeartbeatRequest {
  std::string ClientID;
  std::string AttemptID;
  int ExtendSeconds = 0;
  std::optional<ProgressInfo> Progress;  // omitted when absent
  std::string DedupeKey;                 // omitted when empty

  Json ToJSON() const;
  static Result<HeartbeatRequest> FromJSON(const Json& j);
};

struct HeartbeatResponse {
  bool OK = false;
  Time LeaseExpiresAt;

  Json ToJSON() const;
  static Result<HeartbeatResponse> FromJSON(const Json& j);
};

struct CompleteRequest {
  std::string ClientID;
  std::string AttemptID;
  CompleteResult Result;

  Json ToJSON() const;
  static pellomira::Result<CompleteRequest> FromJSON(const Json& j);
};

// Body of a non-success answer.
struct APIErrorResponse {
  std::string Message;
  std::string Error;  // machine code
  Time CanceledAt;    // absent when nullopt; omitted then

  Json ToJSON() const;
  static pellomira::Result<APIErrorResponse> FromJSON(const Json& j);
  // The record as shown inside status errors: "{message error <nil>}", a present time as
  // "2026-03-07 17:04:05 +0000 UTC".
  std::string String() const;
};

}  // namespace pellomira::api
