#include "archive/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "archive/errors.h"

namespace pellomira::archive {
namespace {

int systemRenameAt2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                    unsigned int flags) {
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

std::atomic<RenameAt2Func> current{systemRenameAt2};

}  // namespace

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (current.load()(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST || errno == ENOTEMPTY) return kErrDestinationExists;
  if (errno != EINVAL) return Errno("rename", to);
  // No RENAME_NOREPLACE here: the check leaves a short race, which only our own queue, working
  // one record at a time, could run into.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return kErrDestinationExists;
  if (errno != ENOENT) return Errno("lstat", to);
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno("rename", to);
  return {};
}

RenameAt2Func SetRenameAt2ForTesting(RenameAt2Func call) {
  return current.exchange(call ? call : systemRenameAt2);
}

}  // namespace pellomira::archive
