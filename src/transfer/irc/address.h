// Where the IRC server of a job is: host, port and TLS from the instruction or its legacy
// "irc://" / "ircs://" network address. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "instruction/instruction.h"

namespace pellomira::transfer {

struct IRCAddress {
  std::string Host;  // letter case kept
  int Port = 0;
  bool TLS = false;
};

// Host given: the port must be > 0 ("missing irc.port"). Else the Network address
// (ParseNetwork). Neither: "missing irc.host and no legacy network fallback".
pellomira::Result<IRCAddress> ResolveIRCAddress(const instruction::IRCInstruction& instruction);

// "ircs://host:port/" (scheme case-insensitive; default port 6697, TLS), "irc://host:port" or a
// bare "host[:port]" (default 6667, plain). Errors: "empty_network", "invalid_port".
pellomira::Result<IRCAddress> ParseNetwork(std::string_view text);

// host ":" port, the host in square brackets when it contains a colon.
std::string IRCDialAddress(std::string_view host, int port);

}  // namespace pellomira::transfer
