/*
 * Checks and publishes a finished file with lstat, chmod and rename, stopping at the first
 * failure.
 */
#include "base/completed_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace pellomira {

Error PrepareCompletedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  // chmod follows symbolic links, so a link is turned away before it.
  if (!S_ISREG(st.st_mode)) return Errorf("completed_file_not_regular: {}", path);
  if (::chmod(path.c_str(), 0644) != 0) return Errno("chmod", path);
  return {};
}

Error PublishCompletedFile(const std::string& source, const std::string& target) {
  // The mode is set before the rename, so the file appears under its new name already readable.
  if (Error err = PrepareCompletedFile(source)) return err;
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Errno("rename", source + " " + target);
  }
  return {};
}

}  // namespace pellomira
