/*
 * Drives the client from bootstrap to exit. Run copies the config into a SharedConfig, bootstraps
 * the API client, state and runner factory, and then blocks in RunWebUI or RunConsole, depending
 * on EnableWebUI. The console path pairs if needed and runs the worker on the calling thread; the
 * web path leaves pairing and worker to Service threads and waits for the stop signal. An update
 * checker runs beside either one and must be cancelled before Run can return.
 */
#include "app/run.h"

#include <cstdlib>
#include <thread>

#include "app/bootstrap.h"
#include "app/console_status.h"
#include "app/pairing.h"
#include "app/service.h"
#include "app/stop_signal.h"
#include "app/systemd_notify.h"
#include "base/clock.h"
#include "base/log.h"
#include "localization/localizer.h"
#include "webui/server.h"

namespace pellomira::app {
namespace {

// Records a pause, logs it, and keeps the process alive until the stop signal.
Error PauseUntilStopped(SharedConfig& shared, const StopSignal& stop, bool revoked) {
  {
    // The lock covers just the two fields and is released before Persist(); code that already
    // holds it, as in service.cc, calls PersistLocked() instead.
    std::lock_guard lock(shared.mu);
    if (revoked) shared.cfg.RevokedAt = SystemClock().Now();
    shared.cfg.AuthPausedAt = SystemClock().Now();
  }
  Error err = shared.Persist();
  if (revoked) {
    if (err) Logf("[error] could not persist revoked-client pause: {}", err);
    LogLine("client paused: credentials revoked by server; restart with --re-pair");
  } else {
    if (err) Logf("[error] could not persist authentication pause: {}", err);
    LogLine("client paused: invalid credentials repeatedly rejected; restart with --re-pair");
  }
  // Returning earlier would end Run and with it the process. After the signal the pause counts as
  // an orderly end, so main returns 0.
  stop.Context().Wait();
  return {};
}

Error RunConsole(const std::shared_ptr<SharedConfig>& shared, const buildinfo::Info& info,
                 const localization::Localizer& localizer, const Bootstrapped& b,
                 StopSignal& stop) {
  config::Config& cfg = shared->cfg;
  if (cfg.ClientID.empty() || cfg.ClientToken.empty()) {
    // Ctrl+C while pairing ends the process at once.
    stop.SetOverride([] { std::_Exit(1); });
    Error err = RunPairingFlow(&cfg, info, &localizer);
    // Removed before the error check, so neither outcome leaves the immediate exit in place; the
    // worker below is to end through the stop context.
    stop.SetOverride(nullptr);
    if (err) return Wrapf(err, "pairing failed: {}");
    // RunPairingFlow used a client of its own without credentials, so the shared client and state
    // must be told the new identity before the runner starts.
    b.client->SetCredentials(cfg.ClientID, cfg.ClientToken);
    b.state->SetIdentity(cfg.ServerBaseURL, cfg.ClientID);
  }
  if (cfg.AuthPausedAt) {
    Logf("client paused due to repeated credential rejection; restart with --re-pair to resume");
    stop.Context().Wait();
    return {};
  }
  std::unique_ptr<worker::Runner> runner;
  {
    std::lock_guard lock(shared->mu);
    runner = b.factory(b.state);
  }
  b.state->SetRunning(true);
  NotifyReady();
  auto status_line = ConsoleStatusLine::StartIfTerminal(b.state, localizer);
  Error err = runner->Run(stop.Context());
  status_line.reset();
  b.state->SetRunning(false);
  if (Is(err, worker::kErrAuthSuspended)) return PauseUntilStopped(*shared, stop, false);
  if (Is(err, worker::kErrClientRevoked)) return PauseUntilStopped(*shared, stop, true);
  // Cancellation is how a requested stop comes back from the runner, so it is no error here.
  if (!err || Is(err, kErrCanceled)) return {};
  return Wrapf(err, "runner exited: {}");
}

// Browsers need a display; a headless machine or an explicit opt-out gets only the address.
bool mayOpenBrowser(const config::Config& cfg) {
  if (!cfg.OpenBrowser || cfg.Headless || cfg.NoBrowser) return false;
  const char* no = std::getenv("PELLOMIRA_NO_BROWSER");
  // Unset, empty and "0" permit a browser; other values forbid it, so "false" forbids it too.
  if (no != nullptr && *no != '\0' && std::string_view(no) != "0") return false;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

Error RunWebUI(const std::shared_ptr<SharedConfig>& shared, const std::shared_ptr<Service>& service,
               const localization::Localizer& localizer, const Bootstrapped& b, StopSignal& stop) {
  std::string addr, password_file;
  bool lan_no_password, open_browser, paused;
  {
    // Copies the settings in one locked step, so the server and service calls below run without
    // the mutex, which Service methods take themselves.
    std::lock_guard lock(shared->mu);
    addr = shared->cfg.WebUIListenAddr;
    password_file = shared->cfg.WebUIPasswordFile;
    lan_no_password = shared->cfg.WebUILANNoPassword;
    open_browser = mayOpenBrowser(shared->cfg);
    paused = shared->cfg.AuthPausedAt.has_value();
  }
  auto server = webui::Server::NewWithOptions(addr, b.state, service, &localizer, password_file,
                                              lan_no_password);
  if (!server.ok()) return Wrapf(server.error(), "local ui configuration failed: {}");
  if (Error err = (*server)->Start()) return Wrapf(err, "local ui start failed: {}");
  Logf("local status UI listening on {}", (*server)->URL());
  NotifyReady();
  if (open_browser) {
    if (Error err = webui::OpenBrowser((*server)->URL())) Logf("could not open browser: {}", err);
  }
  // Start() would refuse a paused config and so end the process; skipping it keeps the UI up for a
  // re-pair.
  if (paused) {
    LogLine("client paused due to repeated credential rejection; use re-pair to resume");
  } else if (Error err = service->Start()) {
    (void)(*server)->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
    return Wrapf(err, "service start failed: {}");
  }
  // After the signal the worker is cancelled first and waited for up to 8 s; the server follows
  // with a 5 s deadline, so the UI outlasts the worker's wind-down.
  stop.Context().Wait();
  (void)service->Shutdown();
  (void)service->WaitStopped(WithTimeout(Context::Background(), std::chrono::seconds(8)).first);
  (void)(*server)->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
  return {};
}

}  // namespace

Error Run(const config::Config& cfg, const buildinfo::Info& info) {
  auto shared = std::make_shared<SharedConfig>();
  shared->cfg = cfg;
  localization::Localizer localizer(info.Language);
  auto boot = Bootstrap(shared, info);
  if (!boot.ok()) return Wrapf(boot.error(), "bootstrap failed: {}");
  StopSignal stop;
  auto notify_stopping = stop.Context().OnDone(NotifyStopping);
  ServiceStatusReporter status_reporter(boot->state, stop.Context());
  // Built in console mode as well, because the update checker is one of its methods; there its
  // Start() is not called.
  auto service = std::make_shared<Service>(shared, info, boot->client, boot->state, localizer,
                                           WorkersFrom(boot->factory));
  // Runs until the stop signal; an ended console worker ends it too.
  auto [update_ctx, end_update] = WithCancel(stop.Context());
  // Declared after service, so its destructor joins the thread before the captured reference goes
  // away.
  std::jthread update_checker([&service, ctx = update_ctx] { service->RunUpdateChecker(ctx); });
  Error err = shared->cfg.EnableWebUI ? RunWebUI(shared, service, localizer, *boot, stop)
                                      : RunConsole(shared, info, localizer, *boot, stop);
  // A console worker can end without a stop signal. Without this cancel, joining update_checker on
  // return would wait for a loop that has no reason to end.
  end_update();
  return err;
}

}  // namespace pellomira::app
