/*
 * Tracks each download job in a receipt file of its own, from the first attempt through transfer
 * and post-processing until the receipt is removed. The changing methods follow one pattern: take
 * the process-wide lock, load the receipt, check that it still matches what the caller expects,
 * edit the copy in memory and replace the file through Write. An early return therefore leaves the
 * stored receipt as it was. BeginAttempt creates the receipt, MarkTransferred and
 * MarkPostProcessed advance its phase, and SetReportState records how an attempt ended.
 * ForgetAcknowledgedSuccess and PruneOldUnfinished delete receipts that are no longer needed.
 */
#include "journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/state_file.h"
#include "base/strings.h"
#include "journal/dir_list.h"
#include "journal/error_code.h"
#include "journal/local_hash.h"

namespace pellomira::journal {
namespace {

constexpr const char* kReceiptTempPrefix = ".receipt-";

// Looks at the newest attempt only: it must be finished, its report acknowledged and its result
// one of the failures listed. BeginAttempt needs this before it accepts a changed fingerprint.
bool finishedAsRetryable(const DownloadReceipt& r) {
  if (r.Attempts.empty()) return false;
  const DownloadAttempt& last = r.Attempts.back();
  return last.FinishedAt && last.ReportState == kReportAcknowledged &&
         (last.Result == "FAILED" || last.Result == "NOT_FOUND_YET" ||
          last.Result == "RETRYABLE_ERROR");
}

// One acknowledged success anywhere in the list is enough, so a later failed or interrupted
// attempt does not cancel it.
bool acknowledgedSuccess(const DownloadReceipt& r) {
  for (const DownloadAttempt& a : r.Attempts) {
    if (a.Result == "SUCCESS" && a.ReportState == kReportAcknowledged) return true;
  }
  return false;
}

bool completedPhase(const std::string& phase) {
  return phase == kPhaseTransferred || phase == kPhasePostprocessed;
}

// True when `path` exists or cannot be inspected for another reason than absence.
bool mayExist(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present. An error such as a
  // denied permission also counts, which makes pruning keep the receipt.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the post-processing result recorded in the receipt is still there with its kind.
bool destinationPresent(const DownloadReceipt& r) {
  struct stat st {};
  if (::lstat(r.ArchiveDestination.c_str(), &st) != 0) return false;
  // A recorded kind other than "file" is checked as a directory.
  if (r.ArchiveDestinationKind == "file") return S_ISREG(st.st_mode);
  return S_ISDIR(st.st_mode);
}

// Whether an abandoned receipt may go: every attempt settled, still downloading, no partials.
bool abandoned(const DownloadReceipt& r, SysTime cutoff) {
  // An update exactly at the cutoff is still too recent. The tests on the receipt's own fields
  // come first, so the disk is touched only for receipts that pass them.
  if (!(r.UpdatedAt < cutoff)) return false;
  for (const DownloadAttempt& a : r.Attempts) {
    if (!a.FinishedAt || a.ReportState == kReportPending) return false;
  }
  if (r.Phase != kPhaseDownloading) return false;
  return !mayExist(r.TargetPath + ".part") && !mayExist(r.TargetPath + ".part.meta.json");
}

}  // namespace

DownloadJournal::DownloadJournal(std::string dir, Clock* clock)
    : dir_(std::move(dir)), clock_(clock ? clock : &SystemClock()) {}

// Shared by all journals of the process, because two objects may work on the same directory and
// each change is a read followed by a replace. The mutex is not recursive: a method that holds it
// may call Load, LoadPath and Write, which do not lock, but not another method that does.
std::mutex& DownloadJournal::Lock() {
  static std::mutex mu;
  return mu;
}

SysTime DownloadJournal::Now() const { return clock_->Now(); }

Result<std::string> DownloadJournal::ReceiptPath(const std::string& client_id,
                                                 const std::string& job_id) const {
  if (dir_.empty()) return kErrJournalMissingIdentity;
  Result<std::string> name = ReceiptFileName(client_id, job_id);
  if (!name.ok()) return name.error();
  return JoinPath(dir_, *name);
}

// Keeps absence apart from damage: a missing file gives an empty optional, while one that cannot
// be read, decoded or matched to the given client and job gives an error.
Result<std::optional<DownloadReceipt>> DownloadJournal::LoadPath(const std::string& path,
                                                                 const std::string& client_id,
                                                                 const std::string& job_id) const {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return std::optional<DownloadReceipt>();
    return data.error();
  }
  Result<DownloadReceipt> r = DownloadReceipt::Decode(*data);
  if (!r.ok()) return Wrapf(r.error(), "download_journal_invalid: {}");
  if (!ValidReceipt(*r, client_id, job_id)) return kErrJournalInvalidRecord;
  return std::optional<DownloadReceipt>(std::move(*r));
}

Result<std::optional<DownloadReceipt>> DownloadJournal::Load(const std::string& client_id,
                                                             const std::string& job_id) const {
  Result<std::string> path = ReceiptPath(client_id, job_id);
  if (!path.ok()) return path.error();
  return LoadPath(*path, client_id, job_id);
}

// Takes no lock, so a caller that loaded the receipt first must hold it across both steps, or a
// change made in between would be lost.
Error DownloadJournal::Write(const DownloadReceipt& receipt) const {
  Result<std::string> path = ReceiptPath(receipt.ClientID, receipt.JobID);
  if (!path.ok()) return path.error();
  if (receipt.Version != kReceiptVersion || receipt.InstructionSHA256.empty() ||
      receipt.TargetPath.empty()) {
    return kErrJournalInvalidRecord;
  }
  return WriteStateFile(dir_, BaseName(*path), kReceiptTempPrefix, receipt.Encode());
}

Error DownloadJournal::BeginAttempt(const std::string& client_id, const std::string& job_id,
                                    const std::string& fingerprint, const std::string& target_path,
                                    const std::string& attempt_id, bool allow_source_change) {
  std::lock_guard<std::mutex> guard(Lock());
  if (attempt_id.empty()) return kErrAttemptMissingID;
  Result<std::optional<DownloadReceipt>> loaded = Load(client_id, job_id);
  if (!loaded.ok()) return loaded.error();
  SysTime at = Now();
  DownloadReceipt r;
  if (loaded->has_value()) {
    r = std::move(**loaded);
    // The target path is fixed for the life of a receipt; allow_source_change relaxes the
    // fingerprint check only.
    if (r.TargetPath != target_path) return kErrJournalSourceChanged;
    if (r.InstructionSHA256 != fingerprint) {
      // A new source is accepted only between attempts of an unfinished download. If the last
      // attempt ended "FAILED" and acknowledged, the fingerprint is replaced and the earlier
      // attempts stay; if it is still pending, the call fails.
      if (!allow_source_change || r.Phase != kPhaseDownloading || !finishedAsRetryable(r)) {
        return kErrJournalSourceChanged;
      }
      r.InstructionSHA256 = fingerprint;
    }
  } else {
    r.Version = kReceiptVersion;
    r.ClientID = client_id;
    r.JobID = job_id;
    r.InstructionSHA256 = fingerprint;
    r.TargetPath = target_path;
    r.Phase = kPhaseDownloading;
  }
  for (DownloadAttempt& a : r.Attempts) {
    // Starting the same attempt twice succeeds without a write, so attempts closed earlier in this
    // loop are changed only in the local copy, which is dropped.
    if (a.AttemptID == attempt_id) return {};
    // An attempt still open when another one starts can no longer report its own end, so it is
    // closed as interrupted at the new attempt's start time.
    if (!a.FinishedAt) {
      a.Result = kResultInterrupted;
      a.ErrorCode = "client_interrupted";
      a.FinishedAt = at;
    }
  }
  DownloadAttempt next;
  next.AttemptID = attempt_id;
  next.StartedAt = at;
  r.Attempts.push_back(std::move(next));
  // The oldest attempts go first: with kMaxAttempts + 1 in the list, one is erased from the front
  // and the attempt just added stays.
  if (r.Attempts.size() > kMaxAttempts) {
    r.Attempts.erase(
        r.Attempts.begin(),
        r.Attempts.begin() + static_cast<std::ptrdiff_t>(r.Attempts.size() - kMaxAttempts));
  }
  r.UpdatedAt = at;
  return Write(r);
}

Error DownloadJournal::MarkTransferred(const std::string& client_id, const std::string& job_id,
                                       const std::string& fingerprint,
                                       const std::string& target_path, int64_t bytes,
                                       const std::string& sha256) {
  std::lock_guard<std::mutex> guard(Lock());
  Result<std::optional<DownloadReceipt>> loaded = Load(client_id, job_id);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value() || (*loaded)->InstructionSHA256 != fingerprint ||
      (*loaded)->TargetPath != target_path) {
    return kErrJournalMissingOrChanged;
  }
  // 64 is the length of a SHA-256 in hex; the digits themselves are not checked here.
  // VerifyCompleted later compares the file with these two values.
  if (bytes <= 0 || sha256.size() != 64) return kErrJournalInvalidCompletion;
  DownloadReceipt& r = **loaded;
  r.Phase = kPhaseTransferred;
  r.Bytes = bytes;
  r.SHA256 = sha256;
  r.UpdatedAt = Now();
  return Write(r);
}

