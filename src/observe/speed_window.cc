/*
 * Averages a transfer's rate as newest minus oldest sample in the window, and turns that rate into
 * whole seconds left.
 */
#include "observe/speed_window.h"

#include <cmath>

namespace pellomira::observe {

void SpeedWindow::Add(time_point at, int64_t received) {
  if (!samples_.empty() && (received < samples_.back().bytes || at < samples_.back().at)) {
    samples_.clear();
  }
  // With a sample each second and a 10 s span, the one at 11 s drops the one at 0 s.
  samples_.push_back({at, received});
  // Keep one sample at or before the window's start, so the window spans its full length.
  while (samples_.size() > 2 && at - samples_[1].at >= span_) samples_.pop_front();
}

std::optional<double> SpeedWindow::Speed() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  Duration dt = last.at - first.at;
  if (dt < min_span_) return std::nullopt;
  return static_cast<double>(last.bytes - first.bytes) / std::chrono::duration<double>(dt).count();
}

std::optional<int64_t> SecondsLeft(int64_t remaining, std::optional<double> speed) {
  if (!speed || *speed <= 0 || remaining <= 0) return std::nullopt;
  // Rounds up: 1000 bytes at 300 per second give 4.
  return static_cast<int64_t>(std::ceil(static_cast<double>(remaining) / *speed));
}

}  // namespace pellomira::observe
