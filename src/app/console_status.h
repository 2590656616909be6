// The console status line of the headless mode: one line on a terminal's stderr showing the
// running transfer, redrawn at most four times a second and cleared before every log record.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "localization/localizer.h"
#include "observe/state.h"

namespace pellomira::app {

// The line for a snapshot, at most `width` - 1 columns (the last column would wrap on some
// terminals): file name, percentage, bytes, speed and time left. Empty without a transfer.
std::string ConsoleStatusText(const observe::Snapshot& s, size_t width,
                              const localization::Localizer& localizer);

class ConsoleStatusLine {
 public:
  // Starts the line on descriptor `fd` when it is a terminal; null otherwise (nothing changes).
  static std::unique_ptr<ConsoleStatusLine> StartIfTerminal(
      std::shared_ptr<observe::State> state, const localization::Localizer& localizer, int fd = 2);
  // Stops redrawing, clears the line and detaches from the log.
  ~ConsoleStatusLine();
  ConsoleStatusLine(const ConsoleStatusLine&) = delete;
  ConsoleStatusLine& operator=(const ConsoleStatusLine&) = delete;

 private:
  ConsoleStatusLine(std::shared_ptr<observe::State> state, const localization::Localizer& localizer,
                    int fd);
  void Run(const Context& ctx);
  void Draw(const std::string& text);
  void Clear();

  std::shared_ptr<observe::State> state_;
  const localization::Localizer& localizer_;
  int fd_;
  std::mutex mu_;  // taken inside the log lock; guards drawn_ and the terminal writes
  bool drawn_ = false;
  CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace pellomira::app
