// Receives one DCC offer from 127.0.0.1:PORT the way a job does (partial-file check, data
// connection, ReceiveDCCStream, publishing) and prints one line of figures.
//
//   dcc_bench_driver PORT SIZE DEST [CRC32 MD5]
// With CRC32 and MD5 (the file's, in hex) the offer's name carries the CRC-32 tag and the bot's
// completion notice announces the MD5, so the receive computes and checks both, as for a
// release from a bot that announces its packs' MD5.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: dcc_bench_driver PORT SIZE DEST [CRC32 MD5]\n");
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
  std::string name = argc == 6 ? std::string("big [") + argv[4] + "].bin" : "big.bin";
  options.Filename = name;
  DCCOffer offer{.Filename = name, .IP = {127, 0, 0, 1}, .Port = port, .Size = size};
  // The IRC connection to the "bot": silent, or with the completion notice already waiting.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  auto irc = pellomira::transfer::IRCConn::FromFD(fds[0]);
  if (argc == 6) {
    std::string notice = std::string(
                             ":bench!b@h NOTICE bench :** Transfer Completed (1 KB, 1 sec, "
                             "1 KB/sec, md5sum: ") +
                         argv[5] + ")\r\n";
    if (write(fds[1], notice.data(), notice.size()) != static_cast<ssize_t>(notice.size()))
      return 1;
  }
  auto progress = std::make_shared<Progress>();
  progress->Expected.store(size);
  XDCCSession session{.ctx = pellomira::Context::Background(),
                      .conn = irc.get(),
                      .nick = "bench",
                      .address = {},
                      .options = &options,
                      .destination = dest,
                      .bytes_per_second = 0,
                      .progress = progress};
  // Without an announcement to wait for, the receive ends with the stream.
  if (argc == 4) session.bot_md5_wait = pellomira::Duration::zero();
  auto start = std::chrono::steady_clock::now();
  auto result = DCCDownload(session, offer);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "receive failed: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("sha256=%s bytes=%lld verified_by=%s receive_seconds=%.3f peak_rss_kib=%ld\n",
              result->SHA256.c_str(), static_cast<long long>(result->Bytes),
              result->VerifiedBy.empty() ? "-" : result->VerifiedBy.c_str(), seconds, peakRssKiB());
  close(fds[1]);
  return 0;
}
