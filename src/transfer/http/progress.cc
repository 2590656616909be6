#include "transfer/http/progress.h"

namespace pellomira::transfer {

IOResult countingWriter::Write(std::string_view data) {
  progress_->Downloaded.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  return {.n = data.size()};
}

}  // namespace pellomira::transfer
