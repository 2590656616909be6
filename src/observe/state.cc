/*
 * Keeps the worker's latest status under one reader-writer lock and renders it as JSON. Setters
 * and observer events take the lock exclusively and overwrite fields; Snapshot copies them under
 * the shared lock, and ToJSON then works on that copy without it. Many paths meet in the active
 * download: stage and progress events create or update it, recorded errors take their file name
 * from it, and finishing the download, clearing the job or stopping drops it.
 */
#include "observe/state.h"

#include <cmath>
#include <mutex>

#include "base/strings.h"

namespace pellomira::observe {
namespace {

// An unset time becomes an empty string, so its JSON key is still present.
std::string SnapshotTime(const std::optional<SysTime>& t) {
  return t ? FormatRFC3339Local(*t) : std::string();
}

}  // namespace

Json DownloadSnapshot::ToJSON() const {
  Json j;
  j["target"] = Target;
  j["downloaded"] = Downloaded;
  j["total"] = Total;
  j["speed_bps"] = SpeedBps;
  j["eta_seconds"] = ETASeconds;
  // Readers must treat the stage and queue position as optional keys.
  if (!Stage.empty()) j["stage"] = Stage;
  if (QueuePosition > 0) j["queue_position"] = QueuePosition;
  return j;
}

Json Snapshot::ToJSON() const {
  Json j;
  j["running"] = Running;
  j["connected"] = Connected;
  j["server_url"] = ServerURL;
  j["client_name"] = ClientName;
  j["client_id"] = ClientID;
  j["last_poll"] = LastPoll;
  j["current_job"] = CurrentJob;
  j["last_download"] = LastDownload;
  j["last_download_status"] = LastDownloadStatus;
  j["last_error"] = LastError;
  j["paired"] = Paired;
  j["pairing_active"] = PairingActive;
  j["pairing_status"] = PairingStatus;
  j["pairing_code"] = PairingCode;
  j["pairing_url"] = PairingURL;
  j["pairing_expiry"] = PairingExpiry;
  // No log lines give null, whereas an empty throughput list below stays an empty array.
  j["logs"] = Logs.empty() ? Json(nullptr) : Json(Logs);
  if (ActiveDownload) j["active_download"] = ActiveDownload->ToJSON();
  j["last_error_at"] = LastErrorAt;
  j["last_error_file"] = LastErrorFile;
  Json points = Json::array();
  for (const ThroughputSample& p : Throughput) points.push_back(Json::array({p.AgeSeconds, p.Bps}));
  j["throughput"] = std::move(points);
  return j;
}

// A max_logs of 0 or less means 100 lines. paired_ reads the member client_id_, not the moved-from
// parameter of nearly the same name; this relies on client_id_ being declared before paired_ in
// the class.
State::State(std::string server_url, std::string client_id, std::string_view client_name,
             int max_logs)
    : server_url_(std::move(server_url)),
      client_name_(Trim(client_name)),
      client_id_(std::move(client_id)),
      max_logs_(max_logs > 0 ? static_cast<size_t>(max_logs) : 100),
      paired_(!TrimView(client_id_).empty()) {}

void State::SetClientName(std::string_view name) {
  std::string n = Trim(name);
  std::unique_lock lock(mu_);
  if (!n.empty()) client_name_ = n;
}

// A blank argument keeps the stored value. A non-blank id also marks the client as paired, but a
// blank one does not unpair it.
void State::SetIdentity(std::string_view server_url, std::string_view client_id) {
  std::unique_lock lock(mu_);
  if (!TrimView(server_url).empty()) server_url_ = std::string(server_url);
  if (!TrimView(client_id).empty()) {
    client_id_ = std::string(client_id);
    paired_ = true;
  }
}

void State::SetRunning(bool v) {
  std::unique_lock lock(mu_);
  running_ = v;
  // The last download and last error stay visible after a stop.
  if (!v) {
    current_job_.clear();
    active_download_.reset();
  }
}

void State::SetConnected(bool v) {
  std::unique_lock lock(mu_);
  connected_ = v;
}

void State::SetPaired(bool v) {
  std::unique_lock lock(mu_);
  paired_ = v;
  if (!v) {
    client_id_.clear();
    connected_ = false;
    active_download_.reset();
  }
}

void State::StartPairing(std::string_view code, std::string_view url, SysTime expiry) {
  std::unique_lock lock(mu_);
  // Everything tied to the former identity goes at once, so no snapshot can show a new pairing
  // code beside the old client id.
  paired_ = running_ = connected_ = false;
  client_id_.clear();
  current_job_.clear();
  active_download_.reset();
  pairing_active_ = true;
  pairing_status_ = "pairing_waiting";
  pairing_code_ = Trim(code);
  pairing_url_ = Trim(url);
  pairing_expiry_ = expiry;
}

void State::PairingPending(std::string_view status) {
  std::unique_lock lock(mu_);
  pairing_active_ = true;
  pairing_status_ = TrimView(status).empty() ? "pairing_waiting" : std::string(status);
}

void State::PairingApproved(std::string_view client_id) {
  std::unique_lock lock(mu_);
  paired_ = true;
  client_id_ = Trim(client_id);
  pairing_active_ = false;
  pairing_status_ = "pairing_approved";
  pairing_code_.clear();
  pairing_expiry_.reset();
}

void State::PairingFailed(const pellomira::Error& err) {
  std::unique_lock lock(mu_);
  // The code, URL and expiry of the attempt stay; only a set error replaces the last one.
  paired_ = pairing_active_ = false;
  pairing_status_ = "pairing_failed";
  if (err) RecordErrorLocked(err);
}

void State::Poll(bool ok, SysTime at, const pellomira::Error& err) {
  std::unique_lock lock(mu_);
  // The time moves on for failed polls too; connected_ tells how the poll went. A good poll does
  // not clear an earlier error, which only DownloadFinished does.
  last_poll_ = at;
  connected_ = ok;
  if (err) RecordErrorLocked(err);
}

void State::JobLeased(const std::string& job_id, const std::string& job_type) {
  std::unique_lock lock(mu_);
  current_job_ = Trim(job_id + " (" + job_type + ")");
}

void State::JobCleared() {
  std::unique_lock lock(mu_);
  current_job_.clear();
  active_download_.reset();
}

void State::DownloadStarted(const std::string& target) {
  std::string t = Trim(target);
  if (t.empty()) return;
  std::unique_lock lock(mu_);
  last_download_ = t;
  last_download_status_ = "download_running";
  // A fresh record, so byte counts, stage and queue position of an earlier run do not carry over.
  active_download_ = DownloadSnapshot{t};
}

void State::DownloadStage(const std::string& target, std::string_view stage, int queue_position) {
  std::string t = Trim(target);
  if (t.empty()) return;
  std::unique_lock lock(mu_);
  // A stage may arrive without DownloadStarted or for another target; starting a new record keeps
  // the figures of two downloads from mixing.
  if (!active_download_ || active_download_->Target != t) active_download_ = DownloadSnapshot{t};
  active_download_->Stage = std::string(stage);
  active_download_->QueuePosition = queue_position;
}

void State::DownloadProgress(const std::string& target, int64_t downloaded, int64_t total,
                             double speed_bps, Duration remaining) {
  std::string t = Trim(target);
  if (t.empty()) return;
  std::unique_lock lock(mu_);
  if (!active_download_ || active_download_->Target != t) active_download_ = DownloadSnapshot{t};
  active_download_->Downloaded = downloaded;
  active_download_->Total = total;
  active_download_->SpeedBps = speed_bps;
  RecordThroughputLocked(speed_bps);
  // Rounds to the nearest second: 1.5 s gives 2 and 0.4 s gives 0, so 0 stands for no estimate or
  // for less than half a second.
  active_download_->ETASeconds =
      remaining.count() > 0
          ? static_cast<int64_t>(std::llround(std::chrono::duration<double>(remaining).count()))
          : 0;
}

void State::DownloadFinished(const std::string& target, const std::string& status) {
  std::string t = Trim(target);
  std::string s = Trim(status);
  std::unique_lock lock(mu_);
  if (!t.empty()) last_download_ = t;
  // An empty status counts as success, and the check below relies on this resolved value.
  last_download_status_ = s.empty() ? "download_completed" : s;
  // An error reported after this is stored without a file name, until another download becomes
  // active.
  active_download_.reset();
  // A success settles the error of the same download, and one that named no download.
  if (last_download_status_ == "download_completed" &&
      (last_error_file_.empty() || last_error_file_ == t)) {
    last_error_.clear();
    last_error_at_.reset();
    last_error_file_.clear();
  }
}

void State::Error(const pellomira::Error& err) {
  if (!err) return;
  std::unique_lock lock(mu_);
  RecordErrorLocked(err);
}

// The caller holds mu_ exclusively; taking it again here would deadlock. Outside a download the
// file name is empty, which lets the next successful download clear the error.
void State::RecordErrorLocked(const pellomira::Error& err) {
  last_error_ = err.message();
  last_error_at_ = clock_->Now();
  last_error_file_ = active_download_ ? active_download_->Target : std::string();
}

void State::RecordThroughputLocked(double speed_bps) {
  Clock::time_point now = clock_->Monotonic();
  // Negative and NaN speeds both become 0.
  double bps = speed_bps > 0 ? speed_bps : 0;
  // The point keeps its first time when its value is replaced. Updates at 0, 1 and 2 s therefore
  // leave points at 0 and 2 s, the first holding the value from 1 s; if the time moved along,
  // frequent updates would never start a second point.
  if (!throughput_.empty() && now - throughput_.back().at < kThroughputStep) {
    throughput_.back().bps = bps;  // the newest value of the step
    return;
  }
  throughput_.push_back({now, bps});
  if (throughput_.size() > kThroughputSamples) throughput_.erase(throughput_.begin());
}

void State::AppendLog(std::string_view line) {
  std::string l = Trim(line);
  if (l.empty()) return;
  std::unique_lock lock(mu_);
  logs_.push_back(std::move(l));
  // With a limit of 100, the 101st line pushes out the first.
  if (logs_.size() > max_logs_) {
    logs_ = std::vector<std::string>(logs_.end() - static_cast<long>(max_logs_), logs_.end());
  }
}

observe::Snapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  observe::Snapshot s;
  s.Running = running_;
  s.Connected = connected_;
  s.ServerURL = server_url_;
  s.ClientName = client_name_;
  s.ClientID = client_id_;
  s.LastPoll = SnapshotTime(last_poll_);
  s.CurrentJob = current_job_;
  s.LastDownload = last_download_;
  s.LastDownloadStatus = last_download_status_;
  s.LastError = last_error_;
  s.Paired = paired_;
  s.PairingActive = pairing_active_;
  s.PairingStatus = pairing_status_;
  s.PairingCode = pairing_code_;
  s.PairingURL = pairing_url_;
  s.PairingExpiry = SnapshotTime(pairing_expiry_);
  s.Logs = logs_;
  s.ActiveDownload = active_download_;
  s.LastErrorAt = SnapshotTime(last_error_at_);
  s.LastErrorFile = last_error_file_;
  Clock::time_point now = clock_->Monotonic();
  // 90 steps of 2 s reach back 180 s. Older points, left over after a pause in transfers, are
  // skipped rather than erased, because this method holds only the shared lock.
  auto oldest = now - kThroughputStep * static_cast<int>(kThroughputSamples);
  for (const Point& p : throughput_) {
    if (p.at < oldest) continue;
    // Ages are cut to whole seconds: 3.9 s becomes 3.
    s.Throughput.push_back(
        {std::chrono::duration_cast<std::chrono::seconds>(now - p.at).count(), p.bps});
  }
  return s;
}

