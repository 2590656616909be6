// Helpers shared by the download tests: content, partial files, and the state of the files
// beside a destination.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/part_meta.h"
#include "support/temp_dir.h"
#include "transfer/http/download.h"

namespace pellomira::transfer {

using pellomira::testing::Exists;

// Deterministic bytes that differ for every seed and position.
inline std::string TestContent(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Leaves a partial file with `bytes` and a side file with `meta` beside `dest`.
inline void WritePartial(const std::string& dest, const std::string& bytes, const PartMeta& meta) {
  ASSERT_FALSE(MkdirAll(DirName(dest), 0755));
  ASSERT_FALSE(WriteFileAtomic(PartPath(dest), bytes, {.mode = 0644}));
  ASSERT_FALSE(WriteFileAtomic(PartMetaPath(dest), meta.ToJSON(), {.mode = 0600}));
}

inline PartMeta ReadSideFile(const std::string& dest) {
  auto text = ReadFile(PartMetaPath(dest));
  if (!text.ok()) return {};
  auto meta = PartMeta::FromJSON(*text);
  return meta.ok() ? *meta : PartMeta{};
}

// Cancels once the transfer has put at least `bytes` into its file. A transfer reports no event
// for that, so the counter is polled.
inline std::jthread CancelWhenDownloaded(std::shared_ptr<Progress> progress, int64_t bytes,
                                         CancelFunc cancel) {
  return std::jthread([progress, bytes, cancel](std::stop_token stop) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop.stop_requested() && progress->Downloaded.load() < bytes &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel();
  });
}

}  // namespace pellomira::transfer
