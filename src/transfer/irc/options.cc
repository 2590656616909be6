/*
 * Turns the raw parameters of a download into a complete, checked set before a session uses them.
 * NormalizeXDCCOptions works on the caller's object in place: it trims and fills in text fields,
 * checks required fields and the download method, rejects line breaks, then applies default time
 * limits and environment settings. The order matters because later steps read fields that earlier
 * ones have set. On an error the changes made so far remain in the object.
 */
#include "transfer/irc/options.h"

#include <cstdlib>

#include "base/strings.h"
#include "config/irc_config.h"
#include "config/nick.h"
#include "instruction/instruction.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {
namespace {

// Unset and blank variables both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : Trim(value);
}

// A reverse-DCC port from the environment when the field is unset; one outside 1024..65535 is
// an error rather than a port cut to 16 bits.
Error portFromEnv(const char* name, int& field) {
  long long v = 0;
  // A field that is already set wins, and text that is no number is ignored like an unset
  // variable. The range is checked on the wide value: 70000 is reported and never stored.
  if (field >= 1 || !ParseInt64(env(name), v)) return {};
  if (Error err = config::CheckReverseDCCPort(name, v)) return err;
  field = static_cast<int>(v);
  return {};
}

// Expects Channel to be normalised already. The bot's channel is appended only when no entry
// equals it, ignoring case: with "#a" and "#B" listed, "#b" adds nothing and the order stays.
std::vector<std::string> channelList(const XDCCOptions& o) {
  std::vector<std::string> list = o.PrerequisiteChannels;
  if (list.empty() && !o.Channel.empty()) {
    list.push_back(o.Channel);
  } else if (!o.Channel.empty()) {
    bool present = false;
    for (const std::string& c : list) present = present || EqualFold(Trim(c), o.Channel);
    if (!present) list.push_back(o.Channel);
  }
  for (std::string& c : list) c = config::NormalizeChannel(c);
  return list;
}

// Names the first value that could end or split an outgoing IRC line.
Error checkLineValues(const XDCCOptions& o) {
  // Pointers avoid copying the values. The message names the field and leaves out its content,
  // which keeps passwords out of errors.
  const std::pair<const char*, const std::string*> values[] = {
      {"nick", &o.Nick},
      {"username", &o.Username},
      {"realname", &o.Realname},
      {"channel", &o.Channel},
      {"bot", &o.Bot},
      {"nickserv password", &o.NickServPassword},
      {"nickserv command", &o.NickServCommand},
      {"sasl username", &o.SASLUsername},
      {"sasl password", &o.SASLPassword},
      {"command target", &o.CommandTarget},
      {"download command", &o.DownloadCommand},
      {"registration email", &o.RegistrationEmail},
  };
  for (const auto& [field, value] : values) {
    if (HasLineBreak(*value)) return Errorf("irc_value_invalid: {} contains CR, LF or NUL", field);
  }
  for (const std::string& c : o.PrerequisiteChannels) {
    if (HasLineBreak(c)) return Error::New("irc_value_invalid: channel contains CR, LF or NUL");
  }
  return {};
}

}  // namespace

// An unset variable, or any other word, counts as off.
bool EnvSwitchOn(const char* name) {
  std::string v = ToLower(env(name));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

Error NormalizeXDCCOptions(XDCCOptions& o) {
  o.Nick = config::SanitizeNick(Trim(o.Nick));
  if (o.Nick.empty()) o.Nick = config::kFallbackNick;
  o.Username = Trim(o.Username);
  // Needs the final nick, so it follows the sanitising and the fallback above.
  if (o.Username.empty()) o.Username = o.Nick;
  o.Realname = Trim(o.Realname);
  if (o.Realname.empty()) o.Realname = "client";
  o.Host = Trim(o.Host);
  o.Network = Trim(o.Network);
  o.Channel = config::NormalizeChannel(Trim(o.Channel));
  o.Bot = Trim(o.Bot);
  // takeOffer compares an irc_command file name exactly, so trimming here could make a correct
  // offer fail. An empty method is still trimmed, as it becomes xdcc_numeric below.
  if (o.DownloadMethod != instruction::kMethodIRCCommand) o.Filename = Trim(o.Filename);
  o.RegistrationEmail = Trim(o.RegistrationEmail);
  if (o.DownloadMethod.empty()) o.DownloadMethod = instruction::kMethodXDCCNumeric;
  o.PrerequisiteChannels = channelList(o);

  // Either the host or the network is enough, but the bot and the file name are required for both
  // methods.
  if ((o.Host.empty() && o.Network.empty()) || o.Bot.empty() || o.Filename.empty()) {
    return Error::New("xdcc_missing_fields");
  }
  if (o.DownloadMethod == instruction::kMethodXDCCNumeric) {
    if (o.Package < 1) return Error::New("xdcc_missing_fields");
  } else if (o.DownloadMethod == instruction::kMethodIRCCommand) {
    Error err = instruction::ValidateIRCCommandSource(o.SourceID, o.Host, o.Port, o.Channel, o.Bot,
                                                      o.Filename, o.CommandTargetKind,
                                                      o.CommandTarget, o.DownloadCommand);
    if (err) return err;
  } else {
    return Error::New("unsupported irc download_method");
  }
  // Passwords and commands were not trimmed above, so a newline at the end of one is reported
  // here.
  if (Error err = checkLineValues(o)) return err;

  // Zero and negative limits both mean unset.
  if (o.ConnectTimeout.count() <= 0) o.ConnectTimeout = kDefaultConnectTimeout;
  if (o.OfferTimeout.count() <= 0) o.OfferTimeout = kDefaultOfferTimeout;
  if (o.DCCTimeout.count() <= 0) o.DCCTimeout = kDefaultDCCTimeout;
  if (o.PublicIPServices.empty()) o.PublicIPServices = kDefaultPublicIPServices;

  // Here the environment overrides the field in both directions; an unset or unknown word leaves
  // it alone. For the addresses and ports below, a field already set wins instead.
  std::string reverse = ToLower(env("PELLOMIRA_DCC_REVERSE_ENABLED"));
  if (reverse == "1" || reverse == "on" || reverse == "yes" || reverse == "true") {
    o.ReverseDCCEnabled = true;
  } else if (reverse == "0" || reverse == "no" || reverse == "off" || reverse == "false") {
    o.ReverseDCCEnabled = false;
  }
  if (o.PublicIP.empty()) o.PublicIP = env("PELLOMIRA_DCC_PUBLIC_IP");
  if (o.ListenHost.empty()) o.ListenHost = env("PELLOMIRA_DCC_LISTEN_HOST");
  if (Error err = portFromEnv("PELLOMIRA_DCC_PORT_MIN", o.PortMin)) return err;
  if (Error err = portFromEnv("PELLOMIRA_DCC_PORT_MAX", o.PortMax)) return err;
  // Replaces whatever the caller set: without the variable, private addresses are refused.
  o.AllowPrivateDCC = EnvSwitchOn("PELLOMIRA_DCC_ALLOW_PRIVATE");
  return {};
}

}  // namespace pellomira::transfer
