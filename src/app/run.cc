#include "app/run.h"

#include "app/bootstrap.h"
#include "app/pairing.h"
#include "app/stop_signal.h"
#include "base/clock.h"
#include "base/log.h"
#include "localization/localizer.h"

namespace pellomira::app {
namespace {

// Records a pause, logs it, and keeps the process alive until the stop signal.
Error PauseUntilStopped(SharedConfig& shared, const StopSignal& stop, bool revoked) {
  {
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
    Error err = runPairingFlow(&cfg, info, &localizer);
    stop.SetOverride(nullptr);
    if (err) return Wrapf(err, "pairing failed: {}");
    b.client->SetCredentials(cfg.ClientID, cfg.ClientToken);
    b.state->SetIdentity(cfg.ServerBaseURL, cfg.ClientID);
  }
  if (cfg.AuthPausedAt) {
    Logf("client paused due to repeated credential rejection; restart with --re-pair to resume");
    stop.Context().Wait();
    return {};
  }
  std::unique_ptr<worker::Runner> runner = b.factory(b.state);
  b.state->SetRunning(true);
  Error err = runner->Run(stop.Context());
  b.state->SetRunning(false);
  if (Is(err, worker::kErrAuthSuspended)) return PauseUntilStopped(*shared, stop, false);
  if (Is(err, worker::kErrClientRevoked)) return PauseUntilStopped(*shared, stop, true);
  if (!err || Is(err, kErrCanceled)) return {};
  return Wrapf(err, "runner exited: {}");
}

}  // namespace

Error Run(const config::Config& cfg, const buildinfo::Info& info) {
  auto shared = std::make_shared<SharedConfig>();
  shared->cfg = cfg;
  localization::Localizer localizer(info.Language);
  auto boot = Bootstrap(shared, info);
  if (!boot.ok()) return Wrapf(boot.error(), "bootstrap failed: {}");
  StopSignal stop;
  if (shared->cfg.EnableWebUI) {
    Logf("local web interface is not part of this build; running in console mode");
  }
  return RunConsole(shared, info, localizer, *boot, stop);
}

}  // namespace pellomira::app
