// The download task of a job and the report after it ends.
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "journal/finished_record.h"
#include "journal/local_hash.h"
#include "transfer/irc/offer_wait.h"
#include "worker/download_state.h"
#include "worker/runner.h"
#include "worker/xdcc_job.h"

namespace pellomira::worker {
namespace {

// Size and SHA-256 of the finished file. The transfer hashed the bytes as it wrote them, so it is
// enough to prove the file is still the one it left (same size, time and identity); without a
// digest from the transfer the file is hashed.
Result<journal::LocalFileHash> verifiedFile(const Context& ctx, const std::string& path,
                                            const transfer::DownloadResult& result,
                                            const journal::HashBlockHook& after_check) {
  if (result.SHA256.empty()) return journal::HashLocalFile(ctx, path, after_check);
  // No blocks are hashed on this path, so the hook runs once with the full byte count.
  if (after_check) after_check(result.Bytes);
  if (Error err = ctx.Err()) return err;
  Result<transfer::FileState> now = transfer::StatFile(path);
  if (!now.ok()) return now.error();
  if (!now->Regular) return journal::kErrTargetNotRegularFile;
  // A changed size is returned as a value without a digest, not as an error, so that
  // VerifyDownload can name both numbers: 1000 bytes received and 900 on disk give "received=1000
  // actual=900".
  if (now->Stamp.Size != result.Stamp.Size) return journal::LocalFileHash{now->Stamp.Size, ""};
  // The size matches here, so a differing stamp means the file was touched or replaced after the
  // transfer, and the transfer's digest no longer vouches for it.
  if (now->Stamp != result.Stamp) return journal::kErrFileModifiedDuringVerification;
  return journal::LocalFileHash{result.Bytes, result.SHA256};
}

}  // namespace

// The tasks call back into this Runner, so they must end before its members go. The task lambda
// takes no stop token, so the join relies on the cancelled context to end a running transfer.
Runner::~Runner() {
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // jthreads join; their contexts are cancelled already
}

void Runner::StartDownloadTask(const Context& dl_ctx, const api::LeasedJob& job,
                               const instruction::ParsedInstruction& parsed,
                               const std::string& output_path, const std::string& fingerprint,
                               std::shared_ptr<DownloadState> st) {
  // The limit is read once, so a later configuration change does not reach a running transfer. 512
  // KiB/s becomes 524288 bytes/s; zero or less becomes 0. Widening before the multiplication
  // matters from 2097152 KiB/s on, where the product no longer fits a 32-bit int.
  int kib = CurrentRuntimeConfig().BandwidthLimitKiBPerSec;
  int64_t rate = kib > 0 ? int64_t{kib} * 1024 : 0;
  DiskBudget budget = JobDiskBudget(job, output_path);
  // Everything but `this` is captured by value, because DownloadWithHeartbeat can return while the
  // task still runs. The shared state stays alive through `st`, the Runner through the join in its
  // destructor.
  auto task = [this, dl_ctx, job, parsed, output_path, fingerprint, st, rate, budget] {
    std::string mode = Trim(parsed.Mode);
    // An instruction without a mode is treated as a single HTTP download. XDCC mode also needs the
    // IRC part; without it the job ends below as unsupported_mode.
    if (mode.empty() || mode == instruction::kModeSingle) {
      transfer::DownloadOutcome out =
          transfer::DownloadToFile(dl_ctx, options_.DLHTTP.get(), parsed.VideoURL, output_path,
                                   parsed.ExpectedSize, rate, st->progress, budget);
      st->result = out.result;
      st->err = out.err;
    } else if (mode == instruction::kModeXDCC && parsed.IRC) {
      DownloadXdcc(dl_ctx, *parsed.IRC, output_path, rate, budget, *st);
    } else {
      st->err = Error::New("unsupported_mode: " + parsed.Mode);
    }
    // Verification needs a result and no error. It can set st->err itself, so FinishDownload has
    // one field to test for transfer and verification failures alike.
    if (!st->err && st->result) VerifyDownload(dl_ctx, job, parsed, output_path, fingerprint, *st);
    // This has to stay the last step: it tells the waiting side that result and err may be read,
    // so a write after it would be a data race.
    st->Finish();
  };
  std::lock_guard lock(tasks_mu_);
  // Erasing an entry joins its thread. Only tasks past Finish() are picked, and they have nothing
  // left to do, so the join is short and the list does not grow with each job.
  std::erase_if(tasks_, [](auto& t) { return t.first->Done(); });
  tasks_.emplace_back(st, std::jthread(task));
}

void Runner::DownloadXdcc(const Context& dl_ctx, const instruction::IRCInstruction& irc,
                          const std::string& output_path, int64_t rate, const DiskBudget& budget,
                          DownloadState& st) {
  // Shared ownership, because the two callbacks below keep using the settings after they are moved
  // into the transfer with the options.
  auto settings = std::make_shared<XDCCJobSettings>(options_.IRCConfig, configMu_,
                                                    options_.PersistConfig, options_.IRCNick);
  auto options = settings->Prepare(irc);
  if (!options.ok()) {
    st.err = options.error();
    return;
  }
  options->OnNick = [settings](const std::string& nick) { settings->OnNick(nick); };
  options->OnRegistered = [settings](const std::string& nick, const std::string& password) {
    settings->OnRegistered(nick, password);
  };
  // A timeout of zero leaves the value that Prepare chose.
  if (options_.XDCCOfferTimeout.count() > 0) options->OfferTimeout = options_.XDCCOfferTimeout;
  options->Budget = budget;
  // The size becomes known from the bot's offer.
  st.progress->Expected.store(0);
  transfer::XDCCOutcome out = transfer::DownloadXDCCToFile(
      dl_ctx, std::move(*options), output_path, rate, st.progress, transfer::XDCCRequest());
  if (out.result.ok()) {
    st.result = *out.result;
  } else {
    st.err = WithAuthNetwork(out.result.error(), irc.Host);
  }
}

void Runner::VerifyDownload(const Context& dl_ctx, const api::LeasedJob& job,
                            const instruction::ParsedInstruction& parsed,
                            const std::string& output_path, const std::string& fingerprint,
                            DownloadState& st) {
  // Set before the check starts, so that heartbeats switch to the "verifying" phase and the
  // sampler stops showing a speed while the file is checked.
  st.verifying = true;
  auto hash = verifiedFile(dl_ctx, output_path, *st.result, options_.VerifyBlockHook);
  if (!hash.ok()) {
    st.err = hash.error();
    return;
  }
  if (parsed.Mode.empty() || parsed.Mode == instruction::kModeSingle) {
    // The job's size is only an estimate for HTTP: with 1000 estimated and 980 both received and
    // on disk, the difference is logged and the download passes. The comparison that can fail it
    // is the next one, between received bytes and the file.
    if (parsed.ExpectedSize > 0 && parsed.ExpectedSize != hash->Size) {
      Logf("HTTP source size differs from job estimate: got={} estimated={}", hash->Size,
           parsed.ExpectedSize);
    }
  }
  if (hash->Size != st.result->Bytes) {
    st.err = Errorf("download_size_mismatch: received={} actual={}", st.result->Bytes, hash->Size);
    return;
  }
  // The journal entry comes before the archive request, so a file is not queued for archiving
  // without a record of its transfer. If the write fails, the download fails, although the file is
  // complete.
  if (Error err = Journal().MarkTransferred(options_.ClientID, job.JobID, fingerprint, output_path,
                                            hash->Size, hash->SHA256)) {
    st.err = Wrapf(err, "download_journal_write_failed: {}");
    return;
  }
  EnqueueArchive(job, output_path, hash->SHA256);
}

Error Runner::FinishDownload(const Context& ctx, const api::LeasedJob& job,
                             const instruction::ParsedInstruction& parsed,
                             const std::string& display_path, const std::string& dedupe_key,
                             DownloadState& st) {
  // Call this only after the task has ended, since err and result are plain fields. A cancellation
  // takes the release path, which hands the job back instead of classifying it as a failed
  // download.
  if (st.err) {
    // A stop of the worker (pause or shutdown) is logged by the release, not as a failure.
    if (Is(st.err, kErrCanceled)) return ReleaseJob(ctx, job, display_path, dedupe_key, st.err);
    Logf("download failed: {} err={}", display_path, st.err);
    Obs().Error(st.err);
    Obs().DownloadFinished(display_path, "download_failed");
    Obs().JobCleared();
    JobFacts facts;
    if (parsed.IRC) {
      facts.network = parsed.IRC->Host;
      facts.channel = parsed.IRC->Channel;
      facts.bot = parsed.IRC->Bot;
      facts.irc_filename = parsed.IRC->Filename;
    }
    facts.video_url = parsed.VideoURL;
    facts.dedupe_key = dedupe_key;
    Completion c = ClassifyDownloadError(st.err, facts);
    Error err = CompleteWithRetry(ctx, job, c.status, c.error_code, c.data);
    // The caller gets the download error even when the report was accepted. Revocation takes
    // precedence because Run has to stop on it.
    return Is(err, kErrClientRevoked) ? kErrClientRevoked : st.err;
  }
  Logf("download finished: {}", display_path);
  Obs().DownloadFinished(display_path, "download_completed");
  Obs().JobCleared();
  RecordFinished(job, parsed, st);
  // st.result is dereferenced from here on, so a task that ends without an error must have set it.
  // The selected quality is sent twice, flat and inside "quality"; "verified_by" is added only
  // when it has a value.
  CompletionData data = {
      {"file_path", st.result->FilePath},
      {"bytes", st.result->Bytes},
      {"dedupe_key", dedupe_key},
      {"quality_selected", parsed.Quality.Selected},
      {"quality", {{"requested", parsed.Quality.Requested}, {"selected", parsed.Quality.Selected}}},
      {"website_url", parsed.WebsiteURL},
      {"candidate_id", parsed.CandidateID},
      {"provider", parsed.Provider},
  };
  if (!st.result->VerifiedBy.empty()) data["verified_by"] = st.result->VerifiedBy;
  Error err = CompleteWithRetry(ctx, job, kStatusSuccess, "", data);
  if (err && !Is(err, kErrClientRevoked)) {
    Logf("complete error after success job={} attempt={}: {}", job.JobID, job.Lease.AttemptID, err);
  }
  return err;
}

// The worker itself is stopping: hand the job back with the reason the stop mode gives.
Error Runner::ReleaseJob(const Context& ctx, const api::LeasedJob& job,
                         const std::string& display_path, const std::string& dedupe_key,
                         const Error& download_err) {
  // Only "pause" selects the pause wording; an empty mode, as when the context carries no getter,
  // counts as a shutdown.
  bool pause = LocalStopMode(ctx) == "pause";
  std::string reason = pause ? "client_paused" : "client_shutdown";
  Logf("download {}: {}", pause ? "paused" : "stopped for shutdown", display_path);
  Obs().DownloadFinished(display_path, pause ? "download_paused" : "download_canceled");
  Obs().JobCleared();
  // The worker's own context is already cancelled at this point and would end the report at once,
  // so a fresh one is used. Its timeout covers all tries and the waits between them, which bounds
  // how long a stop can take.
  auto [release_ctx, cancel] = WithTimeout(Context::Background(), options_.Timing.release_timeout);
  Error err = CompleteWithRetry(release_ctx, job, kStatusRetryable, reason,
                                {{"dedupe_key", dedupe_key}, {"reason", ToUpper(reason)}});
  cancel();
  if (err) {
    Logf("graceful job release unconfirmed job={}: {}", job.JobID, err);
    if (Is(err, kErrClientRevoked)) return kErrClientRevoked;
  } else {
    Logf("graceful job release acknowledged job={} reason={}", job.JobID, reason);
  }
  return download_err;
}

// Adds the download to the record of finished downloads; a failure there only costs the entry.
void Runner::RecordFinished(const api::LeasedJob& job, const instruction::ParsedInstruction& parsed,
                            const DownloadState& st) {
  SysTime now = clock_.Now();
  SysTime started = st.progress->Start.load();
  journal::FinishedDownload d;
  d.JobID = job.JobID;
  d.Path = st.result->FilePath;
  d.FileName = BaseName(d.Path);
  d.Bytes = st.result->Bytes;
  d.FinishedAt = now;
  // An unset start or a wall clock that was set back gives a duration of zero, and with it an
  // average of zero instead of a negative number or a division by zero. The time runs up to now,
  // so it includes verification.
  Duration took = started == SysTime{} || now < started ? Duration{0} : now - started;
  d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  double secs = std::chrono::duration<double>(took).count();
  // The average uses the bytes of this attempt, not the file size: a 1000-byte file of which 400
  // bytes arrived now in 2 s gives 200 bytes/s.
  d.AverageBps = secs > 0 ? static_cast<double>(st.progress->Received()) / secs : 0;
  d.Source = parsed.IRC ? parsed.IRC->Host : "http";
  if (Error err = journal::FinishedRecord::ForDir(options_.JournalDir)->Add(d, now)) {
    Logf("finished download record not written: {}", err);
  }
}

}  // namespace pellomira::worker
