// Plain TCP connections for tests that write requests byte by byte and read the raw answers.
#pragma once

#include <string>
#include <string_view>

namespace pellomira::testing {

// A connection to `ip`:`port` (IPv4) whose reads give up after 10 s without a byte; -1 when the
// connect fails. The caller closes it.
int ConnectTCP(const std::string& ip, int port);

// Writes all of `data`; false once the peer is gone.
bool SendAll(int fd, std::string_view data);

// Everything the peer sends until it closes the connection (or 10 s pass without a byte).
std::string ReadToEnd(int fd);

// What the peer sends until `marker` has arrived; shorter, without it, when the peer closes or
// 10 s pass without a byte.
std::string ReadUntil(int fd, std::string_view marker);

// Whether the peer closed the connection: the next read sees its end or a reset.
bool ClosedByPeer(int fd);

}  // namespace pellomira::testing
