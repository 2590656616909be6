/*
 * Gives the installation a stable UUID: an existing id is checked and lower-cased, while a missing
 * one is generated and must be saved through Persist before the call succeeds.
 */
#include "config/identity.h"

#include <re2/re2.h>

#include "base/random.h"
#include "base/strings.h"
#include "config/persist.h"

namespace pellomira::config {
namespace {

Result<std::string> NewInstanceID() {
  auto random = RandomBytes(16);
  if (!random.ok()) return random.error();
  std::string& b = *random;
  // The high four bits become version 4, and the top two bits of byte 8 the variant 10: 0xff turns
  // into 0x4f here and 0xbf there.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace

Error EnsureInstanceID(Config* cfg) {
  if (!cfg) return Error::New("client configuration missing");
  if (!cfg->InstanceID.empty()) {
    static const RE2 kUUIDv4(
        "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    if (!RE2::FullMatch(cfg->InstanceID, kUUIDv4)) {
      return Error::New("invalid persisted instance_id");
    }
    cfg->InstanceID = ToLower(cfg->InstanceID);
    return {};
  }
  auto id = NewInstanceID();
  if (!id.ok()) return Wrapf(id.error(), "create instance_id: {}");
  cfg->InstanceID = std::move(*id);
  if (Error err = Persist(*cfg)) {
    // Clearing lets a later call generate and persist again instead of accepting an id that was
    // not saved.
    cfg->InstanceID.clear();
    return Wrapf(err, "persist instance_id: {}");
  }
  return {};
}

}  // namespace pellomira::config
