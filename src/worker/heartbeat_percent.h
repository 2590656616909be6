// The percentage a heartbeat reports.
#pragma once

#include <cstdint>

namespace pellomira::worker {

// For a known size, floor(done / expected * 100) within 0..100 and never below `last`; for an
// unknown size, `last` + 1 while data arrives, creeping up to 95 and staying there.
int HeartbeatPercent(int64_t done, int64_t expected, int last);

}  // namespace pellomira::worker
