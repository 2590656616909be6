/*
 * Mounts a size-limited tmpfs, reports its free space and uses that space up with allocated files.
 * An object is created only after the mount succeeds, so the destructor unmounts only what was
 * mounted here.
 */
#include "support/tmpfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellomira::testing {

std::unique_ptr<TmpfsMount> TmpfsMount::Mount(const std::string& dir, int64_t bytes,
                                              std::string& why) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TmpfsMount>(new TmpfsMount(dir));
}

TmpfsMount::~TmpfsMount() { ::umount2(dir_.c_str(), MNT_DETACH); }

int64_t TmpfsMount::Free() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return -1;
  // Blocks times block size, widened first: 256 blocks of 4096 bytes are 1048576.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void TmpfsMount::Fill(const std::string& name, int64_t leave) const {
  std::string path = dir_ + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // In pieces: a download may be writing to the same file system meanwhile, and a full disk
  // is then the goal reached, not a failure.
  int64_t at = 0;
  // Free space is measured again before each piece of at most 1 MiB; alone on the mount, 2.5 MiB
  // goes in three pieces.
  for (int64_t take = Free() - leave; take > 0; take = Free() - leave) {
    int64_t piece = std::min<int64_t>(take, 1 << 20);
    // posix_fallocate returns its error code instead of setting errno, so rc is what gets tested
    // and printed.
    int rc = ::posix_fallocate(fd, at, piece);
    if (rc == ENOSPC) break;
    ASSERT_EQ(rc, 0) << "fallocate " << path << ": " << std::strerror(rc);
    at += piece;
  }
  ::close(fd);
}

}  // namespace pellomira::testing
