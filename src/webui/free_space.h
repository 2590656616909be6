// Free space of the download folder for the status page, with a low-space warning that is
// logged once when the space runs low, not on every poll.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace pellomira::webui {

// Below this the page warns: 1 GiB.
inline constexpr uint64_t kLowFreeSpaceBytes = uint64_t{1} << 30;

struct FreeSpaceReport {
  bool known = false;
  uint64_t bytes = 0;
  bool low = false;
};

// Thread-safe. Queries the volume at most every few seconds per folder; logs
// "download folder low on space: N bytes free in DIR" once when it becomes low, and again only
// after it recovered.
FreeSpaceReport DownloadFolderSpace(const std::string& dir);

// Adds "download_dir_free_bytes" (absent when unknown) and "download_dir_low_space".
void AddFreeSpace(Json& status, const FreeSpaceReport& r);

}  // namespace pellomira::webui
