// Job admission: every check between a lease and the download, each ending in one completion.
#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "journal/fingerprint.h"
#include "journal/paths.h"
#include "worker/runner.h"

namespace pellomira::worker {
namespace {

bool SchemaIn(int v, std::initializer_list<int> allowed) {
  for (int a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// True when an automatic source selection moved on to this very candidate.
bool SourceChangeAllowed(const api::JobPayload& payload, const std::string& candidate_id) {
  // The first tried ID is the original choice, so a change needs at least two, and the last must
  // be the candidate of this job.
  const auto& sel = payload.IRCSourceSelection;
  return sel && sel->Mode == "auto" && sel->TriedSourceIDs.size() >= 2 &&
         sel->TriedSourceIDs.back() == candidate_id;
}

}  // namespace

// Checks go from the payload to the journal, then the server's dedupe claim, and last the target
// on disk, so a malformed job fails before anything is recorded or claimed. Payload problems end
// as failed; journal and claim errors end as retryable.
Error Runner::AdmitJob(const Context& ctx, const api::LeasedJob& job) {
  // Returns the outcome of reporting the completion, so AdmitJob can return no error for a job
  // that was refused.
  auto finish = [&](const char* status, const std::string& code, CompletionData data = {}) {
    return CompleteWithRetry(ctx, job, status, code, data);
  };
  const api::JobPayload& payload = job.Payload;
  if (!payload.Download) return finish(kStatusFailed, "missing payload.download");
  const api::DownloadInstruction& instruction = payload.Download->Instruction;
  if (instruction.DownloadMethod == instruction::kMethodIRCCommand &&
      !SchemaIn(payload.SchemaVersion, {2, 3})) {
    return finish(kStatusFailed, "irc_command_requires_schema_v2_or_v3");
  }
  // A job of schema 2 with "pinned" is refused here. Testing before the parse gives it this
  // specific code and not a parser message.
  if (instruction.IRC &&
      (instruction.IRC->TLSVerification == "pinned" ||
       instruction.IRC->TLSVerification == "unverified") &&
      payload.SchemaVersion != 3) {
    return finish(kStatusFailed, "irc_tls_policy_requires_schema_v3");
  }
  auto parsed = instruction::ParseDownloadInstruction(instruction, payload.Download->DownloadPath);
  if (!parsed.ok()) {
    Logf("invalid download instruction for job={}: {}", job.JobID, parsed.error());
    return finish(kStatusFailed, parsed.error().message());
  }
  // The instruction's key wins over the payload's. When both are blank, the claim below is
  // skipped.
  std::string dedupe_key = Trim(parsed->DedupeKey);
  if (dedupe_key.empty() && payload.Dedupe) dedupe_key = Trim(payload.Dedupe->DedupeKey);

  // Resolved even when a receipt later supplies the path, so an unacceptable output path also
  // fails a retried job.
  auto target = journal::SafeDownloadPath(options_.DownloadDir, parsed->Output.Dir,
                                          parsed->Output.FilenameVideo);
  if (!target.ok()) return finish(kStatusFailed, target.error().message());
  std::string display = instruction::RelativeOutputPath(parsed->Output);
  // The same fingerprint goes to BeginAttempt, VerifyCompleted and the download, which ties the
  // receipt to this instruction.
  auto fingerprint = journal::InstructionFingerprint(instruction);
  if (!fingerprint.ok()) return finish(kStatusFailed, "invalid_instruction_fingerprint");

  journal::DownloadJournal jr = Journal();
  auto receipt = jr.Load(options_.ClientID, job.JobID);
  if (!receipt.ok()) {
    Logf("journal load failed: {}", receipt.error());
    return finish(kStatusRetryable, "download_journal_read_failed");
  }
  std::string output;
  if (*receipt) {
    output = (*receipt)->TargetPath;  // a retried job keeps its first file name
  } else {
    auto chosen = journal::ChooseNewJobOutput(*target, job.JobID);
    if (!chosen.ok()) return finish(kStatusRetryable, "download_output_selection_failed");
    output = *chosen;
  }

  bool allowance = SourceChangeAllowed(payload, parsed->CandidateID);
  // The attempt is recorded before the server is asked for the claim, so a journal that cannot be
  // written ends the job without a claim being taken.
  if (Error err = jr.BeginAttempt(options_.ClientID, job.JobID, *fingerprint, output,
                                  job.Lease.AttemptID, allowance)) {
    Logf("download history start failed job={}: {}", job.JobID, err);
    if (IsPermission(err)) Obs().Error(err);
    return finish(kStatusRetryable, "download_journal_start_failed");
  }

  if (!dedupe_key.empty()) {
    api::DedupeClaimRequest claim;
    claim.ClientID = options_.ClientID;
    claim.JobID = job.JobID;
    claim.AttemptID = job.Lease.AttemptID;
    claim.DedupeKey = dedupe_key;
    claim.TTLSeconds = CurrentRuntimeConfig().DedupeClaimTTLSec;
    claim.Quality = parsed->Quality;
    claim.Meta = {{"provider", parsed->Provider},
                  {"candidate_id", parsed->CandidateID},
                  {"website_url", parsed->WebsiteURL}};
    auto answer = options_.API->DedupeClaim(ctx, claim);
    if (!answer.ok()) {
      // A revoked client leaves without sending a completion; the caller gets the revocation
      // itself.
      if (As<api::RevokedError>(answer.error())) return kErrClientRevoked;
      return finish(kStatusRetryable, "dedupe_claim_failed: " + answer.error().message());
    }
    const std::string& status = answer->Status;
    if (status == "IN_PROGRESS") {
      Logf("download in progress elsewhere: {}", display);
      return finish(kStatusNotFoundYet, "dedupe_in_progress", {{"dedupe_key", dedupe_key}});
    }
    if (status == "ALREADY_SUCCEEDED") {
      CompletionData data = {{"reason", "DEDUPED"}, {"dedupe_key", dedupe_key}};
      if (answer->Result && answer->Result->Data.is_object()) {
        // Fields of the earlier result are copied over the defaults, so a "reason" or "dedupe_key"
        // in it replaces the one set above.
        for (const auto& [k, v] : answer->Result->Data.items()) data[k] = v;
      }
      Logf("download deduped: {}", display);
      return finish(kStatusSuccess, "", data);
    }
    // A status this client does not know is retried and not taken as a claim.
    if (status != "CLAIMED") return finish(kStatusRetryable, "unknown_dedupe_status: " + status);
  }

  // Loaded again because the first copy predates BeginAttempt; for a new job it was empty.
  receipt = jr.Load(options_.ClientID, job.JobID);
  if (!receipt.ok()) {
    Error err = finish(kStatusRetryable, "download_journal_read_failed");
    Logf("download journal read failed job={}: {}", job.JobID, receipt.error());
    return err;
  }
  if (*receipt) {
    // There are three outcomes: an error fails the job, true means the finished file can be
    // reported without a download, and false goes on to the checks below.
    auto verified = jr.VerifyCompleted(ctx, **receipt, *fingerprint, output);
    if (!verified.ok()) {
      Logf("download journal mismatch job={}: {}", job.JobID, verified.error());
      return finish(kStatusFailed, verified.error().message());
    }
    if (*verified) {
      // Queued before success is reported, so a stop between the two steps does not lose the
      // extraction. A failure to queue is logged and does not change the result.
      EnqueueArchive(job, output, (*receipt)->SHA256);
      Logf("download recovered from journal: {}", display);
      return finish(kStatusSuccess, "",
                    {{"reason", "LOCAL_RECEIPT"},
                     {"file_path", output},
                     {"bytes", (*receipt)->Bytes},
                     {"dedupe_key", dedupe_key}});
    }
  }

  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as an existing target.
  // Such a file is left alone and the job fails.
  if (::lstat(output.c_str(), &st) == 0) {
    Logf("download target already exists without verified receipt: {}", output);
    return finish(kStatusFailed, "existing_file_unverified");
  }
  // Only ENOENT shows that the name is free; another error, such as a denied directory, is
  // retried. errno must be read before another call can change it.
  if (errno != ENOENT) return finish(kStatusRetryable, "download_target_stat_failed");
  return DownloadWithHeartbeat(ctx, job, *parsed, output, display, dedupe_key, *fingerprint);
}

}  // namespace pellomira::worker
