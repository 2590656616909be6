/*
 * Passes received chunks through a ring to a hashing thread, which in turn passes checkpoints to a
 * flushing thread. The counters head_ and tail_, both guarded by mu_, say which slots are full.
 * The receive alternates Buffer() and Commit() on one thread, then calls Finish().
 */
#include "transfer/irc/dcc_checkpoints.h"

#include <unistd.h>

namespace pellomira::transfer {
namespace {

// Reads that may wait for the hash: 8 MiB.
constexpr uint64_t kRingReads = 256;

}  // namespace

DCCCheckpoints::DCCCheckpoints(int fd, std::string path, Sha256& hash, int64_t offset,
                               int64_t interval, RecordFunc record, DCCChecksums* checksums)
    : fd_(fd),
      path_(std::move(path)),
      hash_(hash),
      checksums_(checksums),
      interval_(interval),
      record_(std::move(record)),
      ring_(std::make_unique<char[]>(kRingReads * kDCCReadBytes)),
      lengths_(std::make_unique<size_t[]>(kRingReads)),
      committed_(offset),
      hashed_(offset) {
  hasher_ = std::thread([this] { HashLoop(); });
  flusher_ = std::thread([this] { FlushLoop(); });
}

DCCCheckpoints::~DCCCheckpoints() { StopThreads(); }

std::span<char> DCCCheckpoints::Buffer() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return head_ - tail_ < kRingReads; });
  // The counters only grow and the slot is the remainder. With head_ at 300 and tail_ at 44 the
  // ring is full; once tail_ is 45, slot 44 is free.
  return {ring_.get() + (head_ % kRingReads) * kDCCReadBytes, kDCCReadBytes};
}

Error DCCCheckpoints::Commit(size_t n) {
  {
    std::lock_guard lock(mu_);
    lengths_[head_ % kRingReads] = n;
    ++head_;
  }
  filled_.notify_one();
  committed_ += static_cast<int64_t>(n);
  // Relaxed order is enough, because the error itself is read under the lock.
  if (!failed_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mu_);
  return failure_;
}

void DCCCheckpoints::HashLoop() {
  int64_t last_mark = hashed_;
  std::unique_lock lock(mu_);
  for (;;) {
    filled_.wait(lock, [this] { return tail_ < head_ || stopping_; });
    if (tail_ == head_) break;
    size_t n = lengths_[tail_ % kRingReads];
    const char* data = ring_.get() + (tail_ % kRingReads) * kDCCReadBytes;
    // Hashing runs unlocked: the slot is not reused before tail_ moves past it.
    lock.unlock();
    hash_.Update(std::string_view(data, n));
    if (checksums_ != nullptr) checksums_->Update(std::string_view(data, n));
    hashed_ += static_cast<int64_t>(n);
    std::optional<Mark> mark;
    // Checkpoints fall on the ends of reads: with an interval of 100000 and full reads, the first
    // is at 131072.
    if (hashed_ - last_mark >= interval_) {
      mark = Mark{hashed_, hash_.HexDigestSoFar()};
      last_mark = hashed_;
    }
    lock.lock();
    ++tail_;
    if (mark) {
      pending_ = std::move(mark);
      marked_.notify_one();
    }
    drained_.notify_one();
  }
  hashed_all_ = true;
  marked_.notify_one();
}

void DCCCheckpoints::FlushLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    marked_.wait(lock, [this] { return pending_ || hashed_all_; });
    // A waiting checkpoint is still flushed after hashing has ended.
    if (!pending_) return;
    Mark mark = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    Error err = FlushAndRecord(mark);
    lock.lock();
    if (err) {
      failure_ = err;
      failed_ = true;
      return;
    }
  }
}

Error DCCCheckpoints::FlushAndRecord(const Mark& mark) {
  if (::fdatasync(fd_) != 0) return Errno("sync", path_);
  return record_(mark.bytes, mark.sha256);
}

void DCCCheckpoints::StopThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  filled_.notify_one();
  // The hasher drains the ring and then sets hashed_all_, which the flusher needs to end, so it is
  // joined first.
  if (hasher_.joinable()) hasher_.join();
  if (flusher_.joinable()) flusher_.join();
}

Error DCCCheckpoints::Finish() {
  StopThreads();
  // Both threads have been joined, so no lock is needed.
  if (failure_) return failure_;
  return FlushAndRecord(Mark{committed_, hash_.HexDigestSoFar()});
}

}  // namespace pellomira::transfer
