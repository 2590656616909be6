#include "transfer/irc/dcc_destination.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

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

bool isMapped(const std::vector<uint8_t>& ip) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin());
}

// Not a global unicast address, or a private one.
bool isLocalOrPrivate(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) {
    static const std::vector<Prefix> kV4 = {{{0, 0, 0, 0}, 32},         {{127, 0, 0, 0}, 8},
                                            {{169, 254, 0, 0}, 16},     {{224, 0, 0, 0}, 4},
                                            {{255, 255, 255, 255}, 32}, {{10, 0, 0, 0}, 8},
                                            {{172, 16, 0, 0}, 12},      {{192, 168, 0, 0}, 16}};
    return std::any_of(kV4.begin(), kV4.end(), [&](const Prefix& p) { return inPrefix(ip, p); });
  }
  static const std::vector<Prefix> kV6 = {
      {std::vector<uint8_t>(16, 0), 128},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
      {{0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10},
      {{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7}};
  return std::any_of(kV6.begin(), kV6.end(), [&](const Prefix& p) { return inPrefix(ip, p); });
}

}  // namespace

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

bool IsBlockedSpecialDCCIP(const std::vector<uint8_t>& ip) {
  static const std::vector<Prefix> kBlocked = {
      {{0, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},
      {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
      {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24},
      {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},
      {{240, 0, 0, 0}, 4},    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32}};
  std::vector<uint8_t> addr = isMapped(ip) ? std::vector<uint8_t>(ip.begin() + 12, ip.end()) : ip;
  return std::any_of(kBlocked.begin(), kBlocked.end(),
                     [&](const Prefix& p) { return inPrefix(addr, p); });
}

Error ValidateDCCDestination(const DCCOffer* offer) {
  if (offer == nullptr) return Error::New("dcc_missing_offer");
  if (offer->Reverse()) return {};
  if ((offer->IP.size() != 4 && offer->IP.size() != 16) || offer->Port < 1 || offer->Port > 65535) {
    return kErrDCCPrivateAddressRejected;
  }
  std::vector<uint8_t> ip = offer->IP;
  if (isMapped(ip)) ip.erase(ip.begin(), ip.begin() + 12);
  if (isLocalOrPrivate(ip) || IsBlockedSpecialDCCIP(ip)) {
    return Wrapf(kErrDCCPrivateAddressRejected, "{}: {}", IPText(ip));
  }
  return {};
}

}  // namespace pellomira::transfer
