// Rows of the local download history, read from the journal's receipts.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "journal/receipt.h"

namespace pellomira::journal {

inline const Error kErrClientIDMissing = Error::Sentinel("client_id missing");
inline const Error kErrHistoryJobIDRequired = Error::Sentinel("history_job_id_required");
inline const Error kErrHistoryJobNotFound = Error::Sentinel("history_job_not_found");
inline const Error kErrInvalidHistoryReceipt = Error::Sentinel("invalid_history_receipt");

inline constexpr int kMaxHistoryRows = 100;
// Receipt files larger than this are ignored by the history and by pruning.
inline constexpr int64_t kMaxReceiptFileSize = 1 << 20;

struct DownloadHistoryItem {
  std::string JobID;
  std::string Filename;
  std::string Phase;
  int64_t Bytes = 0;
  std::string LastResult;
  std::string LastErrorCode;
  std::string ReportState;
  int64_t AttemptCount = 0;
  SysTime UpdatedAt = kZeroTime;

  bool operator==(const DownloadHistoryItem&) const = default;

  // Keys in field order (job_id, filename, phase, bytes, last_result, last_error_code,
  // report_state, attempt_count, updated_at); "bytes" and the three attempt fields omitted when
  // empty.
  Json ToJSON() const;
  // The row for one receipt (attempt fields from the newest attempt).
  static DownloadHistoryItem FromReceipt(const DownloadReceipt& r);
};

// Reads a receipt file for the history. Read and decode errors are returned unchanged;
// kErrInvalidHistoryReceipt unless the version is 1 and client id, job id, fingerprint and
// target path are set. Does not check the phase or an expected identity.
Result<DownloadReceipt> ReadHistoryReceipt(const std::string& path);

}  // namespace pellomira::journal
