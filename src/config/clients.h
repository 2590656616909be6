// The legacy nick file clients.json (read only).
#pragma once

#include <string>

#include "config/paths.h"

namespace pellomira::config {

// The IRC nick of clients.json (its `irc_nick`) in the per-user configuration directory,
// whatever configuration path is in use; a missing, unreadable or malformed file gives the
// empty text. A non-empty IRC_NICK replaces it. Not trimmed.
std::string LoadClientsConfig(const Environment& env = ProcessEnvironment());

}  // namespace pellomira::config
