// pellomira-jobserver: the reference job server for end-to-end tests, demos and local use.
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "jobserver/demo_jobs.h"
#include "jobserver/server.h"

namespace {

using namespace pellomira;
using namespace pellomira::jobserver;

// Exits with 2 for a bad command line, while failures after parsing make Run return 1.
[[noreturn]] void UsageError(const FlagSet& flags, const std::string& message) {
  std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
  std::exit(2);
}

int Run(int argc, char** argv) {
  ServerOptions options;
  // Kept as text until ParseListenAddress checks it and fills in the options after parsing.
  std::string listen = "127.0.0.1:8787";
  bool demo_jobs = false;
  FlagSet flags("pellomira-jobserver");
  flags.String(&listen, "listen", "address to serve on, ADDR:PORT (port 0 picks a free port)");
  flags.Bool(&options.store.registry.auto_approve, "auto-approve",
             "approve every pairing code at once");
  flags.String(&options.store.state_file, "state", "JSON file that keeps the state across runs");
  flags.String(&options.files_dir, "files", "directory to serve under /files/");
  flags.Bool(&demo_jobs, "demo-jobs", "queue one download job per file in --files");
  flags.Int(&options.store.board.lease_seconds, "lease-seconds",
            "lease length, and the extension of a heartbeat without extend_seconds");
  flags.Int(&options.store.board.max_extend_seconds, "max-extend-seconds",
            "cap of a heartbeat's extend_seconds (0: none)");
  flags.Int(&options.store.board.retry_after_seconds, "retry-after-seconds",
            "retry_after_seconds told to a client that found no job");
  flags.Int(&options.store.registry.poll_after_seconds, "pairing-poll-seconds",
            "poll_after_seconds of the pairing answers");
  flags.Int(&options.store.registry.pairing_ttl_seconds, "pairing-ttl-seconds",
            "lifetime of a pairing code");
  // Parsing writes through the pointers registered above, so options, listen and demo_jobs hold
  // their final values only from here on. The program name in argv[0] is skipped.
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));

  if (!flags.Args().empty()) UsageError(flags, "unexpected argument " + flags.Args()[0]);
  if (Error err = ParseListenAddress(listen, options)) UsageError(flags, err.message());
  if (demo_jobs && options.files_dir.empty()) UsageError(flags, "--demo-jobs needs --files");
  // Zero is allowed where it has a meaning, such as no cap on extensions or no wait before a
  // retry. A lease or pairing code of zero seconds would run out the moment it was issued, so
  // these need at least 1.
  if (options.store.board.lease_seconds < 1 || options.store.board.max_extend_seconds < 0 ||
      options.store.board.retry_after_seconds < 0 ||
      options.store.registry.poll_after_seconds < 0 ||
      options.store.registry.pairing_ttl_seconds < 1) {
    UsageError(flags, "durations must not be negative (lease and pairing lifetime at least 1)");
  }

  // Signals are taken by sigwait below; the server's threads inherit the blocked mask.
  sigset_t stop_signals;
  // Has to happen before the server starts its threads. A thread without the blocked mask could
  // receive SIGINT or SIGTERM, whose default action ends the process without reaching Stop.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; ignored, the
  // write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  JobServer server(options);
  if (Error err = server.Start()) {
    std::fprintf(stderr, "pellomira-jobserver: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.BaseURL().c_str());
  // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  // Runs after Start because the jobs are queued with the running server's base URL.
  if (demo_jobs) {
    auto queued = EnqueueDemoJobs(server.StateStore(), options.files_dir, server.BaseURL());
    if (!queued.ok()) {
      std::fprintf(stderr, "pellomira-jobserver: %s\n", queued.error().message().c_str());
      return 1;
    }
    Logf("demo jobs queued: {}", *queued);
  }
  Logf("job server ready at {}{}", server.BaseURL(),
       options.store.registry.auto_approve ? " (pairing codes approved automatically)" : "");

  int sig = 0;
  // Blocks the main thread until a stop signal comes. One that arrived during startup has stayed
  // pending and is taken at once.
  sigwait(&stop_signals, &sig);
  Logf("stopping on signal {}", strsignal(sig));
  // Reached only through a stop signal; the exit code is then 0, so a requested stop counts as
  // success.
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
