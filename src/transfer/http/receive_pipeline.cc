/*
 * Moves received bytes through a ring of slots that three threads share. The caller alternates
 * Buffer() and Commit(), which writes a slot to the file before publishing it by raising head_.
 * HashLoop() digests slots in order, raises tail_ and hands checkpoint marks to FlushLoop(), which
 * syncs the file and records them. Slot contents need no lock: a slot belongs to the receive until
 * head_ passes it, then to the hasher until tail_ does. Shutdown runs the same way: the hasher
 * drains the ring, then the flusher ends.
 */
#include "transfer/http/receive_pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"

namespace pellomira::transfer {
namespace {

// Waking a thread costs more than hashing a read here, so the hasher is woken once a quarter of
// the ring waits for it, and the receive once a quarter is free again. A slow transfer is
// still hashed within this time, so checkpoints keep up with it.
constexpr auto kHashLatency = std::chrono::milliseconds(100);

}  // namespace

ReceivePipeline::ReceivePipeline(int fd, std::string path, Sha256& hash, int64_t offset,
                                 PipelineOptions options)
    : fd_(fd),
      path_(std::move(path)),
      hash_(hash),
      options_(std::move(options)),
      ring_(std::make_unique<char[]>(options_.slots * options_.slot_bytes)),
      lengths_(std::make_unique<size_t[]>(options_.slots)),
      wake_batch_(std::max<size_t>(1, options_.slots / 4)),
      written_(offset),
      durable_(offset),
      flush_asked_(offset),
      committed_(offset),
      hashed_(offset) {
  // Started in the body, when every member is initialised, because both threads use the members at
  // once.
  hasher_ = std::thread([this] { HashLoop(); });
  flusher_ = std::thread([this] { FlushLoop(); });
}

ReceivePipeline::~ReceivePipeline() { StopThreads(); }

std::span<char> ReceivePipeline::Buffer() {
  std::unique_lock lock(mu_);
  if (head_ - tail_ == options_.slots) {
    // With 256 slots, a receive that found the ring full resumes when 192 reads or fewer still
    // wait.
    drained_.wait(lock, [this] { return head_ - tail_ + wake_batch_ <= options_.slots; });
  }
  return {ring_.get() + (head_ % options_.slots) * options_.slot_bytes, options_.slot_bytes};
}

Error ReceivePipeline::Commit(size_t n) {
  // head_ is read without the lock because only the receiving thread changes it.
  char* slot = ring_.get() + (head_ % options_.slots) * options_.slot_bytes;
  if (Error err = WriteAll(fd_, std::string_view(slot, n), path_)) return err;
  committed_ += static_cast<int64_t>(n);
  bool wake_flusher = options_.flush_every > 0 && committed_ - flush_asked_ >= options_.flush_every;
  Error failure;
  bool wake_hasher;
  {
    std::lock_guard lock(mu_);
    lengths_[head_ % options_.slots] = n;
    ++head_;
    written_ = committed_;
    failure = failure_;
    wake_hasher = head_ - tail_ >= wake_batch_;
  }
  if (wake_hasher) filled_.notify_one();
  if (wake_flusher) {
    flush_asked_ = committed_;
    wanted_.notify_one();
  }
  return failure;
}

void ReceivePipeline::HashLoop() {
  int64_t last_mark = hashed_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (tail_ == head_) {
      // Looked at only when the ring is empty, so reads committed before the stop are still
      // hashed.
      if (stopping_) break;
      filled_.wait_for(lock, kHashLatency,
                       [this] { return head_ - tail_ >= wake_batch_ || stopping_; });
      continue;
    }
    size_t n = lengths_[tail_ % options_.slots];
    const char* data = ring_.get() + (tail_ % options_.slots) * options_.slot_bytes;
    lock.unlock();
    std::string_view bytes(data, n);
    hash_.Update(bytes);
    for (DigestSink* sink : options_.sinks) sink->Update(bytes);
    hashed_ += static_cast<int64_t>(n);
    std::optional<Mark> mark;
    if (options_.checkpoint_every > 0 && hashed_ - last_mark >= options_.checkpoint_every) {
      mark = Mark{hashed_, hash_.HexDigestSoFar()};
      last_mark = hashed_;
    }
    lock.lock();
    ++tail_;
    if (mark) {
      pending_ = std::move(mark);
      wanted_.notify_one();
    }
    // While the receive waits, head_ stands still and tail_ rises by one, so the equality cannot
    // be skipped.
    if (head_ - tail_ + wake_batch_ == options_.slots) drained_.notify_one();
  }
  hashed_all_ = true;
  wanted_.notify_one();
}

void ReceivePipeline::FlushLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wanted_.wait(lock, [this] {
      return pending_ || hashed_all_ ||
             (options_.flush_every > 0 && written_ - durable_ >= options_.flush_every);
    });
    // A mark left at shutdown is still flushed and recorded before the thread ends.
    if (!pending_ && hashed_all_) return;
    std::optional<Mark> mark = std::move(pending_);
    // A moved-from optional still holds a value; without the reset the wait above would return at
    // once, again and again.
    pending_.reset();
    // Every mark covers bytes written before this point, so this flush makes them durable.
    int64_t upto = written_;
    lock.unlock();
    Error err = Flush(false);
    bool flushed = !err;
    if (flushed && mark && options_.record) err = options_.record(mark->bytes, mark->sha256);
    lock.lock();
    // The flush counts even when `record` failed afterwards; flush_failed_ keeps the two failures
    // apart.
    if (flushed) durable_ = std::max(durable_, upto);
    if (err) {
      flush_failed_ = !flushed;
      failure_ = err;
      return;
    }
  }
}

Error ReceivePipeline::Flush(bool metadata) {
  int rc = metadata ? ::fsync(fd_) : ::fdatasync(fd_);
  if (rc == 0) return {};
  return Errno("sync", path_);
}

void ReceivePipeline::StopThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Only the hasher needs waking here: once it has drained the ring it sets hashed_all_ and wakes
  // the flusher.
  filled_.notify_one();
  if (hasher_.joinable()) hasher_.join();
  if (flusher_.joinable()) flusher_.join();
}

int64_t ReceivePipeline::Durable() {
  std::lock_guard lock(mu_);
  return durable_;
}

bool ReceivePipeline::FlushFailed() {
  std::lock_guard lock(mu_);
  return flush_failed_;
}

Error ReceivePipeline::Finish() {
  StopThreads();
  // Read without the lock, since both threads have been joined.
  if (failure_) return failure_;
  if (Error err = Flush(true)) {
    flush_failed_ = true;
    return err;
  }
  durable_ = committed_;
  if (!options_.record) return {};
  return options_.record(committed_, hash_.HexDigestSoFar());
}

}  // namespace pellomira::transfer
