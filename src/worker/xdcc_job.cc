/*
 * Turns one XDCC job and the shared IRC configuration into transfer options, and writes back what
 * the transfer reports. Prepare comes first: under the lock it finds or adds the network entry,
 * copies nick and credentials out of it and notes the entry's host and port. The two callbacks
 * look the entry up again by that pair, so they change nothing until Prepare has found one.
 * Changes are saved with the lock held, and a failed save is logged without failing the job.
 */
#include "worker/xdcc_job.h"

#include "base/log.h"
#include "base/strings.h"
#include "config/nick.h"
#include "transfer/irc/address.h"
#include "transfer/irc/errors.h"

namespace pellomira::worker {
namespace {

// A stored password counts even when its switch is off: SASLEnabled false with a non-empty
// SASLPassword still makes Prepare refuse unverified TLS.
bool UsesCredentials(const transfer::XDCCOptions& o) {
  return o.NickServEnabled || o.SASLEnabled || !o.NickServPassword.empty() ||
         !o.SASLPassword.empty();
}

void TakeCredentials(const config::IRCNetwork& n, transfer::XDCCOptions& o) {
  o.Username = n.Username;
  o.Realname = n.Realname;
  o.NickServEnabled = n.NickServ.Enabled;
  o.NickServPassword = n.NickServ.Password;
  o.NickServCommand = n.NickServ.Command;
  o.SASLEnabled = n.SASL.Enabled;
  o.SASLUsername = n.SASL.Username;
  o.SASLPassword = n.SASL.Password;
}

// Copies the address exactly as the job gives it. For a legacy job Host stays blank and the
// address travels in Network; the host Prepare parsed just picks the configuration entry.
void TakeJob(const instruction::IRCInstruction& irc, transfer::XDCCOptions& o) {
  o.Host = irc.Host;
  o.Port = irc.Port;
  o.TLS = irc.TLS;
  o.TLSVerification = irc.TLSVerification;
  o.TLSSPKIPinSHA256 = irc.TLSSPKIPinSHA256;
  o.Network = irc.Network;
  o.PrerequisiteChannels = irc.PrerequisiteChannels;
  o.Channel = irc.Channel;
  o.Bot = irc.Bot;
  o.Package = irc.Package;
  o.DownloadMethod = irc.DownloadMethod;
  o.SourceID = irc.SourceID;
  o.CommandTargetKind = irc.CommandTargetKind;
  o.CommandTarget = irc.CommandTarget;
  o.DownloadCommand = irc.DownloadCommand;
  o.Filename = irc.Filename;
}

}  // namespace

XDCCJobSettings::XDCCJobSettings(std::shared_ptr<config::Config> cfg,
                                 std::shared_ptr<std::mutex> mu, std::function<Error()> persist,
                                 std::string fallback_nick)
    : cfg_(std::move(cfg)),
      mu_(std::move(mu)),
      persist_(std::move(persist)),
      fallback_nick_(std::move(fallback_nick)) {}

Result<transfer::XDCCOptions> XDCCJobSettings::Prepare(const instruction::IRCInstruction& irc) {
  transfer::XDCCOptions o;
  o.Nick = fallback_nick_;
  // A job that names only a legacy "irc://host:port" address gets the entry of that host; one
  // without any host would add a nameless entry whose credentials every such job would use.
  std::string host = irc.Host;
  int port = irc.Port;
  bool tls = irc.TLS;
  if (Trim(host).empty()) {
    auto legacy = transfer::ParseNetwork(irc.Network);
    if (!legacy.ok() || Trim(legacy->Host).empty()) return Error::New(kNetworkHostMissing);
    host = legacy->Host;
    port = legacy->Port;
    tls = legacy->TLS;
  }
  if (cfg_) {
    // net.network points into the shared configuration, so what the job needs is copied out before
    // this lock is released.
    std::lock_guard lock(*mu_);
    config::Config* cfg = cfg_.get();
    // The default nick is part of the shared record, so it is ensured under the lock too.
    bool changed = config::EnsureDefaultNick(cfg);
    config::EnsuredNetwork net = config::EnsureNetwork(cfg, host, port, tls, irc.Channel);
    changed = changed || net.changed;
    if (net.network) {
      // The call stands left of || so that the channels are remembered even when `changed` is
      // already true.
      changed = config::RememberJobChannels(net.network, irc.PrerequisiteChannels) || changed;
      registration_email_ = cfg->IRC.RegistrationEmail;
      o.ReverseDCCEnabled = cfg->IRC.ReverseDCCEnabled;
      o.PortMin = cfg->IRC.ReverseDCCPortMin;
      o.PortMax = cfg->IRC.ReverseDCCPortMax;
      o.PublicIPServices = cfg->IRC.PublicIPServices;
      host_ = net.network->Host;
      port_ = net.network->Port;
      selected_nick_ = Trim(net.network->Nick);
      o.Nick = config::EffectiveNick(cfg, net.network);
      // Judged after sanitizing: a stored nick that sanitizes to nothing does not count as
      // explicit.
      o.NickExplicit = !config::SanitizeNick(net.network->Nick).empty();
      if (net.network->NickServ.RegistrationPending || net.network->NickServ.RequiresRegistration) {
        // Saved before the refusal, or an entry added a moment ago would not reach the stored
        // configuration.
        if (changed && persist_) {
          if (Error err = persist_()) Logf("persist irc network config failed: {}", err);
        }
        return Error::New(kRegistrationPending);
      }
      TakeCredentials(*net.network, o);
    } else if (Trim(o.Nick).empty()) {
      // Reached when no entry came back and the fallback nick is blank; a non-blank fallback is
      // kept.
      o.Nick = config::EffectiveNick(cfg, nullptr);
    }
    if (changed && persist_) {
      if (Error err = persist_()) Logf("persist irc network config failed: {}", err);
    }
  }
  // Checked after the save, so a refused job still leaves its network entry in the configuration.
  if (irc.TLSVerification == "unverified" && UsesCredentials(o))
    return kErrTLSUnverifiedCredentials;
  TakeJob(irc, o);
  o.AutoRegister = false;
  o.RegistrationEmail = registration_email_;
  return o;
}

config::IRCNetwork* XDCCJobSettings::Entry() {
  if (host_.empty()) return nullptr;
  // By host, not by position: the user may remove another network while the job runs.
  return config::FindNetwork(cfg_.get(), host_, port_).network;
}

void XDCCJobSettings::OnNick(const std::string& nick) {
  std::string n = Trim(nick);
  if (!cfg_ || n.empty()) return;
  std::lock_guard lock(*mu_);
  config::IRCNetwork* found = Entry();
  if (found == nullptr) return;
  // Case is ignored: with "Bob" stored, a report of "bob" neither changes the entry nor triggers a
  // save.
  if (EqualFold(n, selected_nick_) || EqualFold(n, found->Nick)) return;
  found->Nick = n;
  selected_nick_ = n;
  if (persist_) {
    if (Error err = persist_()) Logf("persist selected irc nick failed: {}", err);
  }
}

void XDCCJobSettings::OnRegistered(const std::string& nick, const std::string& password) {
  std::string n = Trim(nick);
  std::string p = Trim(password);
  // A blank password drops the whole report, while a blank nick merely leaves the entry's nick as
  // it is.
  if (!cfg_ || p.empty()) return;
  std::lock_guard lock(*mu_);
  config::IRCNetwork* found = Entry();
  if (found == nullptr) return;
  if (!n.empty()) found->Nick = n;
  found->NickServ.Enabled = true;
  if (Trim(found->NickServ.Command).empty()) found->NickServ.Command = "IDENTIFY";
  found->NickServ.Password = p;
  // These two settings belong to the whole IRC section, not to this network's entry.
  cfg_->IRC.AutoRegister = false;
  cfg_->IRC.RegistrationEmail = registration_email_;
  if (persist_) {
    if (Error err = persist_()) Logf("persist irc registration credentials failed: {}", err);
  }
}

Error WithAuthNetwork(const Error& err, const std::string& host) {
  if (!err) return err;
  std::string lower = ToLower(err.message());
  // Some failures are recognised by their text alone, compared in lower case, so
  // "SASL_AUTH_FAILED" matches as well.
  if (Is(err, transfer::kErrIRCRegisteredNickRequired) ||
      Contains(lower, "nickserv identify failed") || Contains(lower, "nickserv register failed") ||
      Contains(lower, "sasl_auth_failed")) {
    return Wrapf(err, "{}; network={}", host);
  }
  return err;
}

}  // namespace pellomira::worker
