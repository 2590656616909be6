/*
 * Runs the worker's main loop: it cleans up old partial files and records, keeps the runtime
 * configuration fresh, leases a job and hands it to AdmitJob, then starts over. Jobs are taken one
 * at a time, since the next lease is requested only after AdmitJob returns. LoopState carries the
 * failure count and the times of the last refresh and prune from pass to pass. The loop ends when
 * the context ends, the server revokes the client, or repeated credential rejections suspend it;
 * other server errors lead to a wait or another pass.
 */
#include "worker/runner.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "journal/cleanup.h"
#include "journal/fingerprint.h"
#include "journal/finished_record.h"
#include "journal/paths.h"
#include "worker/backoff.h"

namespace pellomira::worker {
namespace {

using namespace std::chrono_literals;

// Seven days, applied both to partial files and to unfinished journal entries.
constexpr Duration kPartialTTL = std::chrono::hours(168);
constexpr int kAuthSuspendAfter = 3;

Duration Seconds(long long s) { return std::chrono::seconds(s); }

}  // namespace

// Lives as long as one call of Run. An empty last_refresh makes a refresh due at once. The refresh
// and lease steps share auth_failures, so rejections from both add up.
struct Runner::LoopState {
  int auth_failures = 0;
  std::optional<Clock::time_point> last_refresh;
  Clock::time_point last_prune{};
  Duration auth_delay{0};
};

std::string LocalStopMode(const Context& ctx) {
  std::any value = ctx.Value(kStopModeGetterKey);
  // The pointer form of any_cast gives null for a missing or differently typed value instead of
  // throwing; the result is then an empty mode.
  if (const auto* getter = std::any_cast<StopModeGetter>(&value); getter && *getter) {
    return Trim((*getter)());
  }
  return {};
}

// clock_ and configMu_ are built from options_, so options_ must stay declared before them in the
// class. A mutex passed in is shared with its owner.
Runner::Runner(RunnerOptions options)
    : options_(std::move(options)),
      clock_(options_.Time ? *options_.Time : SystemClock()),
      configMu_(options_.ConfigMu ? options_.ConfigMu : std::make_shared<std::mutex>()) {}

observe::Observer& Runner::Obs() { return options_.Observer ? *options_.Observer : *nop_; }

journal::DownloadJournal Runner::Journal() const {
  return journal::DownloadJournal(options_.JournalDir);
}

runtime::Config Runner::CurrentRuntimeConfig() const {
  if (options_.RuntimeConfig) return options_.RuntimeConfig->Current().WithDefaults();
  runtime::Config cfg;
  cfg.PollIntervalSec = 2;
  cfg.BandwidthLimitKiBPerSec = 0;
  // Whole seconds only: 1500 ms becomes 1 and 500 ms becomes 0, before WithDefaults is applied.
  cfg.HeartbeatIntervalSec = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.HeartbeatInterval).count());
  cfg.HeartbeatExtendSec = options_.HeartbeatExtend;
  cfg.DedupeClaimTTLSec = options_.DedupeTTLSeconds;
  return cfg.WithDefaults();
}

// Counts one credential rejection; the third in a row suspends the client without waiting.
Error Runner::OnAuthDenied(const Context& ctx, LoopState& st, const Error& err, bool report) {
  ++st.auth_failures;
  // The lease step has already told the observer about the failed poll and passes false; the
  // refresh step passes true.
  if (report) Obs().Poll(false, clock_.Now(), err);
  if (st.auth_failures >= kAuthSuspendAfter) return kErrAuthSuspended;
  Logf("server rejected client authentication ({}/3); retry in {}", st.auth_failures,
       FormatDuration(st.auth_delay));
  // No error means try again. With the default delay, two rejections wait 30 s each and the third
  // suspends.
  return clock_.Sleep(ctx, st.auth_delay);
}

void Runner::PruneRecords(const Context& ctx) {
  auto pruned = Journal().PruneOldUnfinished(ctx, options_.ClientID, clock_.Now() - kPartialTTL);
  if (pruned.Err) {
    Logf("download journal cleanup deferred: {}", pruned.Err);
  } else if (pruned.Removed > 0) {
    Logf("download journal cleanup: {} stale entries", pruned.Removed);
  }
  auto finished = journal::FinishedRecord::ForDir(options_.JournalDir)->Prune(clock_.Now());
  if (!finished.ok()) Logf("finished download record cleanup deferred: {}", finished.error());
}

