/*
 * Computes the size and SHA-256 of a local file and accepts them only if the file held still
 * meanwhile. HashLocalFile inspects the path, opens it, confirms that the descriptor refers to the
 * inspected inode and lets hashOpenFile read to the end. A last fstat on the same descriptor is
 * then compared with the first inspection.
 */
#include "journal/local_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sha256.h"

namespace pellomira::journal {
namespace {

constexpr size_t kBlockSize = 1 << 20;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads and hashes the open file; returns the bytes read.
Result<int64_t> hashOpenFile(const Context& ctx, int fd, const std::string& path, Sha256& h,
                             const HashBlockHook& after_block) {
  std::vector<char> buf(kBlockSize);
  int64_t total = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // The retry passes the context check again, so repeated signals cannot hide a cancellation.
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) return total;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
    if (after_block) after_block(total);
  }
}

}  // namespace

Result<LocalFileHash> HashLocalFile(const Context& ctx, const std::string& path,
                                    const HashBlockHook& after_block) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Errno("lstat", path);
  if (!S_ISREG(before.st_mode)) return kErrTargetNotRegularFile;
  // O_NOFOLLOW and O_NONBLOCK: a link or pipe swapped in after the check is neither followed nor
  // waited on; the fstat below proves we opened the file we inspected.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return kErrTargetNotRegularFile;
    return Errno("open", path);
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev) {
    ::close(fd);
    return kErrTargetNotRegularFile;
  }
  Sha256 h;
  Result<int64_t> total = hashOpenFile(ctx, fd, path, h, after_block);
  struct stat after {};
  int stat_errno = 0;
  // errno is saved before close, which may overwrite it. A read or context error takes precedence
  // over this one.
  if (total.ok() && ::fstat(fd, &after) != 0) stat_errno = errno;
  ::close(fd);
  if (!total.ok()) return total.error();
  if (stat_errno != 0) return Errno("stat", path, stat_errno);
  // Comparing with the inspection made before open also covers a change between the two. A file of
  // 10 bytes that grows to 15 while being read gives a total of 15 and is refused; a rewrite of
  // equal length is left to the modification time.
  if (*total != before.st_size || after.st_size != before.st_size ||
      !sameTime(after.st_mtim, before.st_mtim)) {
    return kErrFileModifiedDuringVerification;
  }
  return LocalFileHash{*total, h.HexDigest()};
}

}  // namespace pellomira::journal
