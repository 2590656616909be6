// The IRC part of the local configuration: known networks with their identity and
// authentication settings, and the reverse-DCC port range.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellomira::config {

struct IRCNickServ {
  bool RegistrationPending = false;
  bool RequiresRegistration = false;
  bool Enabled = false;
  std::string Password;  // empty in client.json when the network has a secrets key
  std::string Command;

  bool operator==(const IRCNickServ&) const = default;
};

struct IRCSASL {
  bool Enabled = false;
  std::string Username;  // empty in client.json when the network has a secrets key
  std::string Password;  // likewise

  bool operator==(const IRCSASL&) const = default;
};

struct IRCNetwork {
  std::string Name;
  std::string Host;
  int Port = 0;
  bool TLS = false;
  std::vector<std::string> Channels;
  std::string Nick;
  std::string Username;
  std::string Realname;
  std::string RegistrationEmail;  // kept in irc-secrets.json only
  IRCNickServ NickServ;
  IRCSASL SASL;

  bool operator==(const IRCNetwork&) const = default;
};

struct IRCConfig {
  std::string DefaultNick;
  std::vector<IRCNetwork> Networks;
  bool ReverseDCCEnabled = false;
  int ReverseDCCPortMin = 0;
  int ReverseDCCPortMax = 0;
  // Public-IP echo services for reverse DCC; empty: the built-in HTTPS ones.
  std::vector<std::string> PublicIPServices;
  bool AutoRegister = false;      // kept in irc-secrets.json only
  std::string RegistrationEmail;  // kept in irc-secrets.json only

  // A copy with the defaults applied: trimmed texts, default ports and NickServ command,
  // reverse-DCC range 36080..36090 when unset (swapped when reversed). Host case, channel
  // names and nicks are left alone. Applied on every load, persist and settings change.
  IRCConfig WithDefaults() const;

  // The `irc` object of client.json: the secret-free fields only, never a null list.
  Json ToJSON() const;
  // Decodes the `irc` object; a value of the wrong JSON type is an error, a missing key or a
  // null leaves the field at its zero value. A reverse-DCC port other than 0 (unset) outside
  // 1024..65535 is logged (CheckReverseDCCPort's text) and the default range used instead.
  static Result<IRCConfig> FromJSON(const Json& v);

  bool operator==(const IRCConfig&) const = default;
};

inline constexpr int kDefaultIRCPort = 6667;
inline constexpr int kDefaultIRCTLSPort = 6697;
inline constexpr int kDefaultReverseDCCPortMin = 36080;
inline constexpr int kDefaultReverseDCCPortSpan = 10;
// The reverse-DCC ports a user may choose: unprivileged, and real TCP ports.
inline constexpr int kMinReverseDCCPort = 1024;
inline constexpr int kMaxReverseDCCPort = 65535;

// Empty when `port` lies in 1024..65535, else "reverse_dcc_port_range_invalid: <name>=<port> is
// outside 1024-65535" (a port above 65535 would otherwise be cut to 16 bits when bound).
Error CheckReverseDCCPort(std::string_view name, long long port);
// CheckReverseDCCPort for both, then "reverse_dcc_port_range_invalid: minimum <min> is above
// maximum <max>".
Error CheckReverseDCCPortRange(long long min, long long max);
inline constexpr const char* kDefaultNickServCommand = "IDENTIFY";

}  // namespace pellomira::config
