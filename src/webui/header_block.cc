/*
 * Finds the end of a header block incrementally: each Scan resumes after the bytes already
 * examined, and a final verdict sticks until Reset.
 */
#include "webui/header_block.h"

namespace pellomira::webui {

HeaderBlockScanner::State HeaderBlockScanner::Scan(std::string_view received) {
  if (state_ != State::kIncomplete) return state_;
  for (size_t i = scanned_; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    ++lines_;
    bool blank = i == line_start_ + 1 && received[line_start_] == '\r';
    line_start_ = i + 1;
    // The first line is the request line, so a leading "\r\n" does not end the block.
    if (lines_ > 1 && blank) {
      end_ = i + 1;
      state_ = end_ > max_bytes_ ? State::kTooLarge : State::kComplete;
      return state_;
    }
    if (lines_ > max_lines_ + 1) return state_ = State::kTooLarge;
  }
  scanned_ = received.size();
  if (scanned_ > max_bytes_) state_ = State::kTooLarge;
  return state_;
}

void HeaderBlockScanner::Reset() {
  scanned_ = line_start_ = lines_ = end_ = 0;
  state_ = State::kIncomplete;
}

}  // namespace pellomira::webui
