// The addresses a DCC offer may make us contact. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "transfer/irc/dcc_offer.h"

namespace pellomira::transfer {

// Success for a reverse offer or a global unicast, non-private, non-special address with a port
// 1..65535. Errors: "dcc_missing_offer" (null), the bare kErrDCCPrivateAddressRejected for a
// malformed address or port, or "dcc_private_address_rejected: <address>" wrapping it.
Error ValidateDCCDestination(const DCCOffer* offer);

// True for the special-purpose IPv4 ranges (0/8, 100.64/10, 192.0.0/24, 192.0.2/24, 198.18/15,
// 198.51.100/24, 203.0.113/24, 224/4, 240/4) and 2001:db8::/32. `ip` has 4 or 16 bytes.
bool IsBlockedSpecialDCCIP(const std::vector<uint8_t>& ip);

// Text form of a 4- or 16-byte address ("192.168.1.20", "2001:db8::1").
std::string IPText(const std::vector<uint8_t>& ip);

}  // namespace pellomira::transfer
