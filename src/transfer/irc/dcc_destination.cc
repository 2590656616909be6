/*
 * Decides whether an offer's address and port may be dialled, failing malformed ones before any
 * range check on the address.
 */
#include "transfer/irc/dcc_destination.h"

#include "transfer/irc/errors.h"

namespace pellomira::transfer {

Error ValidateDCCDestination(const DCCOffer* offer) {
  if (offer == nullptr) return Error::New("dcc_missing_offer");
  // A reverse offer has us listen, so its address and port are not judged here.
  if (offer->Reverse()) return {};
  if ((offer->IP.size() != 4 && offer->IP.size() != 16) || offer->Port < 1 || offer->Port > 65535) {
    return kErrDCCPrivateAddressRejected;
  }
  std::vector<uint8_t> ip = net::Unmapped(offer->IP);
  // Only global unicast addresses outside the private and special-purpose ranges.
  if (net::ScopeOf(ip) != net::AddressScope::kGlobal || net::IsSpecialPurposeIP(ip)) {
    return Wrapf(kErrDCCPrivateAddressRejected, "{}: {}", IPText(ip));
  }
  return {};
}

}  // namespace pellomira::transfer
