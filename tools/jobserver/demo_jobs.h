// Demo jobs: one HTTP download per file of the served directory.
#pragma once

#include <string>

#include "base/error.h"
#include "jobserver/store.h"

namespace pellomira::jobserver {

// Queues a job "demo-N" for each regular file directly in `files_dir` (in name order), to be
// fetched from `base_url` + "/files/" + its escaped name. Job ids already present (from a state
// file) are left alone. Returns the number of jobs queued; errors: the directory cannot be read.
Result<int> EnqueueDemoJobs(Store& store, const std::string& files_dir,
                            const std::string& base_url);

}  // namespace pellomira::jobserver
