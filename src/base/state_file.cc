/*
 * Fixes the options with which state files are written and read, leaving the work to the shared
 * file helpers.
 */
#include "base/state_file.h"

#include "base/files.h"

namespace pellomira {

Error WriteStateFile(const std::string& dir, const std::string& name, std::string_view temp_prefix,
                     std::string_view data) {
  // The prefix view is turned into a string for the options, and a failure is passed back as it
  // came.
  return WriteFileAtomic(JoinPath(dir, name), data,
                         {.mode = 0600,
                          .create_parents = true,
                          .no_follow = true,
                          .sync_dir = true,
                          .sync_dir_best_effort = true,
                          .temp_prefix = std::string(temp_prefix)});
}

Result<std::string> ReadBoundedFile(const std::string& path, int64_t max_size, bool& too_large) {
  return ReadFile(path, {.nonblocking = true, .max_size = max_size, .too_large = &too_large});
}

}  // namespace pellomira
