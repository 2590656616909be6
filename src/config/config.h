// The local configuration the client runs with: one shared record per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "config/irc_config.h"

namespace pellomira::config {

// A value-initialised Config holds zero values; Defaults() gives the built-in defaults.
struct Config {
  std::string ConfigPath;  // path of client.json
  std::string ServerBaseURL;
  std::string ClientName;
  std::string ClientID;
  std::string ClientToken;  // the client secret issued at pairing
  std::string InstanceID;
  std::optional<SysTime> PairedAt;
  std::optional<SysTime> RevokedAt;
  std::optional<SysTime> AuthPausedAt;
  // client.json key → text as read, for the times above the clock cannot hold (read as its
  // first or last instant), so that saving writes back the time that was read.
  std::map<std::string, std::string> ClampedTimes;
  std::string DownloadDir;
  // Legacy extraction options: kept in the file, never used by the worker.
  bool ExtractArchives = false;
  int ExtractNestedDepth = 0;
  std::string ExtractLayout;
  bool ExtractDeleteOriginal = false;
  IRCConfig IRC;
  Duration HeartbeatInterval{0};
  int HeartbeatExtendSeconds = 0;
  int DedupeClaimTTLSeconds = 0;
  int MaxConcurrentDownloads = 0;
  std::string LogLevel;
  bool RePair = false;         // command line only
  bool Headless = false;       // command line only
  bool PrintCodeOnly = false;  // command line only
  bool EnableWebUI = false;
  bool OpenBrowser = false;
  bool NoBrowser = false;
  std::string WebUIListenAddr;
  std::string WebUIPasswordFile;
  bool WebUILANNoPassword = false;
  // Space left free on the download folder's file system, in MiB; unset: 5 % of the file
  // system, at most 1 GiB. client.json "disk_reserve_mib", PELLOMIRA_DISK_RESERVE_MIB.
  std::optional<int64_t> DiskReserveMiB;

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kDefaultClientName = "pellomira";
inline constexpr const char* kDefaultDownloadDir = "./downloads";
inline constexpr const char* kDefaultExtractLayout = "separate";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr const char* kDefaultWebUIListenAddr = "127.0.0.1:23324";
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{20};
inline constexpr int kDefaultHeartbeatExtendSeconds = 600;
inline constexpr int kDefaultDedupeClaimTTLSeconds = 1800;
inline constexpr int kDefaultMaxConcurrentDownloads = 1;

// The built-in defaults with `config_path` as ConfigPath; the server base URL is the build's.
Config Defaults(std::string config_path);

}  // namespace pellomira::config
