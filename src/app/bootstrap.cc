/*
 * Start-up runs in a fixed order: the configuration is checked, credentials are settled, then
 * client, status state, log sink and runtime configuration are built on the result. These parts
 * share one SharedConfig, so a change made by a worker or by a server-sent client name reaches the
 * same record and is saved under the same mutex. A failed runtime refresh does not stop start-up;
 * a failed save of a pause or of the IRC defaults does.
 */
#include "app/bootstrap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "api/protocol.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/clients.h"
#include "config/identity.h"
#include "config/nick.h"
#include "config/persist.h"

namespace pellomira::app {
namespace {

using namespace std::chrono_literals;

// Either source is enough: the log level in any letter case, or the variable set to 1 or true. The
// variable can switch debugging on but not off.
bool DebugEnabled(const config::Config& cfg) {
  if (EqualFold(Trim(cfg.LogLevel), "debug")) return true;
  const char* env = std::getenv("PELLOMIRA_DEBUG");
  std::string v = env ? ToLower(Trim(env)) : "";
  return v == "1" || v == "true";
}

runtime::Config InitialRuntimeConfig(const config::Config& cfg) {
  runtime::Config rc;
  rc.PollIntervalSec = 60;
  rc.MaxParallelDownloads = cfg.MaxConcurrentDownloads;
  // The cast drops fractions: 90.5 s becomes 90, and a positive interval under one second becomes
  // 0 before WithDefaults runs.
  rc.HeartbeatIntervalSec = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(cfg.HeartbeatInterval).count());
  rc.HeartbeatExtendSec = cfg.HeartbeatExtendSeconds;
  rc.DedupeClaimTTLSec = cfg.DedupeClaimTTLSeconds;
  rc.BandwidthLimitKiBPerSec = 0;
  return rc.WithDefaults();
}

// Applies the IRC defaults and a default nick; persists when that changed the configuration.
Error ApplyIRCDefaults(SharedConfig& shared) {
  std::string legacy = Trim(config::LoadClientsConfig());
  std::lock_guard lock(shared.mu);
  config::Config& cfg = shared.cfg;
  cfg.IRC = cfg.IRC.WithDefaults();
  if (Trim(cfg.IRC.DefaultNick).empty() && !legacy.empty()) cfg.IRC.DefaultNick = legacy;
  // The mutex is already held here and is not recursive, so this must be PersistLocked; Persist
  // would lock it again.
  return config::EnsureDefaultNick(&cfg) ? shared.PersistLocked() : Error{};
}

// PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS: how long XDCC jobs wait for an offer (0: default).
Duration XDCCOfferTimeoutFromEnv() {
  const char* v = std::getenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS");
  long long seconds = 0;
  // Unset, unparsable, zero and negative values all give 0.
  if (!v || !ParseInt64(Trim(v), seconds) || seconds <= 0) return Duration{0};
  return std::chrono::seconds(seconds);
}

// The lambda copies the shared pointers out of b, so b.client, b.transfer_http and
// b.runtime_config must be set before this call; replacing them in b later does not reach the
// factory. Configuration values are read anew each time a worker is built.
RunnerFactory MakeFactory(const std::shared_ptr<SharedConfig>& shared, const Bootstrapped& b) {
  return [shared, client = b.client, http = b.transfer_http,
          rc = b.runtime_config](std::shared_ptr<observe::Observer> observer) {
    worker::RunnerOptions r;
    const config::Config& cfg = shared->cfg;
    std::string dir = DirName(cfg.ConfigPath);
    r.API = client;
    r.DLHTTP = http;
    r.ClientID = cfg.ClientID;
    r.DownloadDir = cfg.DownloadDir;
    r.JournalDir = JoinPath(dir, "download-journal");
    r.ArchiveQueueDir = JoinPath(dir, "archive-queue");
    r.IRCNick = cfg.IRC.DefaultNick;
    // The worker works on the one shared record, not on a copy.
    r.IRCConfig = std::shared_ptr<config::Config>(shared, &shared->cfg);
    // Like IRCConfig above, this points at a member but shares ownership of the whole
    // SharedConfig, which therefore stays alive as long as the runner keeps either pointer.
    r.ConfigMu = std::shared_ptr<std::mutex>(shared, &shared->mu);
    // Takes no lock itself; the caller must already hold ConfigMu.
    r.PersistConfig = [shared] { return shared->PersistLocked(); };
    r.XDCCOfferTimeout = XDCCOfferTimeoutFromEnv();
    r.HeartbeatInterval = cfg.HeartbeatInterval;
    r.HeartbeatExtend = cfg.HeartbeatExtendSeconds;
    r.DedupeTTLSeconds = cfg.DedupeClaimTTLSeconds;
    if (cfg.DiskReserveMiB) {
      // MiB to bytes is a shift by 20, so 512 becomes 536870912. The clamp keeps very large
      // settings from overflowing the shift.
      r.DiskReserveBytes = std::min<int64_t>(*cfg.DiskReserveMiB, INT64_MAX >> 20) << 20;
    }
    r.RuntimeConfig = rc;
    r.Observer = std::move(observer);
    return std::make_unique<worker::Runner>(std::move(r));
  };
}

}  // namespace