Error Runner::Run(const Context& ctx) {
  // Held in a local so that this reference lasts until Run returns.
  std::shared_ptr<ArchiveTask> archive_task = StartArchiveTask(ctx);
  LoopState st;
  st.auth_delay = options_.AuthRetryDelay.count() > 0 ? options_.AuthRetryDelay : Duration(30s);
  Backoff backoff(options_.Timing.backoff_base, options_.Timing.backoff_max);

  if (Error err = journal::CleanupPartialsTTL(options_.DownloadDir, kPartialTTL,
                                              journal::ReceiptTargets(Journal().Dir()))) {
    Logf("cleanup error: {}", err);
  }
  PruneRecords(ctx);
  st.last_prune = clock_.Monotonic();

  // The start-up refresh just fetched the runtime configuration: lease at once.
  if (options_.RuntimeConfig && options_.RuntimeConfig->RefreshedWithin(std::chrono::seconds(5))) {
    st.last_refresh = clock_.Monotonic();
  }
  for (;;) {
    if (Error err = ctx.Err()) return err;
    // A long run prunes as it goes, not only at start.
    if (clock_.Monotonic() - st.last_prune >= options_.Timing.prune_every) {
      PruneRecords(ctx);
      st.last_prune = clock_.Monotonic();
    }

    if (options_.RuntimeConfig && (!st.last_refresh || clock_.Monotonic() - *st.last_refresh >=
                                                           options_.Timing.refresh_every)) {
      Error err = options_.RuntimeConfig->Refresh(ctx);
      if (!err) {
        st.last_refresh = clock_.Monotonic();
      } else if (As<api::RevokedError>(err)) {
        return kErrClientRevoked;
      } else if (As<api::AuthDeniedError>(err)) {
        if (Error stop = OnAuthDenied(ctx, st, err, true)) return stop;
        continue;
      } else {
        if (Error ctx_err = ctx.Err()) return ctx_err;
        // Another kind of failure breaks the row: rejected, unreachable, rejected leaves the count
        // at 1. A successful refresh does not reset it, only a successful lease does. Since
        // last_refresh stays unchanged, the refresh is tried again on the next pass, and leasing
        // goes on meanwhile.
        st.auth_failures = 0;
        Logf("runtime config refresh failed: {}", err);
      }
    }

    auto lease = options_.API->LeaseJob(ctx);
    if (!lease.ok()) {
      const Error& err = lease.error();
      // Tested before the observer is told, so a stop of the worker does not show up as a failed
      // poll.
      if (Error ctx_err = ctx.Err()) return ctx_err;
      Obs().Poll(false, clock_.Now(), err);
      Obs().Error(err);
      if (As<api::RevokedError>(err)) return kErrClientRevoked;
      if (As<api::AuthDeniedError>(err)) {
        if (Error stop = OnAuthDenied(ctx, st, err, false)) return stop;
        continue;
      }
      st.auth_failures = 0;
      Duration d = backoff.Next();
      Logf("lease error: {} (sleep {})", err, FormatDuration(d));
      if (Error stop = clock_.Sleep(ctx, d)) return stop;
      continue;
    }
    backoff.Reset();
    st.auth_failures = 0;
    Obs().Poll(true, clock_.Now(), Error{});

    if (!lease->Job) {
      Obs().JobCleared();
      int poll = CurrentRuntimeConfig().PollIntervalSec;
      // The server's hint wins over the configured interval: a hint of 10 with an interval of 2
      // waits 10 s.
      Duration wait = lease->RetryAfterSeconds > 0 ? Seconds(lease->RetryAfterSeconds)
                      : poll > 0                   ? Seconds(poll)
                                                   : options_.Timing.idle_fallback;
      if (Error stop = clock_.Sleep(ctx, wait)) return stop;
      continue;
    }
    const api::LeasedJob& job = *lease->Job;
    Obs().JobLeased(job.JobID, job.Type);
    Logf("leased job={} type={} attempt={}", job.JobID, job.Type, job.Lease.AttemptID);
    // Other errors from the job are dropped here, and the loop goes on to the next lease.
    if (Is(AdmitJob(ctx, job), kErrClientRevoked)) return kErrClientRevoked;
  }
}

}  // namespace pellomira::worker
