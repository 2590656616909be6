#include "support/log_capture.h"

#include "base/log.h"

namespace pellomira::testing {

LogCapture::LogCapture() {
  SetLogStderrSink([this](std::string_view record) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += record;
  });
}

LogCapture::~LogCapture() { SetLogStderrSink(nullptr); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

int LogCapture::Count(const std::string& needle) const {
  const std::string log = text();
  int n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace pellomira::testing
