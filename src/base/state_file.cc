#include "base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/random.h"

namespace pellomira {
Error writeStateFile(const std::string& dir, const std::string& name, std::string_view temp_prefix,
                     std::string_view data) {
  if (Error err = MkdirAll(dir, 0700)) return err;
  std::string tmp = JoinPath(dir, std::string(temp_prefix) + RandomHex(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  Error err;
  // The umask may have narrowed the mode given to open; state files are exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = Errno("chmod", tmp);
  if (!err) err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp);
  if (::close(fd) != 0 && !err) err = Errno("close", tmp);
  std::string target = JoinPath(dir, name);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = Errno("rename", tmp + " " + target);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  (void)SyncDir(dir);  // best effort: the rename is already visible
  return {};
}

Result<std::string> readBoundedFile(const std::string& path, int64_t max_size, bool& too_large) {
  too_large = false;
  // O_NONBLOCK: a pipe in a file's place reads as empty instead of blocking.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > max_size) {
      too_large = true;
      out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace pellomira
