// Where a request's header block ends, found as the bytes arrive, and whether it stays within
// the limits of the local web interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellomira::webui {

// Scans a request's header block the way cpp-httplib reads it: the request line ends at the
// first "\n", and the block ends at the first later line that is exactly "\r\n" (lines ending in
// a bare "\n" do not end it). Not thread-safe; one scanner per request.
class HeaderBlockScanner {
 public:
  enum class State { kIncomplete, kComplete, kTooLarge };

  // `max_bytes` bounds the whole block (request line, header lines and the blank line),
  // `max_lines` the header lines after the request line.
  HeaderBlockScanner(size_t max_bytes, size_t max_lines)
      : max_bytes_(max_bytes), max_lines_(max_lines) {}

  // Continues the scan over `received`: every byte of the request received so far, of which the
  // bytes passed before are unchanged. kComplete once the blank line is in (End() tells where it
  // ends); kTooLarge once the block is longer than `max_bytes` or has more than `max_lines`
  // header lines, whether or not it has ended.
  State Scan(std::string_view received);
  // Bytes of the block including its blank line; valid after kComplete.
  size_t End() const { return end_; }
  // Starts over for the next request.
  void Reset();

 private:
  size_t max_bytes_;
  size_t max_lines_;
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  size_t lines_ = 0;  // lines ended so far, the request line included
  size_t end_ = 0;
  State state_ = State::kIncomplete;
};

}  // namespace pellomira::webui
