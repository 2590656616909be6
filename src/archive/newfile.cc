/*
 * Writes a whole buffer to a file it creates itself, keeping the first error while still closing
 * the descriptor.
 */
#include "archive/newfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pellomira::archive {

Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path);
  Error err;
  // The umask can reduce the mode given to open; this sets it exactly.
  if (::fchmod(fd, mode) != 0) err = Errno("chmod", path);
  while (!err && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Errno("write", path, n < 0 ? errno : EIO);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && sync && ::fsync(fd) != 0) err = Errno("sync", path);
  if (::close(fd) != 0 && !err) err = Errno("close", path);
  // Reached only after O_EXCL has created the file, so one that existed before is never removed.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace pellomira::archive
