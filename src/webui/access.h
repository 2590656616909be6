// Who may use the local web interface: the listen address, the password, and the checks every
// request passes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::webui {

struct Access {
  std::string addr;      // the listen address as configured
  std::string bindHost;  // its host part as written
  bool lan = false;      // not a loopback address
  std::string password;  // empty: no password
};

// Validates the listen address and reads the password file. Errors: "invalid webui listen
// address: %q", "webui address must be localhost, loopback or an explicit private IP: %q",
// "webui LAN access requires --webui-password-file or explicit --webui-lan-no-password",
// "webui password file: ...", "webui password file must be regular and private (0600 or 0400)"
// (also for files that group or others may read), "webui password file is too large", and the
// password rule errors.
Result<Access> ConfigureAccess(std::string_view addr, const std::string& password_file,
                               bool lan_no_password);

// Splits "host:port" / "[v6]:port"; false when there is no port separator.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
bool IsLoopbackIP(std::string_view ip);
// RFC 1918 / RFC 4193 private addresses.
bool IsPrivateIP(std::string_view ip);

// The request checks, given the peer address ("ip" or "ip:port") and headers.
bool AllowedRemote(const Access& a, std::string_view remote_ip);
bool ValidLocalHost(const Access& a, std::string_view host_header);

// Compares without an early exit, so the time taken does not tell where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellomira::webui
