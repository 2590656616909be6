// The pieces of an end-to-end run: the real job server, the real client in console mode with its
// configuration in a private home, and polling helpers with generous deadlines.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/jobserver_process.h"
#include "support/random_content.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pellomira::testing {

// `pellomira --headless --server URL --dir DIR` with HOME and XDG_CONFIG_HOME in a test directory.
// Killed (SIGKILL) and reaped when it goes away unless it was waited for.
class ClientProcess {
 public:
  static std::unique_ptr<ClientProcess> Start(const std::string& home, const std::string& server,
                                              const std::string& download_dir,
                                              const std::vector<std::string>& extra_args = {});

  pid_t pid() const { return process_->Pid(); }
  void Signal(int sig) const;
  // The exit code, or minus the signal that ended it.
  int Wait();
  // Whether it has not exited yet (it may still be reaped later).
  bool Running() const;
  // Standard error so far.
  std::string Log() const;
  // Occurrences of `text` in the log.
  int LogCount(const std::string& text) const;

 private:
  struct Sink {
    std::mutex mu;
    std::string text;
  };
  std::unique_ptr<Process> process_;
  std::shared_ptr<Sink> log_ = std::make_shared<Sink>();
  bool waited_ = false;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the job server with --auto-approve, --retry-after-seconds 1 and --files files_dir().
  void StartJobServer(const std::vector<std::string>& extra_args = {});
  // The runtime configuration: heartbeat every second, lease extension 30 s, poll every second,
  // overridden by `values`.
  void SetRuntimeConfig(const Json& values = Json::object());
  AdminAnswer Admin(const std::string& method, const std::string& path,
                    const Json& body = nullptr) const;
  // Queues a job; returns its id.
  std::string Enqueue(const Json& description);
  Json Job(const std::string& job_id) const;
  // The result of the job's newest completion report.
  Json LastResult(const std::string& job_id) const;
  // Waits for the job to reach `state`; fails the test on timeout.
  ::testing::AssertionResult WaitForJobState(const std::string& job_id, const std::string& state);

  // Starts a client that runs until stopped; the previous one must have ended.
  ClientProcess& StartClient(const std::vector<std::string>& extra_args = {});
  ClientProcess& client() { return *client_; }

  // Writes a served file and returns its content.
  std::string Serve(const std::string& name, size_t size, unsigned seed);
  std::string JobServerFileURL(const std::string& name) const;

  std::string files_dir() const { return root_.Join("files"); }
  std::string download_dir() const { return root_.Join("downloads"); }
  std::string home() const { return root_.Join("home"); }
  std::string config_dir() const { return root_.Join("home/.config/pellomira"); }
  // The client's configuration file as JSON (null when missing).
  Json ConfigFile() const;
  void WriteConfigFile(const Json& cfg) const;
  // Path of the journal receipt of `job_id` for the paired client.
  std::string ReceiptPath(const std::string& job_id) const;

  TempDir root_;
  std::unique_ptr<JobServerProcess> server_;
  std::unique_ptr<ClientProcess> client_;
  std::vector<std::string> old_logs_;
};

}  // namespace pellomira::testing
