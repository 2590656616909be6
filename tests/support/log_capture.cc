/*
 * Registers a sink that appends each log record to a vector under a mutex and answers queries from
 * copies made under that mutex.
 */
#include "support/log_capture.h"

#include "base/log.h"

namespace pellomira::testing {

LogCapture::LogCapture() {
  SetLogStderrSink([this](std::string_view record) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(record);
  });
}

LogCapture::~LogCapture() { SetLogStderrSink(nullptr); }

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const std::string& record : records_) text += record;
  return text;
}

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

int CountOccurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  // Stepping one character past each hit lets hits overlap: "aa" occurs twice in "aaa". An empty
  // needle gives the text's length plus one.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

int LogCapture::Count(const std::string& needle) const { return CountOccurrences(Text(), needle); }

}  // namespace pellomira::testing
