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

}  // namespace pellomira::testing
