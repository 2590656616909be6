/*
 * Classifies IP addresses by matching their raw bytes against prefix tables, and converts between
 * bytes, text and socket addresses. An address is a byte vector in network order, 4 or 16 long,
 * and an empty one stands for no address. ParseIP and IPOf produce such vectors; ScopeOf and
 * IsSpecialPurposeIP pass theirs through Unmapped first, so a mapped address meets the IPv4
 * entries.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace pellomira::net {
namespace {

// `bits` must not exceed 8 * net.size(), because inPrefix indexes both vectors by it alone.
struct Prefix {
  std::vector<uint8_t> net;
  int bits;
};

bool inPrefix(const std::vector<uint8_t>& ip, const Prefix& p) {
  if (ip.size() != p.net.size()) return false;
  int bits = p.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (p.net[i] & mask)) return false;
  }
  return true;
}

bool inAny(const std::vector<uint8_t>& ip, const std::vector<Prefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const Prefix& p) { return inPrefix(ip, p); });
}

std::vector<uint8_t> v6(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> out(head);
  out.resize(16, 0);
  return out;
}

}  // namespace

std::vector<uint8_t> Unmapped(std::vector<uint8_t> ip) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The size test comes first because std::equal reads 12 bytes of `ip`.
  if (ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
    ip.erase(ip.begin(), ip.begin() + 12);
  }
  return ip;
}

AddressScope ScopeOf(const std::vector<uint8_t>& address) {
  std::vector<uint8_t> ip = Unmapped(address);
  if (ip.size() == 4) {
    if (inAny(ip, {{{0, 0, 0, 0}, 32}})) return AddressScope::kUnspecified;
    if (inAny(ip, {{{127, 0, 0, 0}, 8}})) return AddressScope::kLoopback;
    if (inAny(ip, {{{169, 254, 0, 0}, 16}})) return AddressScope::kLinkLocal;
    if (inAny(ip, {{{224, 0, 0, 0}, 4}, {{255, 255, 255, 255}, 32}})) {
      return AddressScope::kMulticast;
    }
    if (inAny(ip, {{{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}})) {
      return AddressScope::kPrivate;
    }
    return AddressScope::kGlobal;
  }
  // A wrong length, empty included, ends here, so the checks below see exactly 16 bytes.
  if (ip.size() != 16 || inAny(ip, {{v6({}), 128}})) return AddressScope::kUnspecified;
  if (inAny(ip, {{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128}})) {
    return AddressScope::kLoopback;
  }
  if (inAny(ip, {{v6({0xfe, 0x80}), 10}})) return AddressScope::kLinkLocal;
  if (inAny(ip, {{v6({0xff}), 8}})) return AddressScope::kMulticast;
  if (inAny(ip, {{v6({0xfc}), 7}})) return AddressScope::kPrivate;
  return AddressScope::kGlobal;
}

bool IsSpecialPurposeIP(const std::vector<uint8_t>& ip) {
  static const std::vector<Prefix> kSpecial = {
      {{0, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},
      {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
      {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24},
      {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},
      {{240, 0, 0, 0}, 4},    {v6({0x20, 0x01, 0x0d, 0xb8}), 32}};
  return inAny(Unmapped(ip), kSpecial);
}

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> ParseIP(std::string_view text) {
  std::string s(text);
  std::vector<uint8_t> out(16);
  // An IPv4 address fills only the first 4 of the 16 bytes, hence the resize.
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return {};
}

std::vector<uint8_t> IPOf(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying into the typed struct avoids alignment and aliasing problems; `addr` must point to
    // storage of the family's full size.
    std::memcpy(&in, addr, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    return {b, b + 4};
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace pellomira::net
