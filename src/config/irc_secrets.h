// IRC secrets kept apart from client.json: NickServ and SASL credentials and registration
// e-mail addresses in irc-secrets.json beside it, keyed by network.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/irc_config.h"

namespace pellomira::config {

struct IRCNickServSecret {
  std::string Password;

  bool operator==(const IRCNickServSecret&) const = default;
};

struct IRCSASLSecret {
  std::string Username;
  std::string Password;

  bool operator==(const IRCSASLSecret&) const = default;
};

struct IRCNetworkSecrets {
  std::string RegistrationEmail;
  IRCNickServSecret NickServ;
  IRCSASLSecret SASL;

  bool operator==(const IRCNetworkSecrets&) const = default;
};

// The content of irc-secrets.json. Keys are written in byte order.
struct IRCSecrets {
  bool AutoRegister = false;
  std::string RegistrationEmail;
  std::map<std::string, IRCNetworkSecrets> IRC;

  bool operator==(const IRCSecrets&) const = default;
};

// "irc://host:6667" / "ircs://host:6697" from the lower-cased host and the (default) port; the
// lower-cased name when the host is empty; empty when both are. A network with an empty key
// keeps its secrets in client.json.
std::string NetworkSecretKey(const IRCNetwork& network);

// Splits `irc` (defaults applied first) into the public settings for client.json and the
// secrets for irc-secrets.json. Networks with a key lose their e-mail, NickServ password and
// SASL credentials in the public part; the input is not changed.
std::pair<IRCConfig, IRCSecrets> SplitIRCSecrets(const IRCConfig& irc);

// Fills `irc` from `secrets`: the global auto-register flag and e-mail, and per network (found
// by its key, or by the bare lower-cased host of older files) the e-mail and the non-empty
// credentials. Defaults are applied first.
IRCConfig MergeIRCSecrets(const IRCConfig& irc, const IRCSecrets& secrets);

// The directory of `config_path` (the default configuration path when it is blank) joined
// with "irc-secrets.json".
std::string SecretsPath(const std::string& config_path);

// Decodes irc-secrets.json; a missing `irc` object is an empty map.
Result<IRCSecrets> DecodeIRCSecrets(std::string_view text);
// The bytes of irc-secrets.json: indented, <, > and & escaped, one trailing line feed.
std::string EncodeIRCSecrets(const IRCSecrets& secrets);

// Reads the secrets file beside `config_path`. A missing file yields empty secrets; any other
// read error or malformed content is returned (the text never quotes file content).
Result<IRCSecrets> LoadIRCSecrets(const std::string& config_path);

// Writes the secrets file beside `config_path` atomically with permission 0600, creating the
// directory (0755) first. File-system errors are returned unchanged. Not thread-safe for
// the same path: callers serialise persists.
Error PersistIRCSecrets(const std::string& config_path, const IRCSecrets& secrets);

}  // namespace pellomira::config
