/*
 * Runs the worker and pairing in background threads and serves settings, history, update status
 * and the UI password. StartLocked creates a Run and launches either RunWorker or PairAndMaybeRun,
 * which goes on to RunWorker after approval; StopLocked sets the stop mode, cancels and returns at
 * once, and WaitStopped waits for the thread's end. The config mutex shared_->mu also guards run_,
 * running_, pairing_, generation_ and update_status_; methods ending in Locked expect it to be
 * held. Run contexts derive from life_, which the destructor ends before joining the threads.
 */
#include "app/service.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "api/protocol.h"
#include "app/pairing.h"
#include "app/pairing_banner.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/nick.h"
#include "config/persist.h"
#include "config/webui_password.h"
#include "journal/journal.h"
#include "worker/errors.h"
#include "worker/runner.h"

namespace pellomira::app {
namespace {

using namespace std::chrono_literals;

// Applies the IRC defaults and a default nick; true when the nick changed.
bool ensureIRCDefaults(config::Config& cfg) {
  cfg.IRC = cfg.IRC.WithDefaults();
  return config::EnsureDefaultNick(&cfg);
}

std::string machineArch() {
  // A failing uname gives an empty architecture, not an error.
  utsname u{};
  return uname(&u) == 0 ? api::NormalizeArch(u.machine) : "";
}

}  // namespace

// One worker or pairing task: its context, cancellation, stop mode and completion.
struct Service::Run {
  pellomira::Context ctx = pellomira::Context::Background();
  CancelFunc cancel;
  std::shared_ptr<RunStopSignal> stop;
  // A context used as a one-time completion flag: complete() cancels it as the task's last step,
  // and WaitStopped and the restart task wait on it.
  pellomira::Context done = pellomira::Context::Background();
  CancelFunc complete;
  bool active = true;  // ctx, cancel and stop still belong to the service
};

void RunStopSignal::Set(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

std::string RunStopSignal::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

Error ArchiveOptions::Validate() const {
  if (Layout != "separate" && Layout != "same") return Error::New("invalid archive layout");
  // Both ends are valid: 0 and 3 pass, -1 and 4 are refused.
  if (NestedDepth < 0 || NestedDepth > 3) return Error::New("invalid archive nested depth");
  return {};
}

WorkerFactory WorkersFrom(RunnerFactory factory) {
  return [factory = std::move(factory)](std::shared_ptr<observe::Observer> obs) -> WorkerRun {
    // Held by shared_ptr because the returned WorkerRun is copied into a thread's closure; the
    // copies must refer to one runner, which lives until the last of them is gone.
    std::shared_ptr<worker::Runner> runner = factory(std::move(obs));
    return [runner](const Context& ctx) { return runner->Run(ctx); };
  };
}

Service::Service(std::shared_ptr<SharedConfig> cfg, buildinfo::Info info,
                 std::shared_ptr<api::Client> api, std::shared_ptr<observe::State> state,
                 localization::Localizer localizer, WorkerFactory factory, ServiceOptions opts)
    : shared_(std::move(cfg)),
      info_(std::move(info)),
      api_(std::move(api)),
      state_(std::move(state)),
      localizer_(std::move(localizer)),
      factory_(std::move(factory)),
      opts_(std::move(opts)),
      life_(pellomira::Context::Background()) {
  std::tie(life_, end_life_) = WithCancel(pellomira::Context::Background());
}

Service::~Service() {
  {
    std::lock_guard lock(shared_->mu);
    // Shutdown order matters: stop the current run, end life_ so that waiting restart tasks wake,
    // then join. Joining first could block on a worker that was not told to stop.
    StopLocked(kStopModeShutdown);
  }
  end_life_();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Moved out so the joins happen without tasks_mu_; a task that is still starting a run needs
    // that mutex in Launch and would otherwise deadlock with the join.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// The closures capture this, which is valid because the destructor joins the threads. In return,
// fn must finish once life_ ends, or destruction blocks.
void Service::Launch(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

Error Service::Start() {
  std::lock_guard lock(shared_->mu);
  return StartLocked();
}

Error Service::StartLocked() {
  // Starting twice is harmless: an active worker or pairing makes this a successful no-op.
  if (running_ || pairing_) return {};
  config::Config& cfg = shared_->cfg;
  if (cfg.AuthPausedAt) {
    return Error::New("authentication paused: invalid client credentials; re-pair required");
  }
  // StopLocked clears the flags while the old thread may still be working, so the flags alone
  // don't prove it ended. Checking done prevents two workers at once.
  if (run_ && !run_->done.Done()) return Error::New("client still stopping; retry start shortly");
  // Filled-in IRC defaults alone don't cause a write; a generated nick does, so that the next
  // process start finds the same one.
  if (ensureIRCDefaults(cfg)) {
    if (Error err = shared_->PersistLocked()) return err;
  }

  auto run = std::make_shared<Run>();
  run->stop = std::make_shared<RunStopSignal>();
  // The getter travels inside the context and holds a weak reference, so it doesn't prolong the
  // signal's life; once the signal is gone it reports an empty mode.
  std::weak_ptr<RunStopSignal> weak_stop = run->stop;
  worker::StopModeGetter getter = [weak_stop] {
    auto s = weak_stop.lock();
    return s ? s->Mode() : std::string();
  };
  // Derived from life_, so ending the service cancels the run too. The getter lets the worker ask,
  // once cancelled, whether it was a pause or a shutdown.
  auto [ctx, cancel] = WithCancel(WithValue(life_, worker::kStopModeGetterKey, getter));
  run->ctx = ctx;
  run->cancel = cancel;
  std::tie(run->done, run->complete) = WithCancel(pellomira::Context::Background());
  run_ = run;

  // Credentials choose the branch: with both id and token the worker starts directly, with either
  // one blank the thread pairs first.
  if (!Trim(cfg.ClientID).empty() && !Trim(cfg.ClientToken).empty()) {
    running_ = true;
    state_->SetPaired(true);
    state_->SetRunning(true);
    WorkerRun worker = factory_(state_);
    Launch([this, worker, run] {
      RunWorker(worker, run);
      run->complete();
    });
  } else {
    pairing_ = true;
    Launch([this, run] {
      // Returns after a failed or cancelled pairing, or after the worker that followed an
      // approval. The code below clears pairing_ for the early returns; complete() comes last
      // because a new start is allowed from then on.
      PairAndMaybeRun(run);
      {
        std::lock_guard lock(shared_->mu);
        if (run_ == run) pairing_ = false;
      }
      run->complete();
    });
  }
  return {};
}

// Runs the worker to its end on the calling thread and turns a credential rejection into a stored
// pause. It takes shared_->mu itself, so callers must not hold it.
void Service::RunWorker(const WorkerRun& worker, const std::shared_ptr<Run>& run) {
  Error err = worker(run->ctx);
  bool revoked = Is(err, worker::kErrClientRevoked);
  if (revoked || Is(err, worker::kErrAuthSuspended)) {
    {
      std::lock_guard lock(shared_->mu);
      SysTime now = SystemClock().Now();
      // Both rejection kinds set AuthPausedAt, which makes StartLocked refuse; RevokedAt marks
      // revocation alone, with the same timestamp.
      shared_->cfg.AuthPausedAt = now;
      if (revoked) shared_->cfg.RevokedAt = now;
      // A failed write is just logged: the pause still holds in memory for this process.
      if (Error perr = shared_->PersistLocked()) {
        Logf("authentication pause persistence failed: {}", perr);
      }
    }
    LogLine(
        "client automatically paused: server repeatedly rejected credentials; re-pair required");
  }
  // Cancellation is the normal result of a stop and is kept out of the state's errors.
  if (err && !Is(err, kErrCanceled)) state_->Error(err);
  std::lock_guard lock(shared_->mu);
  // No newer run can exist yet: a start waits until this run has completed.
  if (run_ == run) {
    running_ = false;
    run_->active = false;
  }
  state_->SetRunning(false);
  state_->SetConnected(false);
}

Error Service::Stop() { return Pause(); }
Error Service::Pause() {
  std::lock_guard lock(shared_->mu);
  StopLocked(kStopModePause);
  return {};
}
Error Service::Shutdown() {
  std::lock_guard lock(shared_->mu);
  StopLocked(kStopModeShutdown);
  return {};
}

// Requests the stop and returns without waiting. Needs shared_->mu; WaitStopped must be called
// without it, since RunWorker takes the mutex on its way out.
void Service::StopLocked(const char* mode) {
  // Counted even when nothing is active, so that a restart still waiting in UpdateLocalSettings
  // notices this stop and gives up.
  ++generation_;
  if (run_ && run_->active) {
    // The mode must be set before cancel(), since a worker woken by the cancellation may read it
    // at once.
    run_->stop->Set(mode);
    run_->cancel();
    // Makes the first stop win: a Shutdown after a Pause finds the run inactive and leaves its
    // mode at pause.
    run_->active = false;
  }
  running_ = false;
  pairing_ = false;
  state_->SetRunning(false);
  state_->SetConnected(false);
}

Error Service::WaitStopped(const Context& ctx) {
  std::shared_ptr<Run> run;
  {
    // Takes a reference to the run and drops the lock before waiting; holding it would keep
    // RunWorker from finishing.
    std::lock_guard lock(shared_->mu);
    run = run_;
  }
  if (!run) return {};
  // This context ends on whichever comes first, the caller's deadline or the run's completion,
  // which calls wake.
  auto [both, wake] = WithCancel(ctx);
  DoneRegistration reg = run->done.OnDone(wake);
  both.Wait();
  // Checked before the context's error, so a run that completes just as the deadline passes still
  // counts as stopped.
  if (run->done.Done()) return {};
  return ctx.Err();
}

Error Service::StartRePair() {
  if (Error err = Shutdown()) return err;
  {
    std::lock_guard lock(shared_->mu);
    if (Error err = config::ClearCredentials(&shared_->cfg)) return err;
    // Clears the shared client too, so its later requests don't carry the old credentials while
    // the config has none.
    api_->SetCredentials("", "");
    state_->SetPaired(false);
    state_->SetConnected(false);
  }
  // The wait happens on a thread of its own, so the caller gets its answer without waiting for the
  // old worker.
  Launch([this] {
    auto [ctx, cancel] = WithTimeout(life_, opts_.repair_wait);
    (void)WaitStopped(ctx);
    cancel();
    // The wait context derives from life_, so destruction wakes it early; no new run may begin
    // then.
    if (life_.Done()) return;
    (void)Start();
  });
  return {};
}

Error Service::TestConnection(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, 10s);
  Error err;
  if (!api_) {
    err = Error::New("api client missing");
  } else if (Trim(api_->ClientID()).empty() || Trim(api_->ClientToken()).empty()) {
    err = Error::New("client not paired yet");
  }
  // These failures happen before a request is sent, so they are recorded as an error without a
  // Poll entry.
  if (err) {
    cancel();
    state_->Error(err);
    state_->SetConnected(false);
    return err;
  }
  auto rc = api_->GetRuntimeConfig(ctx);
  cancel();
  if (!rc.ok()) {
    state_->Poll(false, SystemClock().Now(), rc.error());
    state_->Error(rc.error());
    return rc.error();
  }
  state_->Poll(true, SystemClock().Now(), {});
  return {};
}

std::string Service::DownloadDir() {
  std::lock_guard lock(shared_->mu);
  return shared_->cfg.DownloadDir;
}

config::IRCConfig Service::IRCConfig() {
  std::lock_guard lock(shared_->mu);
  return shared_->cfg.IRC;  // a deep copy: networks and channels are values
}

Error Service::UpdateLocalSettings(std::string dir, config::IRCConfig irc, bool auto_register,
                                   std::string email) {
  dir = Trim(dir);
  if (dir.empty()) return Error::New("download path missing");
  dir = CleanPath(dir);
  irc = irc.WithDefaults();
  email = Trim(email);

  std::unique_lock lock(shared_->mu);
  // Edits a copy and swaps it in after the write succeeded, so a failed write leaves the settings
  // in use unchanged.
  config::Config next = shared_->cfg;
  next.DownloadDir = dir;
  next.IRC = std::move(irc);
  next.IRC.AutoRegister = auto_register;
  next.IRC.RegistrationEmail = email;
  if (config::EnsureDefaultNick(&next)) next.IRC = next.IRC.WithDefaults();
  if (Error err = shared_->write(next)) return Wrapf(err, "persist local settings: {}");
  shared_->cfg = std::move(next);
  // With nothing active there is nothing to restart; the next start reads the new settings.
  if (!running_ && !pairing_) return {};

  StopLocked(kStopModeShutdown);
  // Read after StopLocked has counted its own stop: from 4 it becomes 5 and 5 is remembered. A
  // Pause during the wait makes it 6, and the task then leaves the client stopped.
  uint64_t generation = generation_;
  std::shared_ptr<Run> old = run_;
  lock.unlock();
  Launch([this, generation, old] {
    if (old) {
      // Waits for the old run without a time limit, but the end of life_ also wakes it, which lets
      // the destructor join this thread.
      auto [ctx, wake] = WithCancel(life_);
      DoneRegistration reg = old->done.OnDone(wake);
      ctx.Wait();
      if (life_.Done()) return;
    }
    // The generation check and the start share one lock, so no stop can slip in between them.
    std::lock_guard relock(shared_->mu);
    if (generation_ != generation) return;
    if (Error err = StartLocked()) Logf("restart after IRC settings change failed: {}", err);
  });
  return {};
}

Error Service::UpdateDownloadDir(std::string dir) {
  dir = Trim(dir);
  if (dir.empty()) return Error::New("download path missing");
  dir = CleanPath(dir);
  bool active;
  {
    std::lock_guard lock(shared_->mu);
    // Read before Shutdown() clears both flags; a stopped client must not be started by a change
    // of directory.
    active = running_ || pairing_;
    shared_->cfg.DownloadDir = dir;
    if (Error err = shared_->PersistLocked()) return err;
  }
  if (!active) return {};
  (void)Shutdown();
  return Start();
}

Error Service::EnsureIRCDefaults() {
  std::lock_guard lock(shared_->mu);
  bool changed = config::EnsureDefaultNick(&shared_->cfg);
  shared_->cfg.IRC = shared_->cfg.IRC.WithDefaults();
  // The IRC defaults take effect in memory in either case; just a generated nick is worth a write.
  return changed ? shared_->PersistLocked() : Error{};
}

Error Service::UpdateArchiveOptions(const ArchiveOptions&) {
  return Error::New("archive_settings_managed_by_server");
}

update::Status Service::UpdateStatus() {
  std::lock_guard lock(shared_->mu);
  return update_status_;
}

void Service::RunUpdateChecker(const Context& ctx) {
  for (;;) {
    std::string base;
    {
      std::lock_guard lock(shared_->mu);
      // Read anew in each round, so a changed server address is used by the next check.
      base = shared_->cfg.ServerBaseURL;
    }
    auto [check_ctx, cancel] = WithTimeout(ctx, 10s);
    auto st = update::Check(check_ctx, base, info_, opts_.update_transport);
    cancel();
    // A failed check leaves the last known status in place and is tried again after the interval.
    if (st.ok()) {
      bool announce;
      {
        std::lock_guard lock(shared_->mu);
        // Logs a release once: the first time "2" is available it is announced, the next round
        // with "2" is silent, and "3" is announced again.
        announce =
            st->Available && (!update_status_.Available || update_status_.Latest != st->Latest);
        update_status_ = *st;
      }
      if (announce) {
        Logf("client update available: installed={} published={} download={}", st->Installed,
             st->Latest, st->DownloadURL);
      }
    }
    // A true result means the context ended during the sleep, which is the way out of this loop.
    if (SleepFor(ctx, opts_.update_interval)) return;
  }
}

Service::ClientStore Service::CurrentClientStore() {
  std::lock_guard lock(shared_->mu);
  // Id and directory are read under one lock so they belong together. The stores sit beside the
  // config file: "/a/b" gives "/a", hence "/a/download-journal". Callers do their file work
  // without the mutex.
  return {shared_->cfg.ClientID, DirName(shared_->cfg.ConfigPath)};
}

Result<std::vector<journal::DownloadHistoryItem>> Service::DownloadHistory(const Context& ctx,
                                                                           int limit) {
  ClientStore store = CurrentClientStore();
  journal::DownloadJournal j(JoinPath(store.dir, "download-journal"));
  return j.History(ctx, store.id, limit);
}

Error Service::HideDownloadHistory(const Context& ctx, const std::string& job_id, bool all) {
  ClientStore store = CurrentClientStore();
  journal::DownloadJournal j(JoinPath(store.dir, "download-journal"));
  return j.HideHistory(ctx, store.id, job_id, all);
}

journal::FinishedPage Service::FinishedDownloads(size_t offset, size_t limit) {
  ClientStore store = CurrentClientStore();
  return journal::FinishedRecord::ForDir(JoinPath(store.dir, "download-journal"))
      ->Page(offset, limit);
}

Result<std::vector<archive::Item>> Service::ArchiveHistory(const Context& ctx, int limit) {
  ClientStore store = CurrentClientStore();
  // The queue call takes no context, so a cancelled request has to be turned away here.
  if (Error err = ctx.Err()) return err;
  archive::Queue q(JoinPath(store.dir, "archive-queue"));
  return q.History(store.id, limit);
}

Error Service::RetryArchive(const Context& ctx, const std::string& job_id) {
  ClientStore store = CurrentClientStore();
  if (Error err = ctx.Err()) return err;
  archive::Queue q(JoinPath(store.dir, "archive-queue"));
  return q.Retry(store.id, job_id);
}

namespace {

// The password file: private, synced, and the directory synced after it appears.
AtomicWriteOptions passwordFileOptions() {
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.no_follow = true;
  opts.sync_dir = true;
  opts.temp_prefix = ".webui-password-";
  return opts;
}

}  // namespace

Error Service::SetWebUIPassword(const std::string& password) {
  if (Error err = config::ValidateWebUIPassword(password)) return err;
  std::lock_guard lock(shared_->mu);
  config::Config& cfg = shared_->cfg;
  if (cfg.ConfigPath.empty()) return Error::New("client configuration path unavailable");
  // Covers the first setup alone; replacing a configured password is the job of
  // ChangeWebUIPassword.
  if (!cfg.WebUIPasswordFile.empty()) return Error::New("WebUI password already configured");
  std::string dir = DirName(cfg.ConfigPath);
  std::string path = JoinPath(dir, "webui.password");
  if (Error err = MkdirAll(dir, 0700)) return Wrapf(err, "create WebUI password directory: {}");
  // Synced before the configuration names it: after a crash the file is whole or absent.
  AtomicWriteOptions opts = passwordFileOptions();
  // A file already at this path is not named by the config, so it must not be overwritten.
  // ChangeWebUIPassword leaves this option off because replacing is its purpose.
  opts.no_replace = true;
  if (Error err = WriteFileAtomic(path, password, opts)) {
    return Wrapf(err, "create WebUI password file: {}");
  }
  std::string old_file = cfg.WebUIPasswordFile;
  bool old_lan = cfg.WebUILANNoPassword;
  cfg.WebUIPasswordFile = path;
  cfg.WebUILANNoPassword = false;
  if (Error err = shared_->PersistLocked()) {
    // Undoes both fields and removes the new file, so memory matches the unsaved config and a
    // second attempt doesn't meet the leftover under no_replace.
    cfg.WebUIPasswordFile = old_file;
    cfg.WebUILANNoPassword = old_lan;
    ::unlink(path.c_str());
    return Wrapf(err, "save WebUI password configuration: {}");
  }
  return {};
}

Error Service::ChangeWebUIPassword(const std::string& password) {
  if (Error err = config::ValidateWebUIPassword(password)) return err;
  std::lock_guard lock(shared_->mu);
  const std::string path = shared_->cfg.WebUIPasswordFile;
  if (path.empty()) return Error::New("WebUI password is not configured");
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the regular-file test below even when
  // its target is a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    return Wrapf(Errno("lstat", path), "inspect WebUI password file: {}");
  }
  if (!S_ISREG(st.st_mode)) return Error::New("WebUI password file must be regular and private");
  if (Error err = WriteFileAtomic(path, password, passwordFileOptions())) {
    return Wrapf(err, "replace WebUI password file: {}");
  }
  return {};
}

observe::Snapshot Service::Snapshot() { return state_ ? state_->Snapshot() : observe::Snapshot{}; }

std::string Service::ConfigPath() {
  std::lock_guard lock(shared_->mu);
  return shared_->cfg.ConfigPath;
}

uint64_t Service::SettingsRestartGeneration() {
  std::lock_guard lock(shared_->mu);
  return generation_;
}

// Pairs in the background and then becomes the worker thread. The outer loop handles one code per
// round, the inner loop polls for it; failures go to the state, as there is no caller to return
// them to.
void Service::PairAndMaybeRun(const std::shared_ptr<Run>& run) {
  const Context& ctx = run->ctx;
  std::string base, name, instance;
  {
    std::lock_guard lock(shared_->mu);
    base = shared_->cfg.ServerBaseURL;
    name = shared_->cfg.ClientName;
    instance = shared_->cfg.InstanceID;
  }
  api::Client client(base, "", "");
  client.Timeout = 60s;
  // Carries just the two config fields that ConsoleRegisterStartRequest reads, so the shared
  // config is not needed outside the lock.
  config::Config shown;
  shown.ClientName = name;
  shown.InstanceID = instance;
  api::RegisterStartRequest req = ConsoleRegisterStartRequest(shown, info_);
  if (Trim(req.Platform).empty()) req.Platform = "windows";
  if (Trim(req.Arch).empty()) req.Arch = machineArch();
  const std::string page = PairingPageURL(base);

  for (;;) {
    if (ctx.Done()) return;
    auto start = client.RegisterStart(ctx, req);
    if (!start.ok()) {
      state_->PairingFailed(start.error());
      state_->Error(start.error());
      return;
    }
    state_->StartPairing(start->PairingCode, page, start->ExpiresAt.value_or(SysTime{}));
    WritePairingBanner(stdout, &localizer_, start->PairingCode, page);
    Duration interval = start->PollAfterSeconds > 0
                            ? Duration(std::chrono::seconds(start->PollAfterSeconds))
                            : Duration(3s);
    bool new_code = false;
    while (!new_code) {
      // Waits before the first poll, unlike the console flow. An interval set in opts_ overrides
      // the server's; a stop during the wait ends the pairing.
      if (SleepFor(ctx, opts_.pairing_poll_interval.value_or(interval))) return;
      auto poll = client.RegisterPoll(ctx, {.PairingID = start->PairingID});
      if (!poll.ok()) {
        state_->PairingFailed(poll.error());
        state_->Error(poll.error());
        return;
      }
      const std::string& status = poll->Status;
      if (status == "PENDING") {
        state_->PairingPending("pairing_waiting");
        if (poll->PollAfterSeconds >= 1) interval = std::chrono::seconds(poll->PollAfterSeconds);
      } else if (status == "EXPIRED" || status == "REJECTED") {
        state_->PairingPending(status == "EXPIRED" ? "pairing_expired_new_code"
                                                   : "pairing_rejected_new_code");
        // Leaves the polling loop and asks for a fresh code, where the console flow would return
        // an error.
        new_code = true;
      } else if (status == "APPROVED") {
        if (Trim(poll->ClientID).empty() || Trim(poll->ClientToken).empty()) {
          state_->PairingFailed(Error::New("pairing approved but credentials missing"));
          return;
        }
        WorkerRun worker;
        {
          std::lock_guard lock(shared_->mu);
          // StopLocked cancels under the same mutex, so a stop that came during the poll is seen
          // here and the received credentials are dropped before they are stored.
          if (ctx.Done()) return;
          config::Config& cfg = shared_->cfg;
          cfg.ClientID = poll->ClientID;
          cfg.ClientToken = poll->ClientToken;
          api_->SetCredentials(poll->ClientID, poll->ClientToken);
          cfg.PairedAt = SystemClock().Now();
          cfg.RevokedAt.reset();
          // A pause left in place would make the next StartLocked refuse, in spite of the new
          // credentials.
          cfg.AuthPausedAt.reset();
          if (Error err = shared_->PersistLocked()) {
            state_->PairingFailed(err);
            return;
          }
          // Both flags change under one lock, so a concurrent Start() finds one of them set and
          // does not launch a second task.
          pairing_ = false;
          running_ = true;
          worker = factory_(state_);
        }
        state_->PairingApproved(poll->ClientID);
        state_->SetIdentity(base, poll->ClientID);
        state_->SetRunning(true);
        // Continues with the same Run, so a stop reaches the worker through the same context, and
        // done completes after the worker ends, not after the pairing.
        RunWorker(worker, run);
        return;
      } else {
        state_->PairingFailed(Errorf("unknown pairing status: {}", status));
        return;
      }
    }
  }
}

}  // namespace pellomira::app
