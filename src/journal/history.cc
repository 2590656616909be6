#include "journal/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "journal/dir_list.h"
#include "journal/history_visibility.h"
#include "journal/journal.h"

namespace pellomira::journal {

Json DownloadHistoryItem::ToJSON() const {
  Json j = Json::object();
  j["job_id"] = JobID;
  j["filename"] = Filename;
  j["phase"] = Phase;
  if (Bytes != 0) j["bytes"] = Bytes;
  if (!LastResult.empty()) j["last_result"] = LastResult;
  if (!LastErrorCode.empty()) j["last_error_code"] = LastErrorCode;
  if (!ReportState.empty()) j["report_state"] = ReportState;
  j["attempt_count"] = AttemptCount;
  j["updated_at"] = FormatStateTime(UpdatedAt);
  return j;
}

DownloadHistoryItem DownloadHistoryItem::FromReceipt(const DownloadReceipt& r) {
  DownloadHistoryItem item;
  item.JobID = r.JobID;
  item.Filename = BaseName(r.TargetPath);
  item.Phase = r.Phase;
  item.Bytes = r.Bytes;
  item.AttemptCount = static_cast<int64_t>(r.Attempts.size());
  item.UpdatedAt = r.UpdatedAt;
  if (!r.Attempts.empty()) {
    const DownloadAttempt& last = r.Attempts.back();
    item.LastResult = last.Result;
    item.LastErrorCode = last.ErrorCode;
    item.ReportState = last.ReportState;
  }
  return item;
}

Result<DownloadReceipt> ReadHistoryReceipt(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return data.error();
  Result<DownloadReceipt> r = DownloadReceipt::Decode(*data);
  if (!r.ok()) return r.error();
  if (r->Version != kReceiptVersion || r->ClientID.empty() || r->JobID.empty() ||
      r->InstructionSHA256.empty() || r->TargetPath.empty()) {
    return kErrInvalidHistoryReceipt;
  }
  return r;
}

namespace {

int64_t mtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What the history needs of one receipt file, kept while the file is unchanged (same inode,
// size and modification time: receipts are only ever replaced by a rename).
struct CachedReceipt {
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool valid = false;  // accepted by the history reader under its own name
  std::string client_id;
  DownloadReceipt shows;  // job id and update time, for the visibility test
  DownloadHistoryItem item;
};

// The rows of one directory for one client and limit, valid while the directory is unchanged.
// Every receipt and visibility change renames a file into the directory, which moves its
// modification time; a time that was still fresh when the rows were read may have hidden a
// later change within the same clock tick, so such rows are not kept.
struct DirRows {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  std::string client_id;
  int limit = 0;
  std::vector<DownloadHistoryItem> rows;
};

struct HistoryCache {
  std::mutex mu;
  std::unordered_map<std::string, CachedReceipt> files;  // by path
  std::map<std::string, DirRows> dirs;                   // by directory
};

HistoryCache& historyCache() {
  static HistoryCache* cache = new HistoryCache();  // shared by every journal of the process
  return *cache;
}

constexpr int64_t kFreshDirNs = 1'000'000'000;

}  // namespace

Result<std::vector<DownloadHistoryItem>> DownloadJournal::History(const Context& ctx,
                                                                  const std::string& client_id,
                                                                  int limit) const {
  if (client_id.empty()) return kErrClientIDMissing;
  if (limit <= 0 || limit > kMaxHistoryRows) limit = kMaxHistoryRows;
  HistoryCache& cache = historyCache();
  struct stat dir_st {};
  const bool dir_known = ::stat(dir_.c_str(), &dir_st) == 0;
  const auto scan_start = std::chrono::system_clock::now();
  if (dir_known) {
    std::lock_guard lock(cache.mu);
    auto it = cache.dirs.find(dir_);
    if (it != cache.dirs.end() && it->second.ino == dir_st.st_ino &&
        it->second.mtime_ns == mtimeNs(dir_st) && it->second.client_id == client_id &&
        it->second.limit == limit) {
      if (Error err = ctx.Err()) return err;
      return it->second.rows;
    }
  }
  Result<HistoryVisibility> vis = ReadHistoryVisibility(dir_, client_id);
  if (!vis.ok()) return vis.error();
  std::vector<DownloadHistoryItem> rows;
  Result<std::vector<DirEntry>> entries = ListDir(dir_);
  if (!entries.ok()) {
    if (IsNotExist(entries.error())) return rows;
    return entries.error();
  }
  for (const DirEntry& e : *entries) {
    if (Error err = ctx.Err()) return err;
    if (e.Type == EntryType::kDirectory || e.Type == EntryType::kSymlink ||
        !EndsWith(e.Name, ".json")) {
      continue;
    }
    std::string path = JoinPath(dir_, e.Name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      Error err = Errno("lstat", path);
      // A receipt forgotten between the listing and now is simply gone from the history.
      if (IsNotExist(err)) continue;
      return err;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxReceiptFileSize) continue;
    CachedReceipt entry;
    {
      std::lock_guard lock(cache.mu);
      auto it = cache.files.find(path);
      if (it != cache.files.end() && it->second.ino == st.st_ino && it->second.size == st.st_size &&
          it->second.mtime_ns == mtimeNs(st)) {
        entry = it->second;
      } else {
        entry.ino = st.st_ino;
        entry.size = st.st_size;
        entry.mtime_ns = mtimeNs(st);
        Result<DownloadReceipt> r = ReadHistoryReceipt(path);
        if (r.ok()) {
          Result<std::string> expected = ReceiptFileName(r->ClientID, r->JobID);
          entry.valid = expected.ok() && *expected == e.Name;
          entry.client_id = r->ClientID;
          entry.shows.JobID = r->JobID;
          entry.shows.UpdatedAt = r->UpdatedAt;
          entry.item = DownloadHistoryItem::FromReceipt(*r);
        }
        cache.files[path] = entry;
      }
    }
    if (!entry.valid || entry.client_id != client_id || !vis->Shows(entry.shows)) continue;
    rows.push_back(std::move(entry.item));
  }
  std::sort(rows.begin(), rows.end(),
            [](const DownloadHistoryItem& a, const DownloadHistoryItem& b) {
              if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
              return a.JobID < b.JobID;
            });
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  std::lock_guard lock(cache.mu);
  // Entries of files that are gone leave the cache with their directory's next full read.
  for (auto it = cache.files.begin(); it != cache.files.end();) {
    bool here = StartsWith(it->first, dir_ + "/");
    bool listed = here && std::binary_search(
                              entries->begin(), entries->end(), BaseName(it->first),
                              [](const auto& a, const auto& b) {
                                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, DirEntry>) {
                                  return a.Name < b;
                                } else {
                                  return a < b.Name;
                                }
                              });
    it = here && !listed ? cache.files.erase(it) : std::next(it);
  }
  int64_t started_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(scan_start.time_since_epoch()).count();
  if (dir_known && mtimeNs(dir_st) < started_ns - kFreshDirNs) {
    cache.dirs[dir_] = DirRows{dir_st.st_ino, mtimeNs(dir_st), client_id, limit, rows};
  } else {
    cache.dirs.erase(dir_);
  }
  return rows;
}

Error DownloadJournal::HideHistory(const Context& ctx, const std::string& client_id,
                                   const std::string& job_id, bool all) {
  std::lock_guard<std::mutex> guard(Lock());
  if (Error err = ctx.Err()) return err;
  Result<HistoryVisibility> vis = ReadHistoryVisibility(dir_, client_id);
  if (!vis.ok()) return vis.error();
  SysTime at = Now();
  if (all) {
    vis->ClearedBefore = at;
    vis->Hidden.clear();
  } else {
    if (job_id.empty()) return kErrHistoryJobIDRequired;
    Result<std::optional<DownloadReceipt>> r = Load(client_id, job_id);
    if (!r.ok()) return r.error();
    if (!r->has_value()) return kErrHistoryJobNotFound;
    vis->Hidden[job_id] = at;
  }
  return WriteHistoryVisibility(dir_, client_id, *vis);
}

}  // namespace pellomira::journal
