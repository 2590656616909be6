/*
 * Builds a Config holding the built-in defaults, with the server address taken from the build
 * stamp header.
 */
#include "config/config.h"

#include "buildinfo/stamp.h"

namespace pellomira::config {

Config Defaults(std::string config_path) {
  Config c;
  c.ConfigPath = std::move(config_path);
  c.ServerBaseURL = buildinfo::kDefaultServerURL;
  c.ClientName = kDefaultClientName;
  c.DownloadDir = kDefaultDownloadDir;
  c.ExtractLayout = kDefaultExtractLayout;
  c.HeartbeatInterval = kDefaultHeartbeatInterval;
  c.HeartbeatExtendSeconds = kDefaultHeartbeatExtendSeconds;
  c.DedupeClaimTTLSeconds = kDefaultDedupeClaimTTLSeconds;
  c.MaxConcurrentDownloads = kDefaultMaxConcurrentDownloads;
  c.LogLevel = kDefaultLogLevel;
  // Must be set here because the struct itself starts with false; fields not assigned in this
  // function keep their zero values.
  c.EnableWebUI = true;
  c.WebUIListenAddr = kDefaultWebUIListenAddr;
  return c;
}

}  // namespace pellomira::config
