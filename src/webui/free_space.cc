/*
 * Reports a folder's free space through one process-wide cache, so polls for the same folder
 * within five seconds share one disk query, and writes the report into the status JSON.
 */
#include "webui/free_space.h"

#include <chrono>
#include <mutex>

#include "archive/diskspace.h"
#include "base/log.h"

namespace pellomira::webui {
namespace {

constexpr std::chrono::seconds kCacheFor{5};

struct Cache {
  std::mutex mu;
  std::string dir;
  std::chrono::steady_clock::time_point at{};
  FreeSpaceReport report;
  bool low_logged = false;
};

}  // namespace

FreeSpaceReport DownloadFolderSpace(const std::string& dir) {
  static Cache cache;
  auto now = std::chrono::steady_clock::now();
  // Held through the disk query, so callers arriving meanwhile wait and take its result. Their
  // `now` may then be older than cache.at; the negative age still counts as fresh.
  std::lock_guard lock(cache.mu);
  if (cache.dir == dir && cache.at != std::chrono::steady_clock::time_point{} &&
      now - cache.at < kCacheFor) {
    return cache.report;
  }
  FreeSpaceReport r;
  if (!dir.empty()) {
    auto free = archive::FreeDiskBytes(dir);
    if (free.ok() && free->known) {
      r.known = true;
      r.bytes = free->bytes;
      r.low = r.bytes < kLowFreeSpaceBytes;
    }
  }
  if (r.low && !cache.low_logged) {
    Logf("download folder low on space: {} bytes free in {}", r.bytes, dir);
    cache.low_logged = true;
  } else if (r.known && !r.low) {
    // An unknown reading leaves the flag alone, so a failed query between two low ones does not
    // log again.
    cache.low_logged = false;
  }
  cache.dir = dir;
  cache.at = now;
  cache.report = r;
  return r;
}

void AddFreeSpace(Json& status, const FreeSpaceReport& r) {
  if (r.known) status["download_dir_free_bytes"] = r.bytes;
  status["download_dir_low_space"] = r.low;
}

}  // namespace pellomira::webui
