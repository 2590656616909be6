// One admitted job: the transfer on a download task, progress samples and heartbeats on the
// calling task, and the one report at the end.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "journal/local_hash.h"
#include "observe/speed_window.h"
#include "worker/download_state.h"
#include "worker/heartbeat_percent.h"
#include "worker/runner.h"

namespace pellomira::worker {
namespace {

using namespace std::chrono_literals;

// These end one attempt, not the worker: Run stops for a revoked client and otherwise goes on to
// the next lease.
const Error kErrJobPaused = Error::Sentinel("job_paused");
const Error kErrAttemptNotFound = Error::Sentinel("attempt_not_found");
const Error kErrAttemptNotOpen = Error::Sentinel("attempt_not_open");

// Progress sampling: the speed is the bytes received in this attempt over a moving window of
// about 10 s, so bytes kept from an earlier attempt never count as transferred.
struct Sampler {
  explicit Sampler(Clock& c) : clock(c) {}

  Clock& clock;
  observe::SpeedWindow window;
  // Carried from one heartbeat to the next so that the reported percentage does not fall.
  int last_pct = 0;

  struct Sample {
    int64_t done = 0;
    int64_t expected = 0;
    double reported_speed = 0;
    Duration remaining{0};
    transfer::TransferStage stage = transfer::TransferStage::kNone;
    int queue_position = 0;
  };

  Sample Take(const DownloadState& st) {
    Sample s;
    int64_t received = st.progress->Received();
    s.done = st.progress->Downloaded.load();
    s.expected = st.progress->Expected.load();
    s.stage = st.progress->Stage.load();
    s.queue_position = st.progress->QueuePosition.load();
    window.Add(clock.Monotonic(), received);
    bool finished = s.expected > 0 && s.done >= s.expected;
    std::optional<double> speed = window.Speed();
    // While the file is verified or once all bytes are there, a leftover window speed would
    // mislead. Clearing it also leaves the remaining time at zero.
    if (st.verifying.load() || finished) speed.reset();
    s.reported_speed = speed.value_or(0);
    if (auto left = observe::SecondsLeft(s.expected - s.done, speed)) {
      s.remaining = std::chrono::seconds(*left);
    }
    return s;
  }

