// Start-up: the objects that live for the whole process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "api/client.h"
#include "base/error.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "config/persist.h"
#include "observe/state.h"
#include "runtime/config_manager.h"
#include "transfer/http/download.h"
#include "worker/runner.h"

namespace pellomira::app {

// The one configuration of the process. `mu` covers every read, change and write of `cfg`
// (client.json and irc-secrets.json together), so a save always writes the newest values.
struct SharedConfig {
  std::mutex mu;
  config::Config cfg;
  // The write operation (config::Persist); tests replace it.
  std::function<Error(const config::Config&)> write = config::Persist;

  // Takes `mu` and writes `cfg`. Thread-safe.
  Error Persist();
  // Writes `cfg`; the caller holds `mu`.
  Error PersistLocked() { return write(cfg); }
};

// Builds one worker from the shared configuration; the caller holds SharedConfig::mu.
using RunnerFactory =
    std::function<std::unique_ptr<worker::Runner>(std::shared_ptr<observe::Observer>)>;

struct Bootstrapped {
  std::shared_ptr<api::Client> client;
  std::shared_ptr<transfer::HTTPClient> transfer_http;
  std::shared_ptr<observe::State> state;
  std::shared_ptr<runtime::ConfigManager> runtime_config;
  RunnerFactory factory;
};

// Checks the configuration, ensures the instance id, clears credentials for re-pairing, builds
// the server client, applies the IRC defaults, creates the status state and routes the log
// into it, refreshes the runtime configuration once, and creates the worker factory. Errors:
// "SERVER_BASE_URL missing", "DOWNLOAD_DIR missing", "persist authentication pause: ...",
// the identity and persistence errors, "persist revoked-client pause: ...".
Result<Bootstrapped> Bootstrap(const std::shared_ptr<SharedConfig>& shared,
                               const buildinfo::Info& info);

}  // namespace pellomira::app
