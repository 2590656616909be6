/*
 * Decides which history rows a client sees and stores that choice in one JSON file per client.
 * Reading goes from path to bounded read to decodeVisibility, which accepts or rejects the file as
 * a whole. Writing replaces the whole file, so a change is made by reading, editing the struct and
 * writing it back under one hold of the caller's lock.
 */
#include "journal/history_visibility.h"

#include "base/files.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "base/state_file.h"

namespace pellomira::journal {
namespace {

constexpr const char* kVisibilityPrefix = ".history-view-";

Result<HistoryVisibility> decodeVisibility(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return kErrHistoryVisibilityInvalid;
  const Json& j = *parsed;
  HistoryVisibility v;
  // The struct starts at version 1, so it is zeroed here; otherwise a file without a version could
  // pass the check below.
  v.Version = 0;
  JsonFields f(j, "historyVisibility");
  f.Int("version", v.Version);
  f.Time("cleared_before", v.ClearedBefore);
  if (f.err() || v.Version != 1) return kErrHistoryVisibilityInvalid;
  auto it = j.find("hidden");
  if (it == j.end() || it->is_null()) return v;
  if (!it->is_object()) return kErrHistoryVisibilityInvalid;
  for (const auto& [job_id, at] : it->items()) {
    if (at.is_null()) {
      // A null time keeps the id but hides only receipts updated at or before kZeroTime.
      v.Hidden[job_id] = kZeroTime;
      continue;
    }
    if (!at.is_string()) return kErrHistoryVisibilityInvalid;
    auto t = ParseStateTime(at.get<std::string>());
    if (!t) return kErrHistoryVisibilityInvalid;
    v.Hidden[job_id] = *t;
  }
  return v;
}

}  // namespace

// A row hidden at 10:00 stays hidden while its receipt was last updated at 10:00 or earlier, and
// returns once the receipt is updated at 10:05.
bool HistoryVisibility::Shows(const DownloadReceipt& r) const {
  if (ClearedBefore != kZeroTime && r.UpdatedAt <= ClearedBefore) return false;
  auto it = Hidden.find(r.JobID);
  if (it != Hidden.end() && r.UpdatedAt <= it->second) return false;
  return true;
}

Json HistoryVisibility::ToJSON() const {
  Json j = Json::object();
  j["version"] = Version;
  j["cleared_before"] = FormatStateTime(ClearedBefore);
  if (!Hidden.empty()) {
    Json hidden = Json::object();
    for (const auto& [job_id, at] : Hidden) hidden[job_id] = FormatStateTime(at);
    j["hidden"] = std::move(hidden);
  }
  return j;
}

Result<std::string> HistoryVisibilityPath(const std::string& dir, const std::string& client_id) {
  if (dir.empty() || client_id.empty()) return kErrHistoryVisibilityMissingIdentity;
  // Hashing gives a name of fixed length without path separators, whatever characters the client
  // id holds.
  return JoinPath(dir, kVisibilityPrefix + Sha256Hex(client_id) + ".json");
}

Result<HistoryVisibility> ReadHistoryVisibility(const std::string& dir,
                                                const std::string& client_id) {
  Result<std::string> path = HistoryVisibilityPath(dir, client_id);
  if (!path.ok()) return path.error();
  bool too_large = false;
  Result<std::string> data = ReadBoundedFile(*path, kMaxVisibilityFileSize, too_large);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return HistoryVisibility{};
    return data.error();
  }
  if (too_large) return kErrHistoryVisibilityInvalid;
  return decodeVisibility(*data);
}

Error WriteHistoryVisibility(const std::string& dir, const std::string& client_id,
                             const HistoryVisibility& v) {
  Result<std::string> path = HistoryVisibilityPath(dir, client_id);
  if (!path.ok()) return path.error();
  return WriteStateFile(dir, BaseName(*path), kVisibilityPrefix, WriteJson(v.ToJSON()));
}

}  // namespace pellomira::journal
