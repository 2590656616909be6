/*
 * Computes file digests in chunks of 1 MiB. FileDigest admits only regular files and lets
 * HashFileInto read them into its hash, which becomes hex only after a complete read.
 */
#include "archive/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "archive/errors.h"

namespace pellomira::archive {

Error HashFileInto(const Context& ctx, const std::string& path, Sha256& hash) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique<char[]>(kChunk);
  Error err;
  for (;;) {
    if ((err = ctx.Err())) break;
    ssize_t n = ::read(fd, buf.get(), kChunk);
    // Goes back through the context check, so an interrupted read does not delay a cancellation.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read", path);
      break;
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return err;
}

Result<std::string> FileDigest(const Context& ctx, const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink is rejected even when it points to a regular file.
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  if (!S_ISREG(st.st_mode)) return kErrSourceNotRegular;
  Sha256 hash;
  if (Error err = HashFileInto(ctx, path, hash)) return err;
  return hash.HexDigest();
}

}  // namespace pellomira::archive
