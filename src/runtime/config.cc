/*
 * Carries the runtime settings between the server's answer, the local record and JSON, and fills
 * in defaults. FromResponse copies the numbers raw, so zero or negative ones remain until
 * WithDefaults replaces them.
 */
#include "runtime/config.h"

namespace pellomira::runtime {

Config Config::WithDefaults() const {
  // Starts from the member initialisers, so a new field needs its own line below or its configured
  // value would be lost.
  Config out;
  if (!ClientName.empty()) out.ClientName = ClientName;
  if (PollIntervalSec > 0) out.PollIntervalSec = PollIntervalSec;
  if (MaxParallelDownloads > 0) out.MaxParallelDownloads = MaxParallelDownloads;
  if (BandwidthLimitKiBPerSec >= 0) out.BandwidthLimitKiBPerSec = BandwidthLimitKiBPerSec;
  if (HeartbeatIntervalSec > 0) out.HeartbeatIntervalSec = HeartbeatIntervalSec;
  if (HeartbeatExtendSec > 0) out.HeartbeatExtendSec = HeartbeatExtendSec;
  if (DedupeClaimTTLSec > 0) out.DedupeClaimTTLSec = DedupeClaimTTLSec;
  return out;
}

std::chrono::seconds Config::HeartbeatInterval() const {
  // Covers records that did not pass through WithDefaults, where a zero interval is possible.
  if (HeartbeatIntervalSec <= 0) return std::chrono::seconds(kDefaultHeartbeatIntervalSec);
  return std::chrono::seconds(HeartbeatIntervalSec);
}

Config Config::FromResponse(const api::RuntimeConfigResponse& r) {
  // Designated initialisers must follow the declaration order in Config, and a field left out here
  // would silently take its default.
  return {.ClientName = r.ClientName,
          .PollIntervalSec = r.PollIntervalSec,
          .MaxParallelDownloads = r.MaxParallelDownloads,
          .BandwidthLimitKiBPerSec = r.BandwidthLimitKiBPerSec,
          .HeartbeatIntervalSec = r.HeartbeatIntervalSec,
          .HeartbeatExtendSec = r.HeartbeatExtendSec,
          .DedupeClaimTTLSec = r.DedupeClaimTTLSec};
}

Json Config::ToJSON() const {
  return api::RuntimeConfigResponse{.ClientName = ClientName,
                                    .PollIntervalSec = PollIntervalSec,
                                    .MaxParallelDownloads = MaxParallelDownloads,
                                    .BandwidthLimitKiBPerSec = BandwidthLimitKiBPerSec,
                                    .HeartbeatIntervalSec = HeartbeatIntervalSec,
                                    .HeartbeatExtendSec = HeartbeatExtendSec,
                                    .DedupeClaimTTLSec = DedupeClaimTTLSec}
      .ToJSON();
}

}  // namespace pellomira::runtime
