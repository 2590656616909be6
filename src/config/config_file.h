// The layout of client.json: one JSON object, keys in a fixed order, two-space indentation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/irc_config.h"

namespace pellomira::config {

// client.json as decoded: every key of the layout, zero when the key is missing or null.
struct ConfigFile {
  std::string ServerBaseURL;
  std::string ClientID;
  std::string ClientToken;
  std::string InstanceID;
  std::optional<SysTime> PairedAt;
  std::string ClientName;
  std::string DownloadDir;
  bool ExtractArchives = false;
  int ExtractNestedDepth = 0;
  std::string ExtractLayout;
  bool ExtractDeleteOriginal = false;
  std::optional<SysTime> RevokedAt;
  std::optional<SysTime> AuthPausedAt;
  std::map<std::string, std::string> ClampedTimes;  // as in Config
  std::string WebUIListenAddr;
  std::string WebUIPasswordFile;
  bool WebUILANNoPassword = false;
  std::optional<int64_t> DiskReserveMiB;  // absent, negative or not an integer: unset
  IRCConfig IRC;
};

// Decodes client.json. Fails for invalid JSON, a top level other than an object (null reads
// as empty), or any value of the wrong type. Unknown keys are ignored.
Result<ConfigFile> DecodeConfigFile(std::string_view text);

// The bytes of client.json for `cfg`, whose IRC settings must already be free of secrets:
// Go's indented encoding with <, > and & escaped, and one trailing line feed.
std::string EncodeConfigFile(const Config& cfg);

}  // namespace pellomira::config
