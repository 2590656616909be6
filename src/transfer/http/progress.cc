/*
 * Names transfer stages, counts written bytes and takes file stamps for later comparison.
 */
#include "transfer/http/progress.h"

namespace pellomira::transfer {

std::string_view StageKey(TransferStage stage) {
  switch (stage) {
    case TransferStage::kConnecting:
      return "connecting";
    case TransferStage::kWaitingForOffer:
      return "waiting_for_offer";
    case TransferStage::kQueued:
      return "queued";
    // kNone, like a value outside the enum, ends at the empty view below.
    case TransferStage::kNone:
      break;
  }
  return {};
}

IOResult CountingWriter::Write(std::string_view data) {
  // Relaxed order is enough for a bare counter: the add is atomic but orders no other memory.
  progress_->Downloaded.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  return {.n = data.size()};
}

FileStamp StampOf(const struct stat& st) {
  // Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  return {.Size = st.st_size,
          .ModTimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          .Device = st.st_dev,
          .Inode = st.st_ino};
}

pellomira::Result<FileState> StatFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  return FileState{.Stamp = StampOf(st), .Regular = S_ISREG(st.st_mode)};
}

}  // namespace pellomira::transfer
