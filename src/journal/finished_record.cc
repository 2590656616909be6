/*
 * Keeps finished downloads both in a deque, oldest first, and in a JSON-lines file, under one
 * mutex. Add, Page and Prune take the lock and call LoadLocked first, so the file is read by
 * whichever of them runs first. Add normally appends one synced line, while Prune, and Add once
 * old lines pile up, replace the file with just the entries in memory. file_lines_ and torn_
 * describe the file rather than the deque: they decide when it is rewritten and how the next
 * append starts.
 */
#include "journal/finished_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "base/state_time.h"
#include "base/strings.h"

namespace pellomira::journal {

Json FinishedDownload::ToJSON() const {
  Json j = Json::object();
  j["job_id"] = JobID;
  j["filename"] = FileName;
  j["path"] = Path;
  j["bytes"] = Bytes;
  j["finished_at"] = FormatStateTime(FinishedAt);
  j["duration_ms"] = DurationMs;
  j["average_bps"] = AverageBps;
  j["source"] = Source;
  return j;
}

Result<FinishedDownload> FinishedDownload::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("finished_record_invalid");
  FinishedDownload d;
  d.JobID = JsonString(j, "job_id");
  d.FileName = JsonString(j, "filename");
  d.Path = JsonString(j, "path");
  d.Bytes = JsonInt(j, "bytes");
  auto at = ParseStateTime(JsonString(j, "finished_at"));
  d.DurationMs = JsonInt(j, "duration_ms");
  auto avg = j.find("average_bps");
  if (avg != j.end() && avg->is_number()) d.AverageBps = avg->get<double>();
  d.Source = JsonString(j, "source");
  if (!at || d.FileName.empty()) return Error::New("finished_record_invalid");
  d.FinishedAt = *at;
  return d;
}

std::shared_ptr<FinishedRecord> FinishedRecord::ForDir(const std::string& journal_dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<FinishedRecord>> records;
  std::lock_guard lock(mu);
  // The key is the directory string as given, so callers share one record, and its mutex, only
  // when they spell it alike.
  auto& r = records[journal_dir];
  if (!r) r = std::make_shared<FinishedRecord>(journal_dir);
  return r;
}

FinishedRecord::FinishedRecord(std::string journal_dir)
    : dir_(std::move(journal_dir)), path_(JoinPath(dir_, kFinishedRecordFile)) {}

void FinishedRecord::LoadLocked() const {
  if (loaded_) return;
  // Set before the read, so a file that cannot be read is not tried again by this object.
  loaded_ = true;
  auto data = ReadFile(path_);
  if (!data.ok()) return;  // missing or unreadable: an empty record
  torn_ = !data->empty() && data->back() != '\n';
  for (const std::string& line : Split(*data, "\n")) {
    if (TrimView(line).empty()) continue;
    // Lines that fail to decode count too, which is how Prune notices them: 10 lines with 9 good
    // entries make it rewrite the file.
    ++file_lines_;
    auto parsed = ParseJson(line);
    if (!parsed.ok()) continue;  // a torn line from a crash during an append
    auto item = FinishedDownload::FromJSON(*parsed);
    if (item.ok()) items_.push_back(std::move(*item));
  }
  while (items_.size() > kFinishedKeepCount) items_.pop_front();
}

// Removes from the front only, which relies on the oldest-first order; an entry exactly
// kFinishedKeepAge old stays.
bool FinishedRecord::DropOldLocked(SysTime now) {
  size_t before = items_.size();
  while (items_.size() > kFinishedKeepCount) items_.pop_front();
  while (!items_.empty() && items_.front().FinishedAt < now - kFinishedKeepAge) items_.pop_front();
  return items_.size() != before;
}

Error FinishedRecord::RewriteLocked() {
  std::string data;
  for (const FinishedDownload& item : items_) data += WriteJson(item.ToJSON()) + "\n";
  AtomicWriteOptions opts;
  opts.create_parents = true;
  opts.sync_dir = true;
  opts.sync_dir_best_effort = true;
  if (Error err = WriteFileAtomic(path_, data, opts)) return err;
  file_lines_ = items_.size();
  torn_ = false;
  return {};
}

Error FinishedRecord::Add(const FinishedDownload& item, SysTime now) {
  std::lock_guard lock(mu_);
  LoadLocked();
  // With 500 entries kept and 1000 lines in the file, the next Add drops one entry, sees 1001 >
  // 1000 and rewrites the file with 500 lines.
  items_.push_back(item);
  // Rewritten (not appended) once the file holds twice the bound, so it never grows unbounded.
  if (DropOldLocked(now) && file_lines_ + 1 > 2 * kFinishedKeepCount) return RewriteLocked();
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open", path_);
  // After a torn line the entry starts on a line of its own.
  std::string line = torn_ ? "\n" : "";
  line += WriteJson(item.ToJSON());
  line += '\n';
  Error err = WriteAll(fd, line, path_);
  if (!err && ::fsync(fd) != 0) err = Errno("fsync", path_);
  ::close(fd);
  if (!err) {
    ++file_lines_;
    torn_ = false;
  }
  return err;
}

Result<size_t> FinishedRecord::Prune(SysTime now) {
  std::lock_guard lock(mu_);
  LoadLocked();
  size_t before = items_.size();
  bool dropped = DropOldLocked(now);
  if (dropped || file_lines_ > items_.size()) {
    if (Error err = RewriteLocked()) return err;
  }
  return before - items_.size();
}

FinishedPage FinishedRecord::Page(size_t offset, size_t limit) const {
  std::lock_guard lock(mu_);
  LoadLocked();
  FinishedPage page;
  page.Total = items_.size();
  // Counts back from the end: with 5 entries, offset 1 and limit 2 give indexes 3 and 2. An offset
  // past the end gives no items but still the total.
  for (size_t i = offset; i < items_.size() && page.Items.size() < limit; ++i) {
    page.Items.push_back(items_[items_.size() - 1 - i]);
  }
  return page;
}

}  // namespace pellomira::journal
