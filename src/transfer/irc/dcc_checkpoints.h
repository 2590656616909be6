// Hashing and flushing of a DCC partial file beside the receive that writes it, so that the
// receive only reads, writes and acknowledges.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sha256.h"
#include "transfer/irc/dcc_checksums.h"

namespace pellomira::transfer {

// Bytes asked for by one read of a DCC stream.
inline constexpr size_t kDCCReadBytes = 32 * 1024;

// The receive reads into Buffer(), writes those bytes to the partial file and hands them over
// with Commit(). A hashing thread keeps the running SHA-256 and, each time `interval` bytes have
// passed since the last checkpoint, hands position and digest to a flushing thread. That thread
// makes the file durable (fdatasync) and only then calls `record`, so a recorded checkpoint
// always describes bytes on disk. Checkpoints that pile up behind a slow flush are merged into the
// newest. At most a fixed ring of reads waits for the hash: memory does not grow with the file.
class DCCCheckpoints {
 public:
  using RecordFunc = std::function<Error(int64_t bytes, const std::string& sha256)>;

  // `hash` holds the first `offset` bytes of the file `fd` (named `path` in errors). It belongs
  // to the hashing thread until Finish() returns.
  // `checksums` (may be null) is fed the same bytes as `hash`, on the same thread.
  DCCCheckpoints(int fd, std::string path, Sha256& hash, int64_t offset, int64_t interval,
                 RecordFunc record, DCCChecksums* checksums = nullptr);
  // Ends the threads without a last checkpoint.
  ~DCCCheckpoints();
  DCCCheckpoints(const DCCCheckpoints&) = delete;
  DCCCheckpoints& operator=(const DCCCheckpoints&) = delete;

  // Room for the next read, kDCCReadBytes long; waits while the hash is a whole ring behind.
  std::span<char> Buffer();
  // The first `n` bytes of Buffer() are in the file. Returns the error of a failed background
  // flush or record; the receive stops on it.
  Error Commit(size_t n);
  // Waits for the hash and the background flushes to catch up, then flushes the file and records
  // a checkpoint at the end of the committed bytes. Returns the first error; the threads have
  // ended and `hash` covers every committed byte.
  Error Finish();

 private:
  struct Mark {
    int64_t bytes;
    std::string sha256;
  };
  void HashLoop();
  void FlushLoop();
  void StopThreads();
  Error FlushAndRecord(const Mark& mark);

  const int fd_;
  const std::string path_;
  Sha256& hash_;
  DCCChecksums* checksums_;
  const int64_t interval_;
  RecordFunc record_;
  std::unique_ptr<char[]> ring_;
  std::unique_ptr<size_t[]> lengths_;

  std::mutex mu_;
  std::condition_variable filled_;   // the hasher waits for reads
  std::condition_variable drained_;  // the receive waits for room
  std::condition_variable marked_;   // the flusher waits for checkpoints
  uint64_t head_ = 0;                // reads committed
  uint64_t tail_ = 0;                // reads hashed
  bool stopping_ = false;
  bool hashed_all_ = false;
  std::optional<Mark> pending_;
  Error failure_;
  std::atomic<bool> failed_{false};
  int64_t committed_;  // receive side only
  int64_t hashed_;     // hasher only, until the threads end
  std::thread hasher_;
  std::thread flusher_;
};

}  // namespace pellomira::transfer
