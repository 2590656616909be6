// The download journal: one receipt file per job this client has started and not yet forgotten.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "journal/history.h"
#include "journal/receipt.h"

namespace pellomira::journal {

inline const Error kErrAttemptMissingID = Error::Sentinel("download_attempt_missing_id");
inline const Error kErrJournalSourceChanged = Error::Sentinel("download_journal_source_changed");
inline const Error kErrJournalMissingOrChanged =
    Error::Sentinel("download_journal_missing_or_changed");
inline const Error kErrJournalInvalidCompletion =
    Error::Sentinel("download_journal_invalid_completion");
inline const Error kErrInvalidReportState = Error::Sentinel("invalid_report_state");
inline const Error kErrPostprocessedDestinationMissing =
    Error::Sentinel("download_postprocessed_destination_missing");
inline const Error kErrJournalFileChanged = Error::Sentinel("download_journal_file_changed");
inline const Error kErrArchiveReceiptMismatch =
    Error::Sentinel("download_journal_archive_receipt_mismatch");
inline const Error kErrArchiveDestinationMissing =
    Error::Sentinel("download_journal_archive_destination_missing");

// The count of pruned receipts; `err` is set when pruning stopped early (e.g. cancellation).
struct PruneResult {
  int Removed = 0;
  Error Err;
};

// A value naming the journal directory. Every operation that changes receipts or visibility
// files holds one process-wide lock, so copies on the same directory may be used from any
// thread. Load, VerifyCompleted and History take no lock: every write replaces a file by rename,
// so readers see either the old or the new file. Every operation naming a receipt fails with
// kErrJournalMissingIdentity when the directory, client id or job id is empty.
class DownloadJournal {
 public:
  // Times come from `clock`; null means SystemClock(). The clock must outlive the journal.
  explicit DownloadJournal(std::string dir, Clock* clock = nullptr);

  const std::string& Dir() const { return dir_; }

  // The job's receipt, or nullopt when its file does not exist. Errors: other read errors
  // unchanged; "download_journal_invalid: <decoder error>" (wrapping it) for a file that does not
  // decode; kErrJournalInvalidRecord for a receipt of another client or job, another version, an
  // unknown phase or without target path or fingerprint.
  Result<std::optional<DownloadReceipt>> Load(const std::string& client_id,
                                              const std::string& job_id) const;

  // Validates (version 1, fingerprint and target path set: else kErrJournalInvalidRecord) and
  // atomically replaces the receipt file (0600, directory 0700). A failure leaves the previous
  // file intact and no temporary file behind. Does not take the journal lock.
  Error Write(const DownloadReceipt& receipt) const;

  // Records a new attempt. kErrAttemptMissingID for an empty attempt id; kErrJournalSourceChanged
  // when an existing receipt names another target path, or another fingerprint unless
  // `allow_source_change` is set, the phase is "downloading" and the newest attempt finished,
  // acknowledged, as FAILED, NOT_FOUND_YET or RETRYABLE_ERROR. An attempt id already recorded is
  // a no-op; open attempts become INTERRUPTED/"client_interrupted"; at most 32 attempts are kept.
  Error BeginAttempt(const std::string& client_id, const std::string& job_id,
                     const std::string& fingerprint, const std::string& target_path,
                     const std::string& attempt_id, bool allow_source_change = false);

  // Sets phase "transferred" with the file's size and SHA-256. kErrJournalMissingOrChanged
  // without a receipt or when fingerprint or target differ; kErrJournalInvalidCompletion for
  // bytes <= 0 or a SHA-256 text that is not 64 characters long.
  Error MarkTransferred(const std::string& client_id, const std::string& job_id,
                        const std::string& fingerprint, const std::string& target_path,
                        int64_t bytes, const std::string& sha256);

  // Records the outcome of one attempt (last call wins). kErrInvalidReportState unless the state
  // is "pending", "acknowledged" or "lease_lost". No receipt or no such attempt: no-op.
  Error SetReportState(const std::string& client_id, const std::string& job_id,
                       const std::string& attempt_id, const std::string& result,
                       const std::string& error_code, const std::string& report_state);

  // True when the receipt proves the job's file complete on disk. kErrJournalSourceChanged,
  // kErrPostprocessedDestinationMissing, kErrJournalInvalidCompletion,
  // "download_journal_file_invalid: <hash error>" (wrapping it), kErrJournalFileChanged.
  // Cancellation stops the hashing with that wrapped context error.
  Result<bool> VerifyCompleted(const Context& ctx, const DownloadReceipt& receipt,
                               const std::string& fingerprint,
                               const std::string& target_path) const;

  // The archive queue's hook before it removes originals: records the post-processing result.
  // kErrArchiveReceiptMismatch unless a receipt in phase "transferred" or "postprocessed" names
  // `source_path` and `sha256`; kErrArchiveDestinationMissing when `destination` is missing, a
  // symbolic link, or neither a regular file nor a directory.
  Error MarkPostProcessed(const std::string& client_id, const std::string& job_id,
                          const std::string& source_path, const std::string& sha256,
                          const std::string& destination);

  // Deletes the receipt when `settled`, its phase is "transferred" or "postprocessed" and an
  // attempt was acknowledged as SUCCESS. Returns whether it is gone (an absent file counts).
  Result<bool> ForgetAcknowledgedSuccess(const std::string& client_id, const std::string& job_id,
                                         bool settled);

  // Deletes this client's abandoned receipts: phase "downloading", last updated before `cutoff`,
  // every attempt finished and none "pending", and no partial file or side file left beside the
  // target. A missing directory removes nothing. Stops with the context's error when it ends.
  PruneResult PruneOldUnfinished(const Context& ctx, const std::string& client_id, SysTime cutoff);

  // The client's history rows, newest first (equal times by job id), at most `limit` (<= 0 or
  // > 100 means 100). "client_id missing" without client id; visibility-file errors; listing
  // errors other than a missing directory (which gives an empty list); the context's error.
  Result<std::vector<DownloadHistoryItem>> History(const Context& ctx, const std::string& client_id,
                                                   int limit) const;

  // Hides one job's row (`all` false) or clears the list (`all` true) without deleting receipts.
  // kErrHistoryJobIDRequired, kErrHistoryJobNotFound (visibility file unchanged), Load's errors,
  // visibility-file errors, the context's error.
  Error HideHistory(const Context& ctx, const std::string& client_id, const std::string& job_id,
                    bool all);

 private:
  static std::mutex& Lock();
  SysTime Now() const;
  Result<std::string> ReceiptPath(const std::string& client_id, const std::string& job_id) const;
  Result<std::optional<DownloadReceipt>> LoadPath(const std::string& path,
                                                  const std::string& client_id,
                                                  const std::string& job_id) const;

  std::string dir_;
  Clock* clock_;
};

}  // namespace pellomira::journal
