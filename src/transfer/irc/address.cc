/*
 * Turns an instruction or a network string into an IRCAddress, and a host and port into dialling
 * text. Parsing removes the scheme, then one trailing slash, and only then looks for a port, so
 * neither can be mistaken for part of it. Brackets around an IPv6 host are dropped in parsing and
 * put back by IRCDialAddress().
 */
#include "transfer/irc/address.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pellomira::transfer {

pellomira::Result<IRCAddress> ResolveIRCAddress(const instruction::IRCInstruction& instruction) {
  if (!instruction.Host.empty()) {
    // An explicit Host gets no default port and no fallback to Network.
    if (instruction.Port <= 0) return Error::New("missing irc.port");
    return IRCAddress{instruction.Host, instruction.Port, instruction.TLS};
  }
  if (!instruction.Network.empty()) return ParseNetwork(instruction.Network);
  return Error::New("missing irc.host and no legacy network fallback");
}

pellomira::Result<IRCAddress> ParseNetwork(std::string_view text) {
  std::string_view rest = TrimView(text);
  if (rest.empty()) return Error::New("empty_network");
  IRCAddress out;
  if (ToLower(rest.substr(0, 7)) == "ircs://") {
    rest.remove_prefix(7);
    out.Port = 6697;
    out.TLS = true;
  } else {
    if (ToLower(rest.substr(0, 6)) == "irc://") rest.remove_prefix(6);
    out.Port = 6667;
  }
  if (EndsWith(rest, "/")) rest.remove_suffix(1);

  // Split at the last colon; a bracketed IPv6 literal keeps its colons.
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  // "[a::b]:7000" splits into a::b and 7000. "[a::b]" has its last colon inside the brackets, and
  // bare "a::b" has several, so both stay whole and keep the default port.
  bool splittable = colon != std::string_view::npos &&
                    (bracket == std::string_view::npos || colon > bracket) &&
                    (StartsWith(rest, "[") || rest.find(':') == colon);
  if (!splittable) {
    out.Host = std::string(rest);
    if (StartsWith(out.Host, "[") && EndsWith(out.Host, "]")) {
      out.Host = out.Host.substr(1, out.Host.size() - 2);
    }
    return out;
  }
  std::string_view host = rest.substr(0, colon);
  if (StartsWith(host, "[") && EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  long long port = 0;
  // The upper bound is the largest 32-bit int, so the cast below keeps the value.
  if (!ParseInt64(rest.substr(colon + 1), port) || port < 0 || port > 0x7fffffff) {
    return Error::New("invalid_port");
  }
  out.Host = std::string(host);
  out.Port = static_cast<int>(port);
  return out;
}

std::string IRCDialAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace pellomira::transfer