Error DownloadJournal::SetReportState(const std::string& client_id, const std::string& job_id,
                                      const std::string& attempt_id, const std::string& result,
                                      const std::string& error_code,
                                      const std::string& report_state) {
  std::lock_guard<std::mutex> guard(Lock());
  if (report_state != kReportPending && report_state != kReportAcknowledged &&
      report_state != kReportLeaseLost) {
    return kErrInvalidReportState;
  }
  Result<std::optional<DownloadReceipt>> loaded = Load(client_id, job_id);
  if (!loaded.ok()) return loaded.error();
  // A missing receipt, like an unknown attempt id below, counts as success with nothing written,
  // so a late report does not recreate a receipt that was removed.
  if (!loaded->has_value()) return {};
  DownloadReceipt& r = **loaded;
  for (auto it = r.Attempts.rbegin(); it != r.Attempts.rend(); ++it) {
    if (it->AttemptID != attempt_id) continue;
    SysTime at = Now();
    it->Result = result;
    it->ErrorCode = CompactErrorCode(error_code);
    it->ReportState = report_state;
    // Set on each call, so going from pending to acknowledged moves the finish time to the second
    // call. The new update time can also bring a hidden history row back into view.
    it->FinishedAt = at;
    r.UpdatedAt = at;
    return Write(r);
  }
  return {};
}

