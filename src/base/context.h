// Cancellation contexts: a shared handle that ends by cancel, deadline or its parent's end.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace pellomira {

inline const Error kErrCanceled = Error::Sentinel("context canceled");
inline const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

using SteadyClock = std::chrono::steady_clock;

class Context;
using CancelFunc = std::function<void()>;

// Unregisters an OnDone callback when destroyed (unless it already ran). Movable.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Release();

 private:
  friend class Context;
  struct State;
  DoneRegistration(std::weak_ptr<void> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<void> ctx_;
  uint64_t id_ = 0;
};

// Thread-safe; copies share one state.
class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Empty while running; kErrCanceled or kErrDeadlineExceeded once done.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<SteadyClock::time_point> Deadline() const;
  // The value stored under `key` by WithValue on this context or an ancestor; empty if none.
  std::any Value(const std::string& key) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). The
  // callback runs outside every lock of the context. Destroying the registration unregisters it;
  // a callback already started by a concurrent end may still be running.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or `d` passes; returns true when the context ended.
  bool WaitFor(SteadyClock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  struct Impl;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     SteadyClock::time_point at);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration d);
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for `d` unless the context ends first; returns ctx.Err() in that case, else success.
Error SleepFor(const Context& ctx, SteadyClock::duration d);

}  // namespace pellomira
