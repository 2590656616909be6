// Works the archive queue in DIR until nothing is left, as the worker's archive task would.
// Usage: QUEUE_DIR CLIENT_ID HOOK_FILE READY_FD.
// The clean-up hook durably writes the job id to HOOK_FILE, standing in for the journal.
// Exits 0 when the queue is done, 3 when processing returned an error, 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/queue.h"
#include "base/files.h"

using namespace pellomira;
using namespace pellomira::archive;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string client_id = argv[2];
  const std::string hook_file = argv[3];
  Queue queue(argv[1]);
  queue.OnlyPlanned = true;
  queue.BeforeRemove = [&](const std::string&, const std::string& job_id, const std::string&,
                           const std::string&, const std::string&) {
    return WriteFileAtomic(hook_file, job_id, {.mode = 0600, .sync_dir = true});
  };
  int ready_fd = std::atoi(argv[4]);
  // The parent's kill delay is measured from here, after the process start-up.
  (void)::write(ready_fd, "r", 1);
  ::close(ready_fd);
  for (;;) {
    ProcessResult result =
        queue.ProcessOne(Context::Background(), client_id, {.Fallback = Policy{"separate", false}});
    if (result.err) {
      std::fprintf(stderr, "process: %s\n", result.err.message().c_str());
      return 3;
    }
    if (!result.processed) return 0;
  }
}
