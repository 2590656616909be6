/*
 * Reads a directory to its end, gives each entry a type and sorts the result by name, since
 * readdir promises no order. An error midway discards the partial list, so a caller gets either a
 * full listing or an error.
 */
#include "journal/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace pellomira::journal {
namespace {

EntryType typeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType entryType(const std::string& dir, const struct dirent* ent) {
  switch (ent->d_type) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    // Some file systems do not fill in d_type, so the mode has to be fetched; an entry that
    // vanished meanwhile becomes kOther.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::lstat(JoinPath(dir, ent->d_name).c_str(), &st) != 0) return EntryType::kOther;
      return typeFromMode(st.st_mode);
    }
    default:
      return EntryType::kOther;
  }
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errno("open", dir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) {
        // Built before closedir, which may overwrite errno.
        Error err = Errno("readdirent", dir);
        ::closedir(d);
        return err;
      }
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{name, entryType(dir, ent)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace pellomira::journal
