// The journal's per-job record and its file form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/state_time.h"

namespace pellomira::journal {

inline constexpr int kReceiptVersion = 1;
inline constexpr size_t kMaxAttempts = 32;

inline constexpr const char* kPhaseDownloading = "downloading";
inline constexpr const char* kPhaseTransferred = "transferred";
inline constexpr const char* kPhasePostprocessed = "postprocessed";

inline constexpr const char* kReportPending = "pending";
inline constexpr const char* kReportAcknowledged = "acknowledged";
inline constexpr const char* kReportLeaseLost = "lease_lost";

inline constexpr const char* kResultInterrupted = "INTERRUPTED";

inline const Error kErrJournalMissingIdentity =
    Error::Sentinel("download_journal_missing_identity");
inline const Error kErrJournalInvalidRecord = Error::Sentinel("download_journal_invalid_record");

struct DownloadAttempt {
  std::string AttemptID;
  SysTime StartedAt = kZeroTime;
  std::optional<SysTime> FinishedAt;
  std::string Result;
  std::string ErrorCode;
  std::string ReportState;

  bool operator==(const DownloadAttempt&) const = default;
};

struct DownloadReceipt {
  int64_t Version = 0;
  std::string ClientID;
  std::string JobID;
  std::string InstructionSHA256;
  std::string TargetPath;
  std::string Phase;
  int64_t Bytes = 0;
  std::string SHA256;
  std::string ArchiveDestination;
  std::string ArchiveDestinationKind;
  SysTime UpdatedAt = kZeroTime;
  std::vector<DownloadAttempt> Attempts;

  bool operator==(const DownloadReceipt&) const = default;

  // The file form: keys in field order (version first, attempts last); zero bytes and empty
  // sha256, archive fields and attempts omitted.
  Json ToJSON() const;
  // Compact JSON text of ToJSON().
  std::string Encode() const;
  // Decodes a receipt file. Unknown keys are ignored, missing keys and nulls give zero values;
  // malformed JSON, a value of the wrong type or a malformed time is an error.
  static Result<DownloadReceipt> Decode(std::string_view text);
};

// The receipt file name: 64 lower-case hex digits of SHA-256(client id, 0x00, job id) + ".json".
// Fails with kErrJournalMissingIdentity when either id is empty.
Result<std::string> ReceiptFileName(const std::string& client_id, const std::string& job_id);

// A receipt read from disk that belongs to the given job: version 1, matching ids, a known
// phase, non-empty target path and fingerprint.
bool ValidReceipt(const DownloadReceipt& r, const std::string& client_id,
                  const std::string& job_id);

}  // namespace pellomira::journal
