// Collects the process log while it lives, in place of standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellomira::testing {

// How often `needle` occurs in `text` (overlapping occurrences count).
int CountOccurrences(std::string_view text, std::string_view needle);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far; safe while other threads log.
  std::string Text() const;
  // Each record logged so far, in order.
  std::vector<std::string> Records() const;
  // How often `needle` occurs in the log so far (overlapping occurrences count).
  int Count(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace pellomira::testing
