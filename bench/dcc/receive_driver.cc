// Receives one DCC offer from 127.0.0.1:PORT the way a job does (partial-file check, data
// connection, ReceiveDCCStream, publishing) and prints one line of figures.
//
//   dcc_bench_driver PORT SIZE DEST
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/part_meta.h"
#include "transfer/irc/dcc_receive.h"

namespace {

using pellomira::transfer::DCCDownload;
using pellomira::transfer::DCCOffer;
using pellomira::transfer::Progress;
using pellomira::transfer::XDCCOptions;
using pellomira::transfer::XDCCSession;

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dcc_bench_driver PORT SIZE DEST\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int64_t size = std::atoll(argv[2]);
  std::string dest = argv[3];
  XDCCOptions options;
  options.Host = "irc.bench";
  options.Port = 6667;
  options.Bot = "bench";
  options.Package = 1;
  options.DownloadMethod = "xdcc_numeric";
  DCCOffer offer{.Filename = "big.bin", .IP = {127, 0, 0, 1}, .Port = port, .Size = size};
  auto progress = std::make_shared<Progress>();
  progress->Expected.store(size);
  XDCCSession session{.ctx = pellomira::Context::Background(),
                      .conn = nullptr,
                      .nick = "bench",
                      .address = {},
                      .options = &options,
                      .destination = dest,
                      .bytes_per_second = 0,
                      .progress = progress};
  auto start = std::chrono::steady_clock::now();
  auto result = DCCDownload(session, offer);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "receive failed: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("sha256=%s bytes=%lld receive_seconds=%.3f peak_rss_kib=%ld\n",
              result->SHA256.c_str(), static_cast<long long>(result->Bytes), seconds, peakRssKiB());
  return 0;
}
