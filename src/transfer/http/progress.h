// Transfer progress shared between a running transfer and the worker, and a transfer's result.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "transfer/http/io.h"

namespace pellomira::transfer {

// Where an XDCC transfer stands before its DCC stream starts; kNone once bytes can flow.
enum class TransferStage { kNone, kConnecting, kWaitingForOffer, kQueued };

// The stage's key in the status state and its texts ("connecting", "waiting_for_offer",
// "queued"); empty for kNone.
std::string_view StageKey(TransferStage stage);

// Shared through a std::shared_ptr. Every field is atomic so the worker may sample it from its
// own task at any time; the transfer sets `Expected` and `Start` before the first body byte and
// only advances `Downloaded` afterwards.
struct Progress {
  // Bytes in the destination so far, resumed bytes included.
  std::atomic<int64_t> Downloaded{0};
  // Of those, the bytes kept from an earlier attempt (not received in this one).
  std::atomic<int64_t> Kept{0};
  // Total size in bytes as far as known; 0 = unknown.
  std::atomic<int64_t> Expected{0};
  // When the transfer started; the zero time until set.
  std::atomic<SysTime> Start{SysTime{}};
  std::atomic<TransferStage> Stage{TransferStage::kNone};
  // The place in the bot's queue while Stage is kQueued; 0 when the bot did not say.
  std::atomic<int> QueuePosition{0};

  void SetStage(TransferStage stage, int queue_position = 0) {
    QueuePosition.store(queue_position);
    Stage.store(stage);
  }

  // A (re)start at `offset` kept bytes. `Kept` is stored first, so a reader that loads
  // `Downloaded` before `Kept` never counts the kept bytes as received.
  void Resume(int64_t offset) {
    Kept.store(offset);
    Downloaded.store(offset);
  }
  // Bytes received in this attempt.
  int64_t Received() const {
    int64_t done = Downloaded.load();
    return std::max<int64_t>(0, done - Kept.load());
  }
};

// What tells a file apart from a changed or replaced one without reading it.
struct FileStamp {
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // modification time, nanoseconds since 1970
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` itself (a symbolic link is not followed), and whether it is a regular
// file. Errors: "lstat P: ...".
struct FileState {
  FileStamp Stamp;
  bool Regular = false;
};
pellomira::Result<FileState> StatFile(const std::string& path);
FileStamp StampOf(const struct stat& st);

// A finished transfer.
struct DownloadResult {
  std::string FilePath;  // the destination path
  int64_t Bytes = 0;     // the final size
  // SHA-256 (lower-case hex) of the bytes the transfer put into the file, and the file as the
  // transfer left it, so the worker can prove it unchanged without reading it again. An empty
  // digest means the transfer has none.
  std::string SHA256;
  FileStamp Stamp;
  // The independent checks the file passed before it was published ("crc32", "md5",
  // "crc32,md5"); empty when there was nothing to compare with.
  std::string VerifiedBy;
};

// A sink that only counts: every write of n bytes adds n to the progress's `Downloaded`
// (atomically) and succeeds. Thread-safe as far as the counter is concerned.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {}
  IOResult Write(std::string_view data) override;

 private:
  std::shared_ptr<Progress> progress_;
};

}  // namespace pellomira::transfer
