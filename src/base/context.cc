/*
 * Implements contexts as nodes linked to their parents. Background and value nodes cannot end by
 * themselves, so waiting, error checks and callbacks go to the nearest cancelable node, found by
 * Owner. Ending a node goes through Impl::Cancel, called by a cancel function, by the parent's
 * callback or for a deadline; it wakes waiters and runs callbacks, and these in turn end the child
 * contexts. One background thread serves the deadlines.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pellomira {

// The parent, deadline, key and value are set while a context is being built and later read
// without a lock; err, next_id and callbacks are guarded by mu.
struct Context::Impl : std::enable_shared_from_this<Context::Impl> {
  std::shared_ptr<Impl> parent;
  std::optional<SteadyClock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  bool cancelable = false;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  DoneRegistration parent_reg;

  // The nearest ancestor (or self) that can end; null for a background chain.
  Impl* Owner() {
    for (Impl* c = this; c; c = c->parent.get()) {
      if (c->cancelable) return c;
    }
    return nullptr;
  }

  // The first call wins and later ones return early, so the error does not change once set.
  // Callbacks are moved out under the lock but run after it is released, so they may call Err or
  // OnDone on this context without deadlock.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    // Removes this node's entry from its parent, so a long-lived parent does not collect callbacks
    // of children that have ended.
    parent_reg.Release();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread fires every deadline, so a timed context costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }
  void Add(SteadyClock::time_point at, std::weak_ptr<Context::Impl> ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(ctx));
    }
    // Wakes the loop because the new deadline may be earlier than the one it is waiting for.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  // Waits for the earliest deadline and starts over after each wake-up, as the front of the queue
  // may have changed meanwhile.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.begin()->first;
      if (SteadyClock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      // The queue holds weak pointers, so it keeps no context alive. A context canceled early
      // stays queued until its time, when Cancel finds the error set and does nothing.
      auto ctx = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      // Cancel runs callbacks that may create timed contexts and so call Add, which would deadlock
      // on mu_ if it were still held.
      lock.unlock();
      if (ctx) ctx->Cancel(kErrDeadlineExceeded);
      // This may be the last reference, so the context is destroyed before the lock is taken
      // again.
      ctx.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<Context::Impl>> queue_;
};

}  // namespace

struct DoneRegistration::State {};

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Release(); }

void DoneRegistration::Release() {
  auto impl = std::static_pointer_cast<Context::Impl>(ctx_.lock());
  ctx_.reset();
  if (!impl || id_ == 0) return;
  std::lock_guard lock(impl->mu);
  // Erasing does nothing if Cancel has already taken the callbacks out of the map.
  impl->callbacks.erase(id_);
  id_ = 0;
}

Context Context::Background() { return Context(std::make_shared<Impl>()); }

Error Context::Err() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) return {};
  std::lock_guard lock(owner->mu);
  return owner->err;
}

// The nearest stored deadline is also the earliest, because WithDeadline stores none that is later
// than the parent's.
std::optional<SteadyClock::time_point> Context::Deadline() const {
  for (Impl* c = impl_.get(); c; c = c->parent.get()) {
    if (c->deadline) return c->deadline;
  }
  return std::nullopt;
}

std::any Context::Value(const std::string& key) const {
  for (Impl* c = impl_.get(); c; c = c->parent.get()) {
    if (c->has_value && c->key == key) return c->value;
  }
  return {};
}

// Checking the error and registering happen under the lock that Cancel uses, so a callback cannot
// slip between the two and be lost. On a chain that can never end, `fn` is dropped and the
// registration is empty.
DoneRegistration Context::OnDone(std::function<void()> fn) const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) return {};
  {
    std::lock_guard lock(owner->mu);
    if (!owner->err) {
      uint64_t id = owner->next_id++;
      owner->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(owner->shared_from_this(), id);
    }
  }
  fn();
  return {};
}

bool Context::WaitFor(SteadyClock::duration d) const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(owner->mu);
  // The predicate covers spurious wake-ups and a context that ended before the wait began.
  return owner->cv.wait_for(lock, d, [&] { return !owner->err.ok(); });
}

void Context::Wait() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(owner->mu);
  owner->cv.wait(lock, [&] { return !owner->err.ok(); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl_;
  impl->cancelable = true;
  // Weak, so that neither the parent's callback nor the cancel function keeps the child alive.
  std::weak_ptr<Context::Impl> weak = impl;
  Context::Impl* owner = parent.impl_ ? parent.impl_->Owner() : nullptr;
  // The callback runs inside the owner's Cancel, so the owner is alive and its error is final.
  impl->parent_reg = parent.OnDone([weak, owner] {
    Error why;
    {
      std::lock_guard lock(owner->mu);
      why = owner->err;
    }
    if (auto self = weak.lock()) self->Cancel(why);
  });
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(kErrCanceled);
  };
  return {Context(impl), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  auto parent_deadline = parent.Deadline();
  // With a parent ending in 5 s and a request for 10 s, the parent's end arrives first, so no
  // timer is queued.
  if (parent_deadline && *parent_deadline <= at) return {ctx, cancel};
  ctx.impl_->deadline = at;
  // A deadline already passed ends the context on this thread, so the caller gets it back with its
  // error set.
  if (SteadyClock::now() >= at) {
    ctx.impl_->Cancel(kErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(at, ctx.impl_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration d) {
  return WithDeadline(parent, SteadyClock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl_;
  impl->key = std::move(key);
  impl->value = std::move(value);
  impl->has_value = true;
  return Context(impl);
}

Error SleepFor(const Context& ctx, SteadyClock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace pellomira
