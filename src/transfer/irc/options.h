// The parameters of one XDCC download, filled by the worker and normalised before the session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/disk_space.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::transfer {

struct XDCCOptions {
  std::string Nick;
  // The nick is the one the network's settings name (set by the user, or confirmed by this
  // server earlier), not a generated default: a server that refuses it ends the session.
  bool NickExplicit = false;
  std::string Host;
  int Port = 0;
  bool TLS = false;
  std::string TLSVerification;
  std::string TLSSPKIPinSHA256;
  std::string Network;
  std::vector<std::string> PrerequisiteChannels;
  std::string Channel;
  std::string Bot;
  int64_t Package = 0;
  std::string DownloadMethod;
  std::string SourceID;
  std::string CommandTargetKind;
  std::string CommandTarget;
  std::string DownloadCommand;
  std::string Filename;
  std::string Username;
  std::string Realname;
  bool NickServEnabled = false;
  std::string NickServPassword;
  std::string NickServCommand;
  bool SASLEnabled = false;
  std::string SASLUsername;
  std::string SASLPassword;
  bool AutoRegister = false;  // carried; the session never registers a nick
  std::string RegistrationEmail;
  std::function<void(const std::string& nick)> OnNick;
  std::function<void(const std::string& nick, const std::string& password)> OnRegistered;
  Duration ConnectTimeout{0};
  Duration OfferTimeout{0};
  Duration DCCTimeout{0};
  bool AllowPrivateDCC = false;
  Duration ResumeTimeout{0};
  // No byte on the DCC data connection for this long ends the transfer (120 s when 0 or less).
  Duration DCCIdleTimeout{0};
  bool ReverseDCCEnabled = false;
  std::string PublicIP;
  std::string ListenHost;
  int PortMin = 0;
  int PortMax = 0;
  // Public-IP echo services for reverse DCC, asked in order.
  std::vector<std::string> PublicIPServices;
  // What the received file may use of the destination's file system.
  DiskBudget Budget;
};

inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(20);
inline constexpr Duration kDefaultOfferTimeout = std::chrono::seconds(120);
inline constexpr Duration kDefaultDCCTimeout = std::chrono::seconds(20);
// Each answers a plain HTTPS GET with the caller's IPv4 address as text.
inline const std::vector<std::string> kDefaultPublicIPServices = {
    "https://api.ipify.org", "https://ipv4.icanhazip.com", "https://checkip.amazonaws.com"};

// Trims and defaults the fields (nick sanitised or "guest", user name = nick, real name
// "client", method "xdcc_numeric", channel list ending with the bot channel, time limits, the
// public-IP echo services), applies
// PELLOMIRA_DCC_REVERSE_ENABLED, PELLOMIRA_DCC_PUBLIC_IP, PELLOMIRA_DCC_LISTEN_HOST,
// PELLOMIRA_DCC_PORT_MIN/MAX and PELLOMIRA_DCC_ALLOW_PRIVATE, and checks the result. Errors:
// "xdcc_missing_fields", "unsupported irc download_method", the irc_command source errors, and
// "irc_value_invalid: <field> contains CR, LF or NUL" for a value that would break an IRC line.
Error NormalizeXDCCOptions(XDCCOptions& options);

// True for "1", "true", "yes", "on" (trimmed, any case).
bool EnvSwitchOn(const char* name);

}  // namespace pellomira::transfer
