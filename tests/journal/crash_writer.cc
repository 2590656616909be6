// Replaces receipts in an endless loop until it is killed. Usage: DIR READY_FD.
// Exits 3 when a receipt it finds at start-up is not a complete valid version.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_receipts.h"
#include "journal/journal.h"

using namespace pellomira::journal;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  DownloadJournal journal(argv[1]);
  int ready_fd = std::atoi(argv[2]);
  int64_t next[crashtest::kJobs];
  for (int k = 0; k < crashtest::kJobs; ++k) {
    auto loaded = journal.Load(crashtest::kClientID, crashtest::JobID(k));
    if (!loaded.ok()) {
      std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
      return 3;
    }
    next[k] = loaded->has_value() ? crashtest::VersionOf(**loaded) + 1 : 1;
  }
  for (int64_t round = 0;; ++round) {
    for (int k = 0; k < crashtest::kJobs; ++k) {
      if (auto err = journal.Write(crashtest::MakeReceipt(k, next[k]))) {
        std::fprintf(stderr, "write: %s\n", err.message().c_str());
        return 4;
      }
      ++next[k];
    }
    if (round == 0 && ready_fd >= 0) {
      // The parent's kill point is measured from the first complete round.
      (void)::write(ready_fd, "r", 1);
      ::close(ready_fd);
      ready_fd = -1;
    }
  }
}
