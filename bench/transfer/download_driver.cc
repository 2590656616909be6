// Drives DownloadToFile for the transfer benchmarks (run.sh) and prints one line of figures.
//
//   transfer_bench_driver -mode=download URL DEST
//       one download; prints seconds, bytes and the peak resident set size
//   transfer_bench_driver -mode=ratelimit -rate=BYTES -seconds=S URL DEST
//       samples the progress every 5 ms for S + 1 seconds, then cancels; prints the average over
//       the first S seconds, the average over seconds 1..S+1 (after the initial one-second
//       budget) and the largest count in any one-second window
//   transfer_bench_driver -mode=cancel -after=BYTES [-rate=BYTES] URL DEST
//       cancels once BYTES are in the file; prints how long the call took to return
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "transfer/http/download.h"

namespace {

using pellomira::CancelFunc;
using pellomira::Context;
using pellomira::transfer::DownloadOutcome;
using pellomira::transfer::DownloadToFile;
using pellomira::transfer::Progress;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int report(const DownloadOutcome& out) {
  if (out.err) {
    std::fprintf(stderr, "download failed: %s\n", out.err.message().c_str());
    return 1;
  }
  return 0;
}

int runDownload(const std::string& url, const std::string& dest, int rate) {
  auto start = SteadyClock::now();
  DownloadOutcome out = DownloadToFile(Context::Background(), nullptr, url, dest, 0, rate, nullptr);
  double seconds = secondsSince(start);
  if (int rc = report(out)) return rc;
  std::printf("seconds=%.3f bytes=%lld peak_rss_kib=%ld\n", seconds,
              static_cast<long long>(out.result->Bytes), peakRssKiB());
  return 0;
}

struct Sample {
  double t;
  int64_t bytes;
};

int runRateLimit(const std::string& url, const std::string& dest, int rate, int seconds) {
  auto [ctx, cancel] = pellomira::WithCancel(Context::Background());
  auto progress = std::make_shared<Progress>();
  std::vector<Sample> samples;
  auto start = SteadyClock::now();
  std::thread sampler([&, cancel = cancel] {
    for (;;) {
      double t = secondsSince(start);
      samples.push_back({t, progress->Downloaded.load()});
      if (t >= seconds + 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  DownloadOutcome out = DownloadToFile(ctx, nullptr, url, dest, 0, rate, progress);
  sampler.join();
  if (!pellomira::Is(out.err, pellomira::kErrCanceled)) {
    std::fprintf(stderr, "expected a cancelled transfer, got: %s\n", out.err.message().c_str());
    return 1;
  }
  auto bytesAt = [&](double t) {
    int64_t b = 0;
    for (const Sample& s : samples) {
      if (s.t <= t) b = s.bytes;
    }
    return b;
  };
  int64_t max_window = 0;
  for (size_t i = 0, j = 0; i < samples.size(); ++i) {
    while (j + 1 < samples.size() && samples[j + 1].t - samples[i].t <= 1.0) ++j;
    max_window = std::max(max_window, samples[j].bytes - samples[i].bytes);
  }
  // A window that starts before the first sample: everything up to one second.
  max_window = std::max(max_window, bytesAt(1.0));
  double first = static_cast<double>(bytesAt(seconds)) / seconds;
  double steady = static_cast<double>(bytesAt(seconds + 1) - bytesAt(1.0)) / seconds;
  std::printf(
      "rate=%d avg_0_%d=%.0f (%.2f%%) avg_1_%d=%.0f (%.2f%%) max_1s_window=%lld (%.3f x rate) "
      "samples=%zu\n",
      rate, seconds, first, 100.0 * (first / rate - 1), seconds + 1, steady,
      100.0 * (steady / rate - 1), static_cast<long long>(max_window),
      static_cast<double>(max_window) / rate, samples.size());
  return 0;
}

int runCancel(const std::string& url, const std::string& dest, int rate, int after) {
  auto [ctx, cancel] = pellomira::WithCancel(Context::Background());
  auto progress = std::make_shared<Progress>();
  SteadyClock::time_point cancelled_at;
  std::thread watcher([&, cancel = cancel] {
    while (progress->Downloaded.load() < after)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancelled_at = SteadyClock::now();
    cancel();
  });
  DownloadOutcome out = DownloadToFile(ctx, nullptr, url, dest, 0, rate, progress);
  auto returned = SteadyClock::now();
  watcher.join();
  if (!pellomira::Is(out.err, pellomira::kErrCanceled)) {
    std::fprintf(stderr, "expected a cancelled transfer, got: %s\n", out.err.message().c_str());
    return 1;
  }
  std::printf("cancel_latency_ms=%.3f bytes_at_return=%lld\n",
              std::chrono::duration<double, std::milli>(returned - cancelled_at).count(),
              static_cast<long long>(progress->Downloaded.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "download";
  int rate = 0;
  int seconds = 10;
  int after = 0;
  pellomira::FlagSet flags("transfer_bench_driver");
  flags.String(&mode, "mode", "download, ratelimit or cancel");
  flags.Int(&rate, "rate", "bytes per second; 0 = unlimited");
  flags.Int(&seconds, "seconds", "measured seconds for -mode=ratelimit");
  flags.Int(&after, "after", "bytes before cancelling for -mode=cancel");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.Args().size() != 2) {
    std::fprintf(stderr, "usage: transfer_bench_driver [flags] URL DEST\n");
    return 2;
  }
  const std::string& url = flags.Args()[0];
  const std::string& dest = flags.Args()[1];
  if (mode == "download") return runDownload(url, dest, rate);
  if (mode == "ratelimit") return runRateLimit(url, dest, rate, seconds);
  if (mode == "cancel") return runCancel(url, dest, rate, after);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
