// The addresses a DCC offer may make us contact. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "transfer/irc/dcc_offer.h"

namespace pellomira::transfer {

// Success for a reverse offer or a global unicast, non-private, non-special address with a port
// 1..65535. Errors: "dcc_missing_offer" (null), the bare kErrDCCPrivateAddressRejected for a
// malformed address or port, or "dcc_private_address_rejected: <address>" wrapping it.
Error ValidateDCCDestination(const DCCOffer* offer);

// True for the special-purpose ranges a bot may never make us contact (net::IsSpecialPurposeIP).
inline bool IsBlockedSpecialDCCIP(const std::vector<uint8_t>& ip) {
  return net::IsSpecialPurposeIP(ip);
}

using net::IPText;

}  // namespace pellomira::transfer
