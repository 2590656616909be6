// Completion reports: three tries with journal bookkeeping before and after.
#include "base/log.h"
#include "worker/runner.h"

namespace pellomira::worker {

// Sends the report once and sorts the answer. A status above zero counts as contact with the
// server even when it is an error. Revocation is tested before 409, and both become sentinels that
// CompleteWithRetry refuses to retry; other errors go back unchanged.
Error Runner::Complete(const Context& ctx, const api::LeasedJob& job, const std::string& status,
                       const std::string& error_code, const CompletionData& data) {
  api::CompleteRequest req;
  req.ClientID = options_.ClientID;
  req.AttemptID = job.Lease.AttemptID;
  req.Result.Status = status;
  req.Result.Error = error_code;
  // Completion data is written with sorted keys, as a map is.
  req.Result.Data = data.is_object() ? Json::parse(data.dump()) : Json::object();
  api::CompleteAnswer answer = options_.API->Complete(ctx, job.JobID, req);
  if (answer.Status > 0) Obs().Poll(true, clock_.Now(), Error{});
  if (As<api::RevokedError>(answer.Err)) return kErrClientRevoked;
  if (answer.Status == 409) {
    Logf("complete 409 (late complete), lease lost: {}", job.JobID);
    return kErrCompletionLeaseLost;
  }
  return answer.Err;
}

Error Runner::CompleteWithRetry(const Context& ctx, const api::LeasedJob& job,
                                const std::string& status, const std::string& error_code,
                                const CompletionData& data) {
  journal::DownloadJournal jr = Journal();
  const std::string& attempt = job.Lease.AttemptID;
  auto record = [&](const char* state) {
    return jr.SetReportState(options_.ClientID, job.JobID, attempt, status, error_code, state);
  };
  // A journal that cannot be written does not hold back the report itself.
  if (Error err = record("pending")) Logf("journal report pending: {}", err);
  // The waits lie between tries, so two configured waits give three tries, and try i (from 0)
  // sleeps waits[i - 1] first.
  const int tries = static_cast<int>(options_.Timing.completion_waits.size()) + 1;
  Error last;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (Error err =
              clock_.Sleep(ctx, options_.Timing.completion_waits[static_cast<size_t>(i - 1)])) {
        // An interrupted wait returns its own error, not the last send error, and the journal
        // state is not moved on from "pending".
        return err;
      }
    }
    last = Complete(ctx, job, status, error_code, data);
    if (!last) {
      if (Error ack_err = record("acknowledged")) {
        Logf("journal report ack: {}", ack_err);
      } else if (status == kStatusSuccess) {
        // The receipt may be pruned only after the acknowledgement is in the journal; a failure
        // here does not undo the accepted report.
        if (Error prune_err = PruneReceiptIfSettled(job.JobID, job.Payload.ArchiveProcessing)) {
          Logf("journal prune deferred: {}", prune_err);
        }
      }
      return {};
    }
    // A lost lease is final for this attempt, so it is journaled and further tries are skipped.
    if (Is(last, kErrCompletionLeaseLost)) {
      if (Error err = record("lease_lost")) Logf("journal lease lost: {}", err);
      return last;
    }
    if (Is(last, kErrClientRevoked)) return last;
    Logf("complete retry {}/{} failed job={} attempt={} status={} err={}", i + 1, tries, job.JobID,
         attempt, status, last);
  }
  return last;
}

}  // namespace pellomira::worker
