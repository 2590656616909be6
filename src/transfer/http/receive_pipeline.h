// The receive pipeline shared by the HTTP download and the DCC receive: the receiving thread only
// reads and writes; hashing and pushing the written bytes to the disk run beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace pellomira::transfer {

// A digest fed beside the SHA-256 on the hashing thread (a CRC32, an MD5, ...). Update() sees
// every committed byte once, in file order; it is never called concurrently with itself.
class DigestSink {
 public:
  virtual ~DigestSink() = default;
  virtual void Update(std::string_view bytes) = 0;
};

struct PipelineOptions {
  size_t slot_bytes = 32 * 1024;  // one read of the receive
  size_t slots = 256;             // reads that may wait for the hash (slots x slot_bytes memory)
  // Every `checkpoint_every` hashed bytes (0: never), the flushing thread makes the file durable
  // and then calls `record` with the position and its SHA-256, so a recorded checkpoint always
  // describes bytes on disk. Checkpoints that pile up behind a slow flush merge into the newest.
  int64_t checkpoint_every = 0;
  std::function<Error(int64_t bytes, const std::string& sha256)> record;
  // Whenever this many written bytes are not yet flushed (0: only for checkpoints), the flushing
  // thread pushes them to the disk, so that little is left for the final flush.
  int64_t flush_every = 0;
  // Extra digests fed by the hashing thread after the SHA-256; they must outlive the pipeline.
  // A resumed transfer feeds them the kept prefix itself, as it does the SHA-256.
  std::vector<DigestSink*> sinks;
};

// The receive reads into Buffer() and hands the bytes over with Commit(), which writes them to
// the file. A hashing thread keeps the running SHA-256 (and the extra sinks); a flushing thread
// makes the file durable (fdatasync) by the written bytes and for checkpoints. At most a fixed
// ring of reads waits for the hash: memory does not grow with the file.
class ReceivePipeline {
 public:
  // `hash` holds the first `offset` bytes of the file `fd` (named `path` in errors); the file
  // position is at `offset`. `hash` belongs to the hashing thread until Finish() returns.
  ReceivePipeline(int fd, std::string path, Sha256& hash, int64_t offset, PipelineOptions options);
  // Ends the threads without a last flush.
  ~ReceivePipeline();
  ReceivePipeline(const ReceivePipeline&) = delete;
  ReceivePipeline& operator=(const ReceivePipeline&) = delete;

  // Room for the next read, slot_bytes long; waits while the hash is a whole ring behind.
  std::span<char> Buffer();
  // Writes the first `n` bytes of Buffer() to the file and hands them to the hash. Returns the
  // write error ("write P: ..."; the bytes are not committed, though some may be in the file) or
  // the error of a failed background flush or record; the receive stops on either.
  Error Commit(size_t n);
  // Waits for the hash and the background flushes to catch up, then flushes the file (fsync)
  // and, with a `record`, records a checkpoint at the end of the committed bytes. Returns the
  // first error; the threads have ended and `hash` covers every committed byte.
  Error Finish();

  // Ends the threads without a flush (a stopped transfer); Durable() and FlushFailed() stay.
  void Stop() { StopThreads(); }

  // Bytes committed so far (the offset included). Receive side only.
  int64_t Committed() const { return committed_; }
  // Bytes known to be on the disk: the end of the last successful flush. Thread-safe.
  int64_t Durable();
  // Whether a flush of the file failed (the bytes after Durable() may be lost). Thread-safe.
  bool FlushFailed();

 private:
  struct Mark {
    int64_t bytes;
    std::string sha256;
  };
  void HashLoop();
  void FlushLoop();
  void StopThreads();
  Error Flush(bool metadata);

  const int fd_;
  const std::string path_;
  Sha256& hash_;
  const PipelineOptions options_;
  std::unique_ptr<char[]> ring_;
  std::unique_ptr<size_t[]> lengths_;
  const size_t wake_batch_;  // reads that wake the hasher, and free slots that wake the receive

  std::mutex mu_;
  std::condition_variable filled_;   // the hasher waits for reads
  std::condition_variable drained_;  // the receive waits for room
  std::condition_variable wanted_;   // the flusher waits for work
  uint64_t head_ = 0;                // reads committed
  uint64_t tail_ = 0;                // reads hashed
  bool stopping_ = false;
  bool hashed_all_ = false;
  std::optional<Mark> pending_;
  Error failure_;
  bool flush_failed_ = false;
  int64_t written_;  // committed bytes as the flusher sees them
  int64_t durable_;
  int64_t flush_asked_;  // receive side: written_ when the flusher was last woken
  int64_t committed_;    // receive side only
  int64_t hashed_;       // hasher only, until the threads end
  std::thread hasher_;
  std::thread flusher_;
};

}  // namespace pellomira::transfer
