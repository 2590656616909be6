// The worker's event interface and its do-nothing implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::observe {

// Every operation may be called from any task.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void DownloadFinished(const std::string& target, const std::string& status) = 0;
  virtual void DownloadProgress(const std::string& target, int64_t downloaded, int64_t total,
                                double speed_bps, Duration remaining) = 0;
  virtual void DownloadStarted(const std::string& target) = 0;
  // Before the bytes flow (XDCC): the stage key ("connecting", "waiting_for_offer", "queued";
  // empty once bytes can flow) and the queue position (0: not known).
  virtual void DownloadStage(const std::string& target, std::string_view stage,
                             int queue_position) = 0;
  virtual void Error(const pellomira::Error& err) = 0;
  virtual void JobCleared() = 0;
  virtual void JobLeased(const std::string& job_id, const std::string& job_type) = 0;
  virtual void Poll(bool ok, SysTime at, const pellomira::Error& err) = 0;
};

class NopObserver : public Observer {
 public:
  void DownloadFinished(const std::string&, const std::string&) override {}
  void DownloadProgress(const std::string&, int64_t, int64_t, double, Duration) override {}
  void DownloadStarted(const std::string&) override {}
  void DownloadStage(const std::string&, std::string_view, int) override {}
  void Error(const pellomira::Error&) override {}
  void JobCleared() override {}
  void JobLeased(const std::string&, const std::string&) override {}
  void Poll(bool, SysTime, const pellomira::Error&) override {}
};

}  // namespace pellomira::observe
