/*
 * Converts receipts between their struct and JSON text, derives their file names and decides
 * whether a decoded receipt belongs to a job. Decode checks only the JSON shape and the field
 * types, while ValidReceipt checks the meaning. A reader therefore needs both, in that order: the
 * text "{}" decodes without error to a receipt of version 0, which ValidReceipt then rejects.
 */
#include "journal/receipt.h"

#include "base/json_fields.h"
#include "base/sha256.h"

namespace pellomira::journal {
namespace {

Json attemptToJSON(const DownloadAttempt& a) {
  Json j = Json::object();
  j["attempt_id"] = a.AttemptID;
  j["started_at"] = FormatStateTime(a.StartedAt);
  // Leaving the key out is how an attempt that is still open is stored; it reads back without a
  // finish time.
  if (a.FinishedAt) j["finished_at"] = FormatStateTime(*a.FinishedAt);
  if (!a.Result.empty()) j["result"] = a.Result;
  if (!a.ErrorCode.empty()) j["error_code"] = a.ErrorCode;
  if (!a.ReportState.empty()) j["report_state"] = a.ReportState;
  return j;
}

Error attemptFromJSON(const Json& j, DownloadAttempt& a) {
  // A null entry is accepted and leaves the attempt at its defaults, so a list holding one null
  // still yields one attempt.
  if (j.is_null()) return {};
  if (Error err = RequireObject(j, "DownloadAttempt")) return err;
  JsonFields f(j, "DownloadAttempt");
  f.String("attempt_id", a.AttemptID);
  f.Time("started_at", a.StartedAt);
  f.OptionalTime("finished_at", a.FinishedAt);
  f.String("result", a.Result);
  f.String("error_code", a.ErrorCode);
  f.String("report_state", a.ReportState);
  return f.err();
}

bool knownPhase(const std::string& phase) {
  return phase == kPhaseDownloading || phase == kPhaseTransferred || phase == kPhasePostprocessed;
}

}  // namespace

Json DownloadReceipt::ToJSON() const {
  Json j = Json::object();
  j["version"] = Version;
  j["client_id"] = ClientID;
  j["job_id"] = JobID;
  j["instruction_sha256"] = InstructionSHA256;
  j["target_path"] = TargetPath;
  j["phase"] = Phase;
  // Zero is also the default of a missing key, so leaving it out loses nothing when the receipt is
  // read back. The same holds for the empty texts below.
  if (Bytes != 0) j["bytes"] = Bytes;
  if (!SHA256.empty()) j["sha256"] = SHA256;
  if (!ArchiveDestination.empty()) j["archive_destination"] = ArchiveDestination;
  if (!ArchiveDestinationKind.empty()) j["archive_destination_kind"] = ArchiveDestinationKind;
  j["updated_at"] = FormatStateTime(UpdatedAt);
  if (!Attempts.empty()) {
    Json list = Json::array();
    for (const DownloadAttempt& a : Attempts) list.push_back(attemptToJSON(a));
    j["attempts"] = std::move(list);
  }
  return j;
}

std::string DownloadReceipt::Encode() const { return WriteJson(ToJSON()); }

Result<DownloadReceipt> DownloadReceipt::Decode(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (Error err = RequireObject(j, "DownloadReceipt")) return err;
  DownloadReceipt r;
  JsonFields f(j, "DownloadReceipt");
  f.Int("version", r.Version);
  f.String("client_id", r.ClientID);
  f.String("job_id", r.JobID);
  f.String("instruction_sha256", r.InstructionSHA256);
  f.String("target_path", r.TargetPath);
  f.String("phase", r.Phase);
  f.Int("bytes", r.Bytes);
  f.String("sha256", r.SHA256);
  f.String("archive_destination", r.ArchiveDestination);
  f.String("archive_destination_kind", r.ArchiveDestinationKind);
  f.Time("updated_at", r.UpdatedAt);
  // Errors in the plain fields are returned before the attempts are looked at.
  if (f.err()) return f.err();
  auto it = j.find("attempts");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Errorf("json: cannot unmarshal {} into field DownloadReceipt.attempts of type array",
                    JsonKind(*it));
    }
    for (const Json& item : *it) {
      // A new attempt for each item keeps the values of one entry from showing up in the next when
      // keys are missing.
      DownloadAttempt a;
      if (Error err = attemptFromJSON(item, a)) return err;
      r.Attempts.push_back(std::move(a));
    }
  }
  return r;
}

Result<std::string> ReceiptFileName(const std::string& client_id, const std::string& job_id) {
  if (client_id.empty() || job_id.empty()) return kErrJournalMissingIdentity;
  Sha256 h;
  h.Update(client_id);
  // The NUL byte separates the ids: without it, "ab" with "c" and "a" with "bc" would share one
  // file. Its length is given because a view of the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(job_id);
  return h.HexDigest() + ".json";
}

bool ValidReceipt(const DownloadReceipt& r, const std::string& client_id,
                  const std::string& job_id) {
  // The ids are compared although the file name derives from them, because the name says nothing
  // about what the file contains. Phases must match exactly, including letter case.
  return r.Version == kReceiptVersion && r.ClientID == client_id && r.JobID == job_id &&
         knownPhase(r.Phase) && !r.TargetPath.empty() && !r.InstructionSHA256.empty();
}

}  // namespace pellomira::journal
