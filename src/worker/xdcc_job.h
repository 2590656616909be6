// The IRC side of an XDCC job: the network entry of the job's server in the shared
// configuration, the options the transfer gets from it, and the callbacks through which the
// transfer reports a changed nick or new NickServ credentials.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "instruction/instruction.h"
#include "transfer/irc/options.h"

namespace pellomira::worker {

inline constexpr const char* kRegistrationPending =
    "irc_registration_pending: complete NickServ registration in local WebUI";
inline constexpr const char* kNetworkHostMissing =
    "irc_network_host_missing: the job names no IRC server host";
inline const Error kErrTLSUnverifiedCredentials =
    Error::Sentinel("irc_tls_unverified_credentials_not_allowed");

// One job's view of the shared configuration. Every read and change of `cfg` happens under
// `mu`, and `persist` is called with `mu` held, so a save never captures a half-made change.
// Shared with the transfer's callbacks, which may run on its tasks.
class XDCCJobSettings {
 public:
  XDCCJobSettings(std::shared_ptr<config::Config> cfg, std::shared_ptr<std::mutex> mu,
                  std::function<Error()> persist, std::string fallback_nick);

  // Finds or adds the network entry of `irc`'s server (saved when it changed) and fills the
  // options with the entry's nick and credentials. A job with only a legacy network address uses
  // the entry of that address's host. Errors: kNetworkHostMissing (no host at all),
  // kRegistrationPending, kErrTLSUnverifiedCredentials; none connects anywhere.
  Result<transfer::XDCCOptions> Prepare(const instruction::IRCInstruction& irc);

  // The nick the transfer ended up with: saved in the entry unless it is the one it has.
  void OnNick(const std::string& nick);
  // Credentials of a nick the transfer registered: NickServ switched on for the entry.
  void OnRegistered(const std::string& nick, const std::string& password);

 private:
  std::shared_ptr<config::Config> cfg_;  // null: the worker has no local configuration
  std::shared_ptr<std::mutex> mu_;
  std::function<Error()> persist_;
  std::string fallback_nick_;
  // The job's entry, found again by host and port under mu_; null when it is gone.
  config::IRCNetwork* Entry();

  // Set by Prepare, read by the callbacks under mu_: the entry's normalised host and port.
  std::string host_;
  int port_ = 0;
  std::string selected_nick_;
  std::string registration_email_;
};

// Authentication failures of the transfer get "; network=<host>" so the user knows which
// network's settings to fix; the cause stays recognisable inside. Other errors pass unchanged.
Error WithAuthNetwork(const Error& err, const std::string& host);

}  // namespace pellomira::worker