bool IsNoisyLogLine(std::string_view line) {
  static const char* const kNoisy[] = {
      "irc job:",
      "joining channel:",
      "attempting nickserv",
      "initial nickserv identify succeeded",
      "nickserv identify acknowledged",
      "nickserv marked nick as",
      "nickserv register acknowledged",
      "nickserv register succeeded",
      "retrying nickserv",
      "retrying xdcc request after successful identification",
      "complete retry",
      "runtime config refresh failed",
      "persist selected irc nick failed",
      "persist irc network config failed",
      "persist irc registration credentials failed",
  };
  // The line is lowered before the search, so each entry in kNoisy must be lower case or it would
  // never match. A match anywhere in the line is enough.
  std::string lower = ToLower(Trim(line));
  if (lower.empty()) return false;
  for (const char* text : kNoisy) {
    if (Contains(lower, text)) return true;
  }
  return false;
}

size_t LogWriter::Write(std::string_view p) {
  if (!state_) return p.size();
  // Each call stands alone: a line spread over two calls becomes two entries. The lock is taken
  // per piece, so lines of other writers may fall in between, and blank pieces are dropped by
  // AppendLog.
  for (const std::string& piece : Split(p, "\n")) {
    if (debug_ || !IsNoisyLogLine(piece)) state_->AppendLog(piece);
  }
  return p.size();
}

}  // namespace pellomira::observe
