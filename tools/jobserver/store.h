// All state of the job server behind one lock, with an injectable clock and an optional state
// file that is rewritten atomically after every change.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "jobserver/job_board.h"
#include "jobserver/registry.h"

namespace pellomira::jobserver {

struct StoreOptions {
  std::string state_file;  // empty: memory only
  RegistryOptions registry;
  BoardOptions board;
};

struct State {
  explicit State(const StoreOptions& options) : registry(options.registry), board(options.board) {}

  Registry registry;
  JobBoard board;
  std::optional<Json> runtime_config;  // the RuntimeConfigResponse; absent: 404
  std::optional<Json> release;         // the admin's release answer; absent: 404
  std::deque<Json> release_requests;   // recent update checks (not persisted)

  Json ToJSON() const;
  Error FromJSON(const Json& j);
};

class Store {
 public:
  // Times come from `clock`; null means SystemClock(). The clock must outlive the store.
  explicit Store(StoreOptions options, Clock* clock = nullptr);

  // Reads the state file when one is set and exists. Errors: the read or parse failure,
  // wrapped as "state file PATH: ...".
  Error Load();

  // Runs fn(State&, SysTime now) under the lock after ending expired leases and pairings, then
  // writes the state file (a failed write is logged). Returns what fn returns. Thread-safe.
  template <typename Fn>
  auto Update(Fn&& fn) {
    std::lock_guard lock(mu_);
    SysTime now = clock_->Now();
    ExpireLocked(now);
    auto result = fn(state_, now);
    SaveLocked();
    return result;
  }

 private:
  void ExpireLocked(SysTime now);
  void SaveLocked();

  StoreOptions options_;
  Clock* clock_;
  std::mutex mu_;
  State state_;
};

}  // namespace pellomira::jobserver
