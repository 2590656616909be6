// Extraction limits and the progress callback shared by every reader of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace pellomira::archive {

// Zero (or negative) values mean the defaults below.
struct Limits {
  int MaxEntries = 0;                // files and directories one extraction may create
  int64_t MaxFileBytes = 0;          // largest uncompressed size of one file
  int64_t MaxTotalBytes = 0;         // largest total uncompressed size
  uint64_t MaxCompressionRatio = 0;  // largest uncompressed / compressed (integer division)
  // Space that must stay free beside the extraction (DiskReserveBytes); negative: the default.
  int64_t DiskReserveBytes = -1;
};

inline constexpr int kDefaultMaxEntries = 25000;
inline constexpr int64_t kDefaultMaxFileBytes = int64_t{16} << 30;
inline constexpr int64_t kDefaultMaxTotalBytes = int64_t{24} << 30;
inline constexpr uint64_t kDefaultMaxCompressionRatio = 300;

// The limits with every unset value replaced by its default.
Limits WithDefaults(Limits limits);

// Receives the phase ("preflight", "extracting", "nested", "publishing"), the bytes done and the
// bytes expected. Called on the extracting thread.
using ProgressFunc = std::function<void(std::string_view phase, int64_t done, int64_t total)>;

}  // namespace pellomira::archive
