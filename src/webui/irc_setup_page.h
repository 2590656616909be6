// The IRC setup page: the configured networks, the identity form of one network with its
// carry-over rules, the global IRC options, the NickServ registration section and the live
// progress box of the registration stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/irc_config.h"
#include "webui/form.h"
#include "webui/handlers.h"

namespace pellomira::webui {

// The network the page shows for the query parameter `network` (trimmed): the first configured
// network, or an empty TLS network on port 6697 without any; a configured network with that
// host (any letter case) instead. A given parameter becomes the host (and the empty name).
config::IRCNetwork SelectNetwork(const config::IRCConfig& irc, std::string_view network_param);

// The configuration an identity form post asks for.
struct IRCSetupChange {
  config::IRCConfig irc;
  std::string host;  // the trimmed posted host; empty: only the global options changed
  // "reverse_dcc_port_range_invalid: ..." for a port outside 1024..65535 or a minimum above the
  // maximum; nothing is to be saved then.
  Error error;
};

// Applies a posted identity form to `current` (defaults applied): the global options, then,
// with a host, that network's identity and credentials (a new entry when the host is unknown).
// Stored NickServ credentials and registration flags survive only while the nick stays the
// same; a generated nick or a changed nick without a NickServ password needs registration.
// Empty password fields keep the stored values; the clear checkboxes empty them.
// `generate_nick` is called for the generate button.
IRCSetupChange ApplyIRCSetupForm(const config::IRCConfig& current, const FormValues& form,
                                 const std::function<std::string()>& generate_nick);

// What the page shows besides the configuration.
struct IRCSetupView {
  std::string network;  // query parameter `network`
  std::string channel;  // query parameter `channel`
  std::string notice;   // query parameter `notice`
  std::string error;    // a text for the user; empty: none
};

// The page for `irc` (defaults applied by the caller). Passwords, SASL user names and e-mail
// addresses never appear in it; only whether they are stored.
std::string RenderIRCSetup(const localization::Localizer& l, const config::IRCConfig& irc,
                           const IRCSetupView& view);

// GET renders the page. POST saves the identity form through UpdateLocalSettings and
// redirects 303 to "/irc/setup?network=HOST" ("/irc/setup" without a host); a malformed form
// is 400 with the parser's message; a save error re-renders the page with status 200.
void ServeIRCSetup(const Handlers& h, const httplib::Request& req, httplib::Response& res);

}  // namespace pellomira::webui
