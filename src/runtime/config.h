// The server-tunable runtime values and their defaults.
#pragma once

#include <chrono>
#include <string>

#include "api/types.h"
#include "base/json.h"

namespace pellomira::runtime {

inline constexpr int kDefaultPollIntervalSec = 60;
inline constexpr int kDefaultMaxParallelDownloads = 1;
inline constexpr int kDefaultHeartbeatIntervalSec = 20;
inline constexpr int kDefaultHeartbeatExtendSec = 600;
inline constexpr int kDefaultDedupeClaimTTLSec = 1800;

// Plain value; JSON keys are those of the runtime configuration answer.
struct Config {
  std::string ClientName;  // omitted when empty
  int PollIntervalSec = kDefaultPollIntervalSec;
  int MaxParallelDownloads = kDefaultMaxParallelDownloads;
  int BandwidthLimitKiBPerSec = 0;  // KiB per second, 0 = unlimited
  int HeartbeatIntervalSec = kDefaultHeartbeatIntervalSec;
  int HeartbeatExtendSec = kDefaultHeartbeatExtendSec;
  int DedupeClaimTTLSec = kDefaultDedupeClaimTTLSec;

  // The defaults, overridden by this record's non-empty name, positive intervals, counts and
  // lifetimes, and a bandwidth limit of 0 or more (so 0 switches a limit off and a negative
  // value means the default 0).
  Config WithDefaults() const;
  // HeartbeatIntervalSec as a duration; 20 s when it is 0 or less.
  std::chrono::seconds HeartbeatInterval() const;

  // The server's answer as a record (values taken as they are, defaults not applied).
  static Config FromResponse(const api::RuntimeConfigResponse& r);
  Json ToJSON() const;
};

}  // namespace pellomira::runtime
