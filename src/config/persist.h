// Writing the configuration back: client.json and, before it, irc-secrets.json.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace pellomira::config {

// Writes `cfg` to cfg.ConfigPath with the IRC secrets split out into irc-secrets.json beside
// it. Creates the directory (0755); writes the secrets file first, then client.json, each as a
// temporary file that is synced and renamed over the target (0600), so a crash at any point
// leaves every file either old or new. A file that exists but could not be loaded is moved
// aside first (see PreserveUnreadable). Errors: "config path missing"; file-system errors
// unchanged. A failed secrets write leaves client.json untouched. Not thread-safe: callers
// serialise writes of the same configuration.
Error Persist(const Config& cfg);

// Empties the client id and token and clears the paired, revoked and paused times; then
// persists (unless ConfigPath is empty) and returns that result. Null: "client configuration
// missing".
Error ClearCredentials(Config* cfg);

}  // namespace pellomira::config
