/*
 * Decides where the web interface may listen and which peers and Host headers it accepts.
 * ConfigureAccess checks the address, loads the password and returns an Access, against which
 * AllowedRemote and ValidLocalHost then test requests. Its `lan` flag, derived from the listen
 * address, selects between the loopback rules and the private-network rules. Names are not
 * resolved; "localhost" is the one name understood.
 */
#include "webui/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "config/webui_password.h"

namespace pellomira::webui {
namespace {

constexpr off_t kMaxPasswordFile = 4096;

// `a4` is valid when `v4` is set, `a6` when the text was IPv6; a mapped address fills both.
struct IP {
  bool ok = false;
  bool v4 = false;
  in_addr a4{};
  in6_addr a6{};
};

IP parseIP(std::string_view text) {
  IP ip;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &ip.a4) == 1) {
    ip.ok = ip.v4 = true;
  } else if (inet_pton(AF_INET6, s.c_str(), &ip.a6) == 1) {
    ip.ok = true;
    if (IN6_IS_ADDR_V4MAPPED(&ip.a6)) {
      ip.v4 = true;
      std::memcpy(&ip.a4, &ip.a6.s6_addr[12], 4);
    }
  }
  return ip;
}

bool unspecified(const IP& ip) {
  return ip.v4 ? ip.a4.s_addr == 0 : IN6_IS_ADDR_UNSPECIFIED(&ip.a6);
}

Result<std::string> readPasswordFile(const std::string& path) {
  // lstat does not follow a symbolic link, so a link counts as not regular and is refused.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Wrapf(Errno("lstat", path), "webui password file: {}");
  // Any group or other bit is too much: 0640 & 077 leaves 040.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Error::New("webui password file must be regular and private (0600 or 0400)");
  }
  if (st.st_size > kMaxPasswordFile) return Error::New("webui password file is too large");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Wrapf(Errno("open", path), "webui password file: {}");
  std::string data;
  // One byte more than allowed, so that a file that has grown since lstat is noticed.
  char buf[kMaxPasswordFile + 1];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPasswordFile) break;
  }
  // close() may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Wrapf(Errno("read", path, read_errno), "webui password file: {}");
  if (data.size() > kMaxPasswordFile) return Error::New("webui password file is too large");
  // Removes one line ending, "\n" or "\r\n"; further ones stay part of the password and go to the
  // validation.
  if (EndsWith(data, "\n")) data.pop_back();
  if (EndsWith(data, "\r")) data.pop_back();
  if (Error err = config::ValidateWebUIPassword(data)) return err;
  return data;
}

}  // namespace

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp.front() == '[') {
    // "[::1]:80" has its bracket at 4, giving the host "::1" and the port "80".
    size_t end = hp.find(']');
    if (end == hp.npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    *host = std::string(hp.substr(1, end - 1));
    *port = std::string(hp.substr(end + 2));
  } else {
    size_t colon = hp.rfind(':');
    // Without brackets a second colon is ambiguous, so "::1:80" is refused. "host:" passes with an
    // empty port, which ConfigureAccess rejects itself.
    if (colon == hp.npos || hp.find(':') != colon) return false;
    *host = std::string(hp.substr(0, colon));
    *port = std::string(hp.substr(colon + 1));
  }
  return port->find_first_of("[]") == std::string::npos;
}

bool IsLoopbackIP(std::string_view text) {
  IP ip = parseIP(text);
  if (!ip.ok) return false;
  if (ip.v4) return (ntohl(ip.a4.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip.a6);
}

bool IsPrivateIP(std::string_view text) {
  IP ip = parseIP(text);
  if (!ip.ok) return false;
  if (ip.v4) {
    uint32_t a = ntohl(ip.a4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  // The mask drops the lowest bit, so both fc and fd match (fc00::/7).
  return (ip.a6.s6_addr[0] & 0xfe) == 0xfc;
}

Result<Access> ConfigureAccess(std::string_view addr, const std::string& password_file,
                               bool lan_no_password) {
  Access a;
  a.addr = std::string(addr);
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port) || port.empty()) {
    return Errorf("invalid webui listen address: {}", Quote(addr));
  }
  // Replaced for the address tests only; `bindHost` keeps the name as written.
  std::string ip = EqualFold(host, "localhost") ? "127.0.0.1" : host;
  IP parsed = parseIP(ip);
  if (!parsed.ok || unspecified(parsed) || !(IsLoopbackIP(ip) || IsPrivateIP(ip))) {
    return Errorf("webui address must be localhost, loopback or an explicit private IP: {}",
                  Quote(host));
  }
  a.bindHost = host;
  a.lan = !IsLoopbackIP(ip);
  if (a.lan && password_file.empty() && !lan_no_password) {
    return Error::New(
        "webui LAN access requires --webui-password-file or explicit --webui-lan-no-password");
  }
  if (password_file.empty()) return a;
  auto pw = readPasswordFile(password_file);
  if (!pw.ok()) return pw.error();
  a.password = *pw;
  return a;
}

bool AllowedRemote(const Access& a, std::string_view remote_ip) {
  if (IsLoopbackIP(remote_ip)) return true;
  return a.lan && IsPrivateIP(remote_ip);
}

bool ValidLocalHost(const Access& a, std::string_view host_header) {
  std::string host, port;
  if (!SplitHostPort(host_header, &host, &port)) return false;
  // On a LAN address the header must repeat the configured address exactly, port included. On
  // loopback any port will do.
  if (a.lan) return host == a.bindHost && host_header == a.addr;
  return EqualFold(host, "localhost") || IsLoopbackIP(host);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length difference is recorded first because missing bytes count as zero below; otherwise
  // "a" would equal "a" followed by a NUL.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace pellomira::webui
