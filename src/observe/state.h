// The status state: everything the local web interface shows, fed by the worker and the log.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "observe/observer.h"

namespace pellomira::observe {

struct DownloadSnapshot {
  std::string Target;
  int64_t Downloaded = 0;
  int64_t Total = 0;
  double SpeedBps = 0;
  int64_t ETASeconds = 0;
  std::string Stage;      // see Observer::DownloadStage
  int QueuePosition = 0;  // 0: not known

  Json ToJSON() const;
};

// One point of the recent transfer speed: its age at snapshot time and the bytes per second.
struct ThroughputSample {
  int64_t AgeSeconds = 0;
  double Bps = 0;
};

struct Snapshot {
  bool Running = false;
  bool Connected = false;
  std::string ServerURL;
  std::string ClientName;
  std::string ClientID;
  std::string LastPoll;
  std::string CurrentJob;
  std::string LastDownload;
  std::string LastDownloadStatus;
  std::string LastError;
  bool Paired = false;
  bool PairingActive = false;
  std::string PairingStatus;
  std::string PairingCode;
  std::string PairingURL;
  std::string PairingExpiry;
  std::vector<std::string> Logs;
  std::optional<DownloadSnapshot> ActiveDownload;
  // Beside the fields above: when the last error was recorded and the download it belongs to.
  std::string LastErrorAt;
  std::string LastErrorFile;
  std::vector<ThroughputSample> Throughput;

  Json ToJSON() const;
};

// All operations are thread-safe; none calls out while holding the lock.
class State : public Observer {
 public:
  State(std::string server_url, std::string client_id, std::string_view client_name, int max_logs);

  // The clock for error times and throughput samples (the system clock by default); set before
  // the state is shared.
  void SetClock(Clock& clock) { clock_ = &clock; }

  // Throughput samples: one per `kThroughputStep`, the newest `kThroughputSamples` kept.
  static constexpr std::chrono::seconds kThroughputStep{2};
  static constexpr size_t kThroughputSamples = 90;

  void SetClientName(std::string_view name);
  void SetIdentity(std::string_view server_url, std::string_view client_id);
  void SetRunning(bool v);
  void SetConnected(bool v);
  void SetPaired(bool v);

  void StartPairing(std::string_view code, std::string_view url, SysTime expiry);
  void PairingPending(std::string_view status);
  void PairingApproved(std::string_view client_id);
  void PairingFailed(const pellomira::Error& err);

  void DownloadFinished(const std::string& target, const std::string& status) override;
  void DownloadProgress(const std::string& target, int64_t downloaded, int64_t total,
                        double speed_bps, Duration remaining) override;
  void DownloadStarted(const std::string& target) override;
  void DownloadStage(const std::string& target, std::string_view stage,
                     int queue_position) override;
  void Error(const pellomira::Error& err) override;
  void JobCleared() override;
  void JobLeased(const std::string& job_id, const std::string& job_type) override;
  void Poll(bool ok, SysTime at, const pellomira::Error& err) override;

  void AppendLog(std::string_view line);
  observe::Snapshot Snapshot() const;

 private:
  // Each runs under the write lock.
  void RecordErrorLocked(const pellomira::Error& err);
  void RecordThroughputLocked(double speed_bps);

  Clock* clock_ = &SystemClock();
  mutable std::shared_mutex mu_;
  std::string server_url_;
  std::string client_name_;
  std::string client_id_;
  bool running_ = false;
  bool connected_ = false;
  std::optional<SysTime> last_poll_;
  std::string current_job_;
  std::string last_download_;
  std::string last_download_status_;
  std::string last_error_;
  std::optional<SysTime> last_error_at_;
  std::string last_error_file_;
  struct Point {
    Clock::time_point at;
    double bps;
  };
  std::vector<Point> throughput_;  // oldest first
  std::vector<std::string> logs_;
  size_t max_logs_;
  bool paired_ = false;
  bool pairing_active_ = false;
  std::string pairing_status_;
  std::string pairing_code_;
  std::string pairing_url_;
  std::optional<SysTime> pairing_expiry_;
  std::optional<DownloadSnapshot> active_download_;
};

// Feeds log records into a state's ring; routine chatter is dropped unless `debug` is on.
class LogWriter {
 public:
  LogWriter(std::shared_ptr<State> state, bool debug) : state_(std::move(state)), debug_(debug) {}
  // Always accepts the whole input.
  size_t Write(std::string_view p);

 private:
  std::shared_ptr<State> state_;
  bool debug_;
};

// True when a log line is routine IRC or retry chatter.
bool IsNoisyLogLine(std::string_view line);

}  // namespace pellomira::observe
