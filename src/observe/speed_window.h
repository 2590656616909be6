// Transfer speed over a moving window of samples, and the time left at that speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/timefmt.h"

namespace pellomira::observe {

// Not thread-safe: one sampling task owns it.
class SpeedWindow {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit SpeedWindow(Duration span = std::chrono::seconds(10),
                       Duration min_span = std::chrono::seconds(1))
      : span_(span), min_span_(min_span) {}

  // Records the bytes received in the current attempt at `at`. Bytes kept from an earlier
  // attempt must not be counted: the first sample is the baseline, and a count that goes down
  // (a new attempt) starts the window again.
  void Add(time_point at, int64_t received);
  // Bytes per second over the samples of the last `span`; absent until they cover `min_span`.
  std::optional<double> Speed() const;
  void Reset() { samples_.clear(); }

 private:
  struct Sample {
    time_point at;
    int64_t bytes;
  };
  Duration span_;
  Duration min_span_;
  std::deque<Sample> samples_;
};

// Seconds until `remaining` bytes are in at `speed`; absent without a speed or a known rest.
std::optional<int64_t> SecondsLeft(int64_t remaining, std::optional<double> speed);

}  // namespace pellomira::observe
