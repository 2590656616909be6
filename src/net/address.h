// What an IP address reaches, for the checks on where a connection may go. Pure functions,
// thread-safe.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellomira::net {

enum class AddressScope {
  kUnspecified,  // 0.0.0.0, :: (and any address that is not 4 or 16 bytes)
  kLoopback,     // 127.0.0.0/8, ::1
  kLinkLocal,    // 169.254.0.0/16, fe80::/10
  kPrivate,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  kMulticast,    // 224.0.0.0/4, ff00::/8 and the IPv4 broadcast address 255.255.255.255
  kGlobal,       // every other address, the special-purpose ranges included
};

// The scope of a 4- or 16-byte address; an IPv4-mapped IPv6 address counts as its IPv4 address.
AddressScope ScopeOf(const std::vector<uint8_t>& ip);

// True for the special-purpose ranges 0.0.0.0/8, 100.64.0.0/10, 192.0.0.0/24, 192.0.2.0/24,
// 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4, 240.0.0.0/4 and 2001:db8::/32
// (IPv4-mapped addresses as IPv4). `ip` has 4 or 16 bytes.
bool IsSpecialPurposeIP(const std::vector<uint8_t>& ip);

// An IPv4-mapped IPv6 address as its 4 bytes; any other address unchanged.
std::vector<uint8_t> Unmapped(std::vector<uint8_t> ip);

// Text form of a 4- or 16-byte address ("192.168.1.20", "2001:db8::1"); empty otherwise.
std::string IPText(const std::vector<uint8_t>& ip);

// The bytes of a textual IPv4 or IPv6 address; empty when `text` is not one.
std::vector<uint8_t> ParseIP(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; empty for other families.
std::vector<uint8_t> IPOf(const sockaddr* addr);

}  // namespace pellomira::net
