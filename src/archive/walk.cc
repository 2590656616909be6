/*
 * Lists directories and walks trees depth first. WalkTree reports the root itself, then walkDir
 * lists a directory with ReadDirNames, hands a child to the visitor and only then descends into
 * it. The first error from a system call or the visitor is passed up through the recursion and
 * stops the walk.
 */
#include "archive/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"

namespace pellomira::archive {
namespace {

Error walkDir(const std::string& path, const std::string& rel, const WalkFunc& visit) {
  auto names = ReadDirNames(path);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::string child = JoinPath(path, name);
    // Children of the root get their bare name, so the paths read "a" and "a/b" rather than
    // "./a/b".
    std::string child_rel = rel == "." ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return Errno("lstat", child);
    if (Error err = visit(child, child_rel, st)) return err;
    if (S_ISDIR(st.st_mode)) {
      if (Error err = walkDir(child, child_rel, visit)) return err;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errno("open", dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  // Saved at once, because closedir may overwrite errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Errno("readdirent", dir, read_errno);
  std::sort(names.begin(), names.end());
  return names;
}

Error WalkTree(const std::string& root, const WalkFunc& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Errno("lstat", root);
  if (Error err = visit(root, ".", st)) return err;
  if (!S_ISDIR(st.st_mode)) return {};
  return walkDir(root, ".", visit);
}

}  // namespace pellomira::archive