Error SharedConfig::Persist() {
  std::lock_guard lock(mu);
  return PersistLocked();
}

Result<Bootstrapped> Bootstrap(const std::shared_ptr<SharedConfig>& shared,
                               const buildinfo::Info& info) {
  config::Config& cfg = shared->cfg;
  {
    std::lock_guard lock(shared->mu);
    if (cfg.ServerBaseURL.empty()) return Error::New("SERVER_BASE_URL missing");
    if (cfg.DownloadDir.empty()) return Error::New("DOWNLOAD_DIR missing");
  }
  // A recorded revocation without a pause becomes one, keeping its original time, unless
  // re-pairing is requested.
  if (cfg.RevokedAt && !cfg.RePair && !cfg.AuthPausedAt) {
    {
      std::lock_guard lock(shared->mu);
      cfg.AuthPausedAt = cfg.RevokedAt;
    }
    if (Error err = shared->Persist()) return Wrapf(err, "persist authentication pause: {}");
  }
  {
    std::lock_guard lock(shared->mu);
    if (Error err = config::EnsureInstanceID(&cfg)) return err;
    if (cfg.RePair) {
      // Has to precede the client's construction below, which takes ClientID and ClientToken from
      // cfg.
      if (Error err = config::ClearCredentials(&cfg)) return err;
    }
  }

  Bootstrapped b;
  b.client = api::New(cfg.ServerBaseURL, cfg.ClientID, cfg.ClientToken);
  b.client->Metadata = api::MetadataFromBuild(info);
  b.client->Protocol = api::NewClientProtocolInfo(cfg.InstanceID);
  b.client->Timeout = 60s;
  b.transfer_http = std::make_shared<transfer::HTTPClient>();

  if (Error err = ApplyIRCDefaults(*shared)) return err;

  b.state = std::make_shared<observe::State>(cfg.ServerBaseURL, cfg.ClientID, cfg.ClientName, 200);
  if (cfg.AuthPausedAt) {
    b.state->Error(
        Error::New("authentication paused: invalid client credentials; re-pair required"));
  }
  auto writer = std::make_shared<observe::LogWriter>(b.state, DebugEnabled(cfg));
  SetLogSinks({[writer](std::string_view record) { writer->Write(record); }});

  // The callback holds the state weakly and so does not keep it alive; once the state is gone, a
  // new client name is still saved.
  std::weak_ptr<observe::State> weak_state = b.state;
  b.runtime_config = std::make_shared<runtime::ConfigManager>(
      b.client, InitialRuntimeConfig(cfg), [shared, weak_state](const runtime::Config& rc) {
        if (rc.ClientName.empty()) return;
        if (auto state = weak_state.lock()) state->SetClientName(rc.ClientName);
        std::lock_guard lock(shared->mu);
        if (rc.ClientName == shared->cfg.ClientName) return;
        shared->cfg.ClientName = rc.ClientName;
        if (Error err = shared->PersistLocked()) Logf("persist client name failed: {}", err);
      });

  // While paused, or without both credentials, no refresh is tried and the initial values stay in
  // place.
  if (!cfg.AuthPausedAt && !cfg.ClientID.empty() && !cfg.ClientToken.empty()) {
    if (Error err = b.runtime_config->Refresh(Context::Background())) {
      if (As<api::RevokedError>(err)) {
        {
          std::lock_guard lock(shared->mu);
          cfg.RevokedAt = SystemClock().Now();
          cfg.AuthPausedAt = SystemClock().Now();
        }
        if (Error perr = shared->Persist()) return Wrapf(perr, "persist revoked-client pause: {}");
        b.state->Error(Error::New("authentication paused: client revoked; re-pair required"));
      }
      Logf("runtime config refresh failed, using local defaults: {}", err);
    }
  }
  b.factory = MakeFactory(shared, b);
  return b;
}

}  // namespace pellomira::app
