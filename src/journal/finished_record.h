// The bounded record of finished downloads, kept beside the receipts: successful receipts are
// pruned once the server acknowledged them, but the user still wants to see what arrived.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira::journal {

// The record's file in the journal directory: one JSON object per line, appended and synced.
inline constexpr const char* kFinishedRecordFile = ".finished-downloads.jsonl";
inline constexpr size_t kFinishedKeepCount = 500;
inline constexpr std::chrono::hours kFinishedKeepAge{24 * 90};

struct FinishedDownload {
  std::string JobID;
  std::string FileName;
  std::string Path;  // final path of the file
  int64_t Bytes = 0;
  SysTime FinishedAt{};
  int64_t DurationMs = 0;
  double AverageBps = 0;
  std::string Source;  // "http" or the IRC network's host

  bool operator==(const FinishedDownload&) const = default;
  // Keys: job_id, filename, path, bytes, finished_at, duration_ms, average_bps, source.
  Json ToJSON() const;
  static Result<FinishedDownload> FromJSON(const Json& j);
};

struct FinishedPage {
  size_t Total = 0;
  std::vector<FinishedDownload> Items;  // newest first
};

// Thread-safe. Keeps the newest kFinishedKeepCount entries of the last kFinishedKeepAge in
// memory and in its file; survives restarts (the file is read at open) and re-pairing (the file
// does not depend on the client id). A torn last line after a crash is skipped.
class FinishedRecord {
 public:
  // The one record of `journal_dir` in this process, loaded on first use. Never null.
  static std::shared_ptr<FinishedRecord> ForDir(const std::string& journal_dir);

  explicit FinishedRecord(std::string journal_dir);

  // Appends one entry and syncs it. Errors: the file's open or write error.
  Error Add(const FinishedDownload& item, SysTime now);
  // Drops entries beyond the bounds and rewrites the file when something was dropped, or when
  // the file holds far more lines than entries. Returns the number of entries dropped.
  Result<size_t> Prune(SysTime now);
  // Entries newest first, from `offset`, at most `limit`.
  FinishedPage Page(size_t offset, size_t limit) const;

  const std::string& Path() const { return path_; }

 private:
  // Reads the file on first use; later calls do nothing.
  void LoadLocked() const;
  bool DropOldLocked(SysTime now);
  Error RewriteLocked();

  std::string dir_;
  std::string path_;
  mutable std::mutex mu_;
  // Filled lazily by LoadLocked, also from the const reader.
  mutable bool loaded_ = false;
  mutable std::deque<FinishedDownload> items_;  // oldest first
  mutable size_t file_lines_ = 0;
  mutable bool torn_ = false;  // the file does not end with a line feed
};

}  // namespace pellomira::journal
