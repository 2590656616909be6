// Where the configuration files live, and the environment lookup the loaders read through.
#pragma once

#include <functional>
#include <string>

namespace pellomira::config {

// Looks up an environment variable; the empty text when it is unset.
using Environment = std::function<std::string(const std::string& name)>;

// The process environment.
Environment ProcessEnvironment();

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; empty when neither can be determined.
std::string UserConfigDir(const Environment& env);

// <user config dir>/pellomira/client.json, or "./client.json" without a user config dir.
std::string DefaultConfigPath(const Environment& env);

// <user config dir>/pellomira/clients.json, or "./clients.json" without a user config dir.
std::string ClientsConfigPath(const Environment& env);

}  // namespace pellomira::config
