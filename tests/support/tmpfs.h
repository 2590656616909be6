// A small tmpfs mounted over a directory for the life of the object, so that tests can run a
// download folder out of space for real. Mounting needs root (or a user namespace that allows
// it); where it is not allowed, the test skips with the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pellomira::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of `bytes` on the existing directory `dir`. Returns null and sets `why` when
  // the system does not allow it.
  static std::unique_ptr<TmpfsMount> Mount(const std::string& dir, int64_t bytes, std::string& why);
  // Unmounts (lazily, so a file still open elsewhere cannot keep it).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  const std::string& Path() const { return dir_; }
  // Bytes available on it now.
  int64_t Free() const;
  // Takes all but `leave` of the free bytes with the file `name` (allocated, not sparse).
  void Fill(const std::string& name, int64_t leave) const;

 private:
  explicit TmpfsMount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace pellomira::testing

// Skips the current test when the tmpfs cannot be mounted; `var` becomes the mount.
#define PELLOMIRA_MOUNT_TMPFS_OR_SKIP(var, dir, bytes)                           \
  std::string var##_why;                                                         \
  auto var = ::pellomira::testing::TmpfsMount::Mount((dir), (bytes), var##_why); \
  if (!var)                                                                      \
  GTEST_SKIP() << "cannot mount a tmpfs on " << (dir) << ": " << var##_why       \
               << " (these disk-space tests need root or a mount namespace)"
