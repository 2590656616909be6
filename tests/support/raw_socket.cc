/*
 * Wraps blocking sockets in loops that handle partial sends and reads. The receive timeout set by
 * ConnectTCP is what ends the read loops when the peer goes silent, so descriptors from elsewhere
 * need their own.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellomira::testing {

int ConnectTCP(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // no test read waits longer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadToEnd(int fd) { return ReadUntil(fd, {}); }

std::string ReadUntil(int fd, std::string_view marker) {
  std::string out;
  char buf[4096];
  // Searching all of the collected text finds a marker split across two reads. The result may run
  // past the marker, up to the end of the last read.
  while (marker.empty() || out.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool ClosedByPeer(int fd) {
  char c;
  // Bytes still queued are read and dropped, since the end of the stream only shows after them.
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;  // the 10 s read limit
  }
}

}  // namespace pellomira::testing
