/*
 * Shows the running transfer as a single terminal line that is rewritten in place. A background
 * thread takes a snapshot, turns it into text fitted to the current width, and draws it or, with
 * no transfer, clears the line. The log calls Clear through a hook before its own stderr output,
 * so drawing and clearing share one mutex and the drawn_ flag.
 */
#include "app/console_status.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <vector>

#include "base/log.h"
#include "base/log_form.h"

namespace pellomira::app {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr std::string_view kClear = "\r\x1b[K";

std::string humanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Stops at the last unit, so very large values stay in TiB; 1536 gives 1.5 KiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", bytes);
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// Code points of UTF-8 text; the terminal shows one column for most of them.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte é counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `n` code points of `s`.
std::string firstColumns(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on a lead byte, never inside a code point of valid UTF-8.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

size_t terminalWidth(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string ConsoleStatusText(const observe::Snapshot& s, size_t width,
                              const localization::Localizer& localizer) {
  // A width of 1 would leave no usable column, and 0 would wrap in the unsigned width - 1 below.
  if (!s.ActiveDownload || width < 2) return {};
  const observe::DownloadSnapshot& d = *s.ActiveDownload;
  std::string name = std::filesystem::path(d.Target).filename().string();
  std::vector<std::string> parts;
  if (!d.Stage.empty() && d.Downloaded == 0) {
    // Nothing flows yet: the XDCC stage says what the transfer waits for.
    std::string key = "console.stage." + d.Stage;
    if (d.QueuePosition > 0) key += "_at";
    parts.push_back(localizer.T(key, {{"Position", std::to_string(d.QueuePosition)}}));
  } else if (d.Total > 0) {
    double percent = 100.0 * static_cast<double>(d.Downloaded) / static_cast<double>(d.Total);
    // Rounded down, so 100 appears only once Downloaded reaches Total: 999 of 1000 shows 99.
    parts.push_back(fmt::format("{} %", static_cast<int>(std::floor(percent))));
    parts.push_back(humanBytes(static_cast<double>(d.Downloaded)) + " / " +
                    humanBytes(static_cast<double>(d.Total)));
  } else {
    parts.push_back(humanBytes(static_cast<double>(d.Downloaded)));
  }
  if (d.SpeedBps > 0) parts.push_back(humanBytes(d.SpeedBps) + "/s");
  if (d.ETASeconds > 0) {
    parts.push_back(localizer.T("console.time_left",
                                {{"Duration", localizer.FormatDurationSeconds(d.ETASeconds)}}));
  }
  std::string tail;
  for (const std::string& p : parts) tail += "  " + p;

  const size_t room = width - 1;
  const size_t tail_cols = columns(tail);
  // The name gives way first; a terminal too narrow for the figures shows their beginning.
  if (tail_cols + 1 >= room) return firstColumns(name + tail, room);
  // The check above guarantees at least 2 columns here. With width 40 and a 25-column tail, room
  // is 39 and name_room 14, so a longer name keeps 13 code points plus the ellipsis.
  size_t name_room = room - tail_cols;
  if (columns(name) > name_room) name = firstColumns(name, name_room - 1) + "…";
  return name + tail;
}

std::unique_ptr<ConsoleStatusLine> ConsoleStatusLine::StartIfTerminal(
    std::shared_ptr<observe::State> state, const localization::Localizer& localizer, int fd) {
  if (!state || isatty(fd) != 1) return nullptr;
  return std::unique_ptr<ConsoleStatusLine>(new ConsoleStatusLine(std::move(state), localizer, fd));
}

ConsoleStatusLine::ConsoleStatusLine(std::shared_ptr<observe::State> state,
                                     const localization::Localizer& localizer, int fd)
    : state_(std::move(state)), localizer_(localizer), fd_(fd) {
  SetLogBeforeStderr([this] { Clear(); });
  std::pair<Context, CancelFunc> child = WithCancel(Context::Background());
  cancel_ = child.second;
  Context ctx = child.first;
  task_ = std::jthread([this, ctx] { Run(ctx); });
}

// The order matters: after the join the thread cannot draw again, the hook that captured this is
// removed before the members are destroyed, and the last Clear leaves no stale line behind.
ConsoleStatusLine::~ConsoleStatusLine() {
  cancel_();
  task_.join();
  SetLogBeforeStderr(nullptr);
  Clear();
}

void ConsoleStatusLine::Run(const Context& ctx) {
  while (true) {
    std::string text = ConsoleStatusText(state_->Snapshot(), terminalWidth(fd_), localizer_);
    if (text.empty()) {
      Clear();
    } else {
      Draw(text);
    }
    if (SleepFor(ctx, kRedrawEvery)) return;
  }
}

void ConsoleStatusLine::Draw(const std::string& text) {
  std::lock_guard lock(mu_);
  // No newline is written; the trailing erase removes what a longer earlier line left on the
  // right.
  writeAll(fd_, "\r" + text + "\x1b[K");
  drawn_ = true;
}

void ConsoleStatusLine::Clear() {
  std::lock_guard lock(mu_);
  // Log records arriving while no line is shown thus send no escape sequence to the terminal.
  if (!drawn_) return;
  writeAll(fd_, kClear);
  drawn_ = false;
}

}  // namespace pellomira::app
