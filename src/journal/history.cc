#include "journal/history.h"

#include <sys/stat.h>

#include <algorithm>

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

Result<std::vector<DownloadHistoryItem>> DownloadJournal::History(const Context& ctx,
                                                                  const std::string& client_id,
                                                                  int limit) const {
  if (client_id.empty()) return kErrClientIDMissing;
  if (limit <= 0 || limit > kMaxHistoryRows) limit = kMaxHistoryRows;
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
    Result<DownloadReceipt> r = ReadHistoryReceipt(path);
    if (!r.ok() || r->ClientID != client_id || !vis->Shows(*r)) continue;
    Result<std::string> expected = ReceiptFileName(r->ClientID, r->JobID);
    if (!expected.ok() || *expected != e.Name) continue;
    rows.push_back(DownloadHistoryItem::FromReceipt(*r));
  }
  std::sort(rows.begin(), rows.end(),
            [](const DownloadHistoryItem& a, const DownloadHistoryItem& b) {
              if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
              return a.JobID < b.JobID;
            });
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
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