// False means the transfer is not complete yet and true that the recorded result still stands; a
// recorded result that no longer matches the disk is an error. It works on the caller's copy of
// the receipt and takes no lock.
Result<bool> DownloadJournal::VerifyCompleted(const Context& ctx, const DownloadReceipt& receipt,
                                              const std::string& fingerprint,
                                              const std::string& target_path) const {
  if (receipt.InstructionSHA256 != fingerprint || receipt.TargetPath != target_path) {
    return kErrJournalSourceChanged;
  }
  if (receipt.Phase == kPhaseDownloading) return false;
  if (receipt.Phase == kPhasePostprocessed) {
    if (!destinationPresent(receipt)) return kErrPostprocessedDestinationMissing;
    struct stat st {};
    // The archive may be deleted once extracted; the destination then proves the job done.
    if (::lstat(target_path.c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  // A post-processed receipt whose archive still exists, or could not be inspected, also comes
  // through here and has its file hashed.
  if (receipt.Bytes <= 0 || receipt.SHA256.size() != 64) return kErrJournalInvalidCompletion;
  Result<LocalFileHash> h = HashLocalFile(ctx, target_path);
  if (!h.ok()) return Wrapf(h.error(), "download_journal_file_invalid: {}");
  if (h->Size != receipt.Bytes || h->SHA256 != receipt.SHA256) return kErrJournalFileChanged;
  return true;
}

Error DownloadJournal::MarkPostProcessed(const std::string& client_id, const std::string& job_id,
                                         const std::string& source_path, const std::string& sha256,
                                         const std::string& destination) {
  std::lock_guard<std::mutex> guard(Lock());
  Result<std::optional<DownloadReceipt>> loaded = Load(client_id, job_id);
  if (!loaded.ok()) return loaded.error();
  // Both completed phases are accepted, so post-processing may be recorded again, for instance
  // with another destination.
  if (!loaded->has_value() || (*loaded)->TargetPath != source_path || (*loaded)->SHA256 != sha256 ||
      !completedPhase((*loaded)->Phase)) {
    return kErrArchiveReceiptMismatch;
  }
  struct stat st {};
  // lstat sees a symlink as a link, so a destination that is one is refused even if it points to a
  // directory.
  if (::lstat(destination.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    return kErrArchiveDestinationMissing;
  }
  DownloadReceipt& r = **loaded;
  r.ArchiveDestinationKind = S_ISDIR(st.st_mode) ? "directory" : "file";
  r.ArchiveDestination = destination;
  r.Phase = kPhasePostprocessed;
  r.UpdatedAt = Now();
  return Write(r);
}

Result<bool> DownloadJournal::ForgetAcknowledgedSuccess(const std::string& client_id,
                                                        const std::string& job_id, bool settled) {
  std::lock_guard<std::mutex> guard(Lock());
  Result<std::string> path = ReceiptPath(client_id, job_id);
  if (!path.ok()) return path.error();
  Result<std::optional<DownloadReceipt>> loaded = LoadPath(*path, client_id, job_id);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value()) return false;
  const DownloadReceipt& r = **loaded;
  // All three conditions are needed; otherwise the receipt stays and the result is false, which is
  // not an error.
  if (!settled || !completedPhase(r.Phase) || !acknowledgedSuccess(r)) return false;
  // A file that is already gone meets the goal, so ENOENT still returns true.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Errno("remove", *path);
  return true;
}

PruneResult DownloadJournal::PruneOldUnfinished(const Context& ctx, const std::string& client_id,
                                                SysTime cutoff) {
  std::lock_guard<std::mutex> guard(Lock());
  PruneResult out;
  Result<std::vector<DirEntry>> entries = ListDir(dir_);
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) out.Err = entries.error();
    return out;
  }
  for (const DirEntry& e : *entries) {
    if (Error err = ctx.Err()) {
      out.Err = err;
      return out;
    }
    // The listed type is only a first filter; the lstat below settles whether the entry is a
    // regular file.
    if (e.Type == EntryType::kDirectory || e.Type == EntryType::kSymlink ||
        !EndsWith(e.Name, ".json")) {
      continue;
    }
    std::string path = JoinPath(dir_, e.Name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxReceiptFileSize) {
      continue;
    }
    Result<DownloadReceipt> r = ReadHistoryReceipt(path);
    // Receipts that cannot be read or belong to another client are skipped, so one bad file does
    // not stop the pass.
    if (!r.ok() || r->ClientID != client_id || !abandoned(*r, cutoff)) continue;
    Result<std::string> expected = ReceiptFileName(r->ClientID, r->JobID);
    // Only a file stored under the name derived from its own ids is deleted; a copy under another
    // name stays.
    if (!expected.ok() || *expected != e.Name) continue;
    // A failed unlink is not reported, only left out of the count.
    if (::unlink(path.c_str()) == 0) ++out.Removed;
  }
  return out;
}

}  // namespace pellomira::journal
