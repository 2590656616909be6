/*
 * Sets the directories of a tree to mode 0755 and, for a tree still being prepared, hands its
 * regular files to PrepareCompletedFile. Both entry points first walk a tree and collect
 * directories, then change them through chmodDeepestFirst. A walk that fails therefore changes no
 * directory mode, though some files may already be prepared.
 */
#include "archive/permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "archive/errors.h"
#include "archive/names.h"
#include "archive/walk.h"
#include "base/completed_file.h"
#include "base/files.h"

namespace pellomira::archive {
namespace {

bool topMarker(const std::string& rel) {
  return rel == kMarkerName || rel == kIntentName || rel == kPublishingName;
}

// Reads the list backwards, so the list must hold parents before their children.
Error chmodDeepestFirst(const Context& ctx, const std::vector<std::string>& dirs) {
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (Error err = ctx.Err()) return err;
    if (::chmod(it->c_str(), 0755) != 0) return Errno("chmod", *it);
  }
  return {};
}

}  // namespace

Error PrepareReadableTree(const Context& ctx, const std::string& dir, bool extraction_top) {
  std::vector<std::string> dirs;
  Error err = WalkTree(
      dir, [&](const std::string& path, const std::string& rel, const struct stat& st) -> Error {
        if (Error e = ctx.Err()) return e;
        if (S_ISDIR(st.st_mode)) {
          dirs.push_back(path);
          return {};
        }
        if (!S_ISREG(st.st_mode)) return kErrSpecialEntry;
        // rel is compared whole, so a file of the same name in a subdirectory is still prepared.
        if (extraction_top && topMarker(rel)) return {};
        return PrepareCompletedFile(path);
      });
  if (err) return err;
  return chmodDeepestFirst(ctx, dirs);
}

// The source tree supplies only the layout; modes change in the published tree alone, and
// directories found only there are left as they are.
Error PreparePublishedDirectories(const Context& ctx, const std::string& source,
                                  const std::string& published) {
  std::vector<std::string> dirs;
  Error err = WalkTree(
      source, [&](const std::string&, const std::string& rel, const struct stat& st) -> Error {
        if (Error e = ctx.Err()) return e;
        if (!S_ISDIR(st.st_mode)) return {};
        std::string target = rel == "." ? published : JoinPath(published, rel);
        struct stat pst {};
        // lstat does not follow links, so a link where a directory belongs counts as a change.
        if (::lstat(target.c_str(), &pst) != 0) {
          if (errno == ENOENT) return kErrPublishedDirectoryChanged;
          return Errno("lstat", target);
        }
        if (!S_ISDIR(pst.st_mode)) return kErrPublishedDirectoryChanged;
        dirs.push_back(target);
        return {};
      });
  if (err) return err;
  return chmodDeepestFirst(ctx, dirs);
}

}  // namespace pellomira::archive