  // Called once per heartbeat and not per sample, because for an unknown size each call can raise
  // last_pct by one. Total and speed are left unset when they are zero; a speed of 0.7 bytes/s
  // truncates to 0 and is left out too.
  api::ProgressInfo Record(const DownloadState& st, const Sample& s) {
    api::ProgressInfo p;
    p.Phase = st.verifying.load() ? "verifying" : "downloading";
    last_pct = HeartbeatPercent(s.done, s.expected, last_pct);
    p.Pct = last_pct;
    p.BytesDone = s.done;
    if (s.expected > 0) p.BytesTotal = s.expected;
    auto whole = static_cast<int64_t>(s.reported_speed);
    if (whole > 0) p.SpeedBps = whole;
    return p;
  }
};

}  // namespace

int HeartbeatPercent(int64_t done, int64_t expected, int last) {
  if (expected > 0) {
    // Clamped as a double: a transfer beyond its expected size must not overflow the int.
    double raw = std::floor(static_cast<double>(done) / static_cast<double>(expected) * 100);
    // 1999 of 2000 bytes is 99.95 and reports 99. `last` also bridges the moment the size becomes
    // known: after creeping to 7, 50 of 1000 bytes would be 5 but still reports 7.
    return std::max(last, static_cast<int>(std::clamp(raw, 0.0, 100.0)));
  }
  return done > 0 && last < 95 ? last + 1 : last;
}

// Waits in short steps for the task to end, sampling progress at each step and sending a heartbeat
// when one is due. The server's answer can cancel, pause or abandon the attempt, and each of these
// returns from inside the loop. Leaving the loop means that the task has ended by itself or with
// the worker, and FinishDownload then makes the report.
Error Runner::DownloadWithHeartbeat(const Context& ctx, const api::LeasedJob& job,
                                    const instruction::ParsedInstruction& parsed,
                                    const std::string& output_path, const std::string& display_path,
                                    const std::string& dedupe_key, const std::string& fingerprint) {
  // Not a structured binding: the lambdas below capture it, which clang before 16 rejects.
  Context dl_ctx = Context::Background();
  CancelFunc cancel_dl;
  std::tie(dl_ctx, cancel_dl) = WithCancel(ctx);
  // Cancels the transfer on each way out, early returns included. It does not wait for the task;
  // the thread is joined later through tasks_.
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_guard{cancel_dl};

  Logf("download start: {}", display_path);
  Obs().DownloadStarted(display_path);
  runtime::Config rc = CurrentRuntimeConfig();
  // An interval below one second replaces the whole configuration with defaults, so the lease
  // extension below changes with it.
  if (rc.HeartbeatIntervalSec < 1) rc = runtime::Config{}.WithDefaults();
  Duration hb_interval = options_.Timing.heartbeat_interval.count() > 0
                             ? options_.Timing.heartbeat_interval
                             : Duration(std::chrono::seconds(rc.HeartbeatIntervalSec));
  const int extend = rc.HeartbeatExtendSec;

  auto st = std::make_shared<DownloadState>();
  // Size and start time are set before the task starts, so its own updates, such as the reset for
  // XDCC, are not overwritten.
  st->progress->Expected = parsed.ExpectedSize;
  st->progress->Start = clock_.Now();
  StartDownloadTask(dl_ctx, job, parsed, output_path, fingerprint, st);

  Sampler sampler(clock_);
  Sampler::Sample last;
  auto sample = [&] {
    auto s = sampler.Take(*st);
    // Stage events are sent on change only. `last` starts with no stage and position 0, so a first
    // sample with the same values sends none.
    if (s.stage != last.stage || s.queue_position != last.queue_position) {
      Obs().DownloadStage(display_path, transfer::StageKey(s.stage), s.queue_position);
    }
    Obs().DownloadProgress(display_path, s.done, s.expected, s.reported_speed, s.remaining);
    last = s;
    return s;
  };
  auto stop_task = [&](Duration wait) {
    cancel_dl();
    return st->WaitDone(clock_, wait);
  };

  auto next_hb = clock_.Monotonic() + hb_interval;
  for (;;) {
    auto now = clock_.Monotonic();
    // Sleeps to the next tick or the next heartbeat, whichever is nearer: a 1 s tick with a
    // heartbeat due in 300 ms waits 300 ms. An overdue heartbeat gives 0 instead of a negative
    // wait.
    Duration wait =
        std::min<Duration>(options_.Timing.progress_tick, std::max<Duration>(next_hb - now, 0ns));
    if (st->WaitDone(clock_, wait)) break;
    auto s = sample();
    if (clock_.Monotonic() < next_hb) continue;
    // Counted from now and not from the missed due time, so a delay does not cause a burst of
    // heartbeats to catch up.
    next_hb = clock_.Monotonic() + hb_interval;

    api::HeartbeatRequest req;
    req.ClientID = options_.ClientID;
    req.AttemptID = job.Lease.AttemptID;
    req.ExtendSeconds = extend;
    req.Progress = sampler.Record(*st, s);
    req.DedupeKey = dedupe_key;
    api::HeartbeatAnswer answer;
    const int tries = static_cast<int>(options_.Timing.heartbeat_waits.size()) + 1;
    bool answered = false;
    // A stop during the exchange or its waits ends the tries only: the download task ends with
    // the worker's context and the job is then released like after any other stop.
    for (int i = 0; i < tries && !answered && !ctx.Done(); ++i) {
      if (i > 0 && clock_.Sleep(ctx, options_.Timing.heartbeat_waits[static_cast<size_t>(i - 1)]))
        break;
      answer = options_.API->Heartbeat(ctx, job.JobID, req);
      // A revoked client ends the job at once, without waiting for the task and without a
      // completion report.
      if (As<api::RevokedError>(answer.Err)) {
        cancel_dl();
        return kErrClientRevoked;
      }
      if (answer.Err) {
        if (ctx.Done()) break;
        Logf("heartbeat transport error job={} (try {}/{}): {}", job.JobID, i + 1, tries,
             answer.Err);
        continue;
      }
      answered = true;
      Obs().Poll(true, clock_.Now(), Error{});  // any answer is a contact with the server
    }
    // With no answer after all tries the transfer carries on, and the next heartbeat is due at its
    // usual time.
    if (!answered) continue;

    const std::string code = answer.ErrorBody ? answer.ErrorBody->Error : "";
    const bool canceled_at = answer.ErrorBody && answer.ErrorBody->CanceledAt.has_value();
    // Cancellation is tested before pause, so a 409 that carries a cancel time counts as canceled
    // even if its code is "job_paused".
    if (answer.Status == 409 && (code == "job_canceled" || canceled_at)) {
      // The task gets time to stop writing before its partial files are removed. A timeout is
      // logged, and the cancellation is still reported.
      if (!stop_task(options_.Timing.stop_wait)) Logf("download cancel timeout: {}", display_path);
      ::unlink((output_path + ".part").c_str());
      ::unlink((output_path + ".part.meta.json").c_str());
      Logf("download canceled: {}", display_path);
      Obs().DownloadFinished(display_path, "download_canceled");
      Obs().JobCleared();
      Error err = CompleteWithRetry(ctx, job, kStatusCanceled, "job_canceled",
                                    {{"dedupe_key", dedupe_key}, {"reason", "CANCELED_BY_SERVER"}});
      return Is(err, kErrClientRevoked) ? kErrClientRevoked : Error::New("job_canceled");
    }
    if (answer.Status == 409 && code == "job_paused") {
      // The partial files are kept here, unlike on cancel. If the task does not stop in time, no
      // pause is acknowledged, as the transfer may still be running.
      if (!stop_task(options_.Timing.stop_wait)) {
        Logf("download pause timeout: {}", display_path);
        return kErrJobPaused;
      }
      Logf("download paused: {}", display_path);
      Obs().DownloadFinished(display_path, "download_paused");
      Obs().JobCleared();
      if (Error err =
              CompleteWithRetry(ctx, job, kStatusPaused, "job_paused",
                                {{"dedupe_key", dedupe_key}, {"reason", "PAUSED_BY_USER"}})) {
        Logf("pause acknowledgement unconfirmed job={}: {}", job.JobID, err);
      }
      return kErrJobPaused;
    }
    // The server has no open attempt to report to, so no completion is sent. The partial files
    // stay.
    if ((answer.Status == 404 && code == "attempt_not_found") ||
        (answer.Status == 409 && code == "attempt_not_open")) {
      cancel_dl();
      Logf("heartbeat {} {}, giving up job={} attempt={}", answer.Status, code, job.JobID,
           job.Lease.AttemptID);
      Obs().DownloadFinished(display_path, "download_canceled");
      Obs().JobCleared();
      return code == "attempt_not_found" ? kErrAttemptNotFound : kErrAttemptNotOpen;
    }
    // Other statuses, a 500 for instance, do not stop the transfer and are not retried before the
    // next interval.
    if (answer.Status != 200) {
      Logf("heartbeat non-200 job={}: code={} api_error={} canceled_at={}", job.JobID,
           answer.Status, Quote(code),
           canceled_at ? FormatRFC3339UTC(*answer.ErrorBody->CanceledAt) : "<nil>");
    }
  }
  return FinishDownload(ctx, job, parsed, display_path, dedupe_key, *st);
}

}  // namespace pellomira::worker
