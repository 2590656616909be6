// The cache of the runtime configuration, refreshed from the server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/config.h"

namespace pellomira::runtime {

// Called after every successful refresh with the stored record.
using UpdateFunc = std::function<void(const Config&)>;

// Thread-safe. The lock is held only while copying; the callback runs outside it and may take
// its time (for example to persist the local configuration).
class ConfigManager {
 public:
  // `initial` is stored as given; `on_update` may be empty.
  ConfigManager(std::shared_ptr<const api::Client> client, Config initial,
                UpdateFunc on_update = nullptr);

  // A copy of the current values.
  Config Current() const;

  // Fetches the server's runtime configuration. Its error comes back unchanged (refusals stay
  // AuthDeniedError/RevokedError) and the values stay as they were. A server without the
  // endpoint (404) changes nothing and succeeds. Otherwise the answer with defaults applied
  // replaces the values, keeping the current client name when the server sent none, and the
  // callback is called with the stored record. Cancelling `ctx` aborts the request.
  Error Refresh(const Context& ctx);

  // Whether a Refresh succeeded less than `age` ago (monotonic time), so that a worker started
  // right after the start-up refresh does not ask again at once.
  bool RefreshedWithin(std::chrono::steady_clock::duration age) const {
    auto at = refreshed_at_.load();
    return at != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - at < age;
  }

 private:
  std::shared_ptr<const api::Client> client_;
  UpdateFunc on_update_;
  mutable std::shared_mutex mu_;
  Config current_;
  std::atomic<std::chrono::steady_clock::time_point> refreshed_at_{};
};

}  // namespace pellomira::runtime
