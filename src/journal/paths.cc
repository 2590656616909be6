/*
 * Turns a download root, directory and file name into an output path, and finds a free variant
 * when a path is taken. SafeDownloadPath checks the text of the parts first, then the joined path
 * against the root, then the steps on disk for links, and last the length of the partial name.
 * ChooseNewJobOutput tries tagged candidates through AvailableOutputSlot. Nothing here creates a
 * file, so results describe the disk at the time of the call.
 */
#include "journal/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/strings.h"

namespace pellomira::journal {
namespace {

constexpr const char* kCompoundExtensions[] = {".tar.gz", ".tar.bz2", ".tar.xz", ".7z.001",
                                               ".zip.001"};
constexpr int kMaxNumberedCandidates = 99;
constexpr size_t kJobTagLength = 12;

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 128 up are negative and would count as below 32, so
    // non-ASCII UTF-8 would be refused without the cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

// Names a transfer or the partial-file clean-up treat as partial files.
bool isPartialName(std::string_view path) {
  std::string lower = ToLower(path);
  return EndsWith(lower, ".part") || EndsWith(lower, ".part.meta.json");
}

bool validFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 5 is explicit because the set contains a NUL, at which a plain literal would end
  // after the backslash.
  if (name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string::npos) return false;
  return !isPartialName(name);
}

bool validDirectory(const std::string& dir) {
  if (dir.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string::npos) return false;
  if (StartsWith(dir, "/")) return false;
  for (const std::string& part : Split(dir, "/")) {
    // Only a whole element counts: "a/../b" is refused, "a..b" passes.
    if (part == "..") return false;
  }
  return true;
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (StartsWith(path, "/")) return CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Errno("getwd", "");
  return JoinPath(buf, path);
}

// `path` relative to `root` when it lies below it (both absolute and clean); nullopt otherwise.
std::optional<std::string> relativeBelow(const std::string& root, const std::string& path) {
  if (path == root) return std::string(".");
  // The closing slash keeps "/database/x" from passing as below "/data". The root "/" already ends
  // in one.
  std::string prefix = root == "/" ? root : root + "/";
  if (!StartsWith(path, prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

bool slotEntryFree(const std::string& path) {
  struct stat st {};
  // lstat sees a dangling link as an entry, so even a link to nowhere occupies the slot.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Splits off the extension: compound ones whole (as written), else from the last "." of the
// last element.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  // The lower-case copy serves only the match; the pieces are cut from the path itself, so
  // "Movie.TAR.GZ" gives "Movie" and ".TAR.GZ".
  std::string lower = ToLower(path);
  for (const char* ext : kCompoundExtensions) {
    if (EndsWith(lower, ext)) {
      size_t cut = path.size() - std::string_view(ext).size();
      return {path.substr(0, cut), path.substr(cut)};
    }
  }
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: "/a.b/file" has no extension.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

Result<std::string> SafeDownloadPath(const std::string& root, const std::string& dir,
                                     const std::string& name) {
  if (TrimView(root).empty()) return kErrDownloadRootMissing;
  if (!validFileName(name)) return kErrInvalidDownloadFilename;
  if (!validDirectory(dir)) return kErrInvalidDownloadDirectory;
  Result<std::string> abs_root = AbsolutePath(root);
  if (!abs_root.ok()) return abs_root.error();
  std::string joined = JoinPath(JoinPath(*abs_root, dir), name);
  std::optional<std::string> rel = relativeBelow(*abs_root, joined);
  if (!rel || *rel == ".") return kErrDownloadPathOutsideRoot;
  std::string step = *abs_root;
  // Checks one more element per round: root "/d" with "a/f" inspects "/d/a", then "/d/a/f". The
  // root itself is not inspected, so it may be a link. Missing steps are skipped, since the
  // transfer's directories need not exist yet.
  for (const std::string& part : Split(*rel, "/")) {
    step = JoinPath(step, part);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errno("lstat", step);
    }
    if (S_ISLNK(st.st_mode)) return kErrDownloadPathSymlink;
  }
  if (Error err = PartialNameFits(joined)) return err;
  return joined;
}

Result<std::string> ChooseNewJobOutput(const std::string& path, const std::string& job_id) {
  if (AvailableOutputSlot(path)) return path;
  auto [base, ext] = splitExtension(path);
  std::string tag = ReplaceAll(job_id, "-", "");
  // For example, "123e4567-e89b-12d3" becomes "123e4567e89b". An id made only of hyphens leaves an
  // empty tag and is refused below.
  if (tag.size() > kJobTagLength) tag.resize(kJobTagLength);
  if (tag.empty()) return kErrDownloadJobIDMissing;
  // The tag comes from the server: it must not move the file elsewhere or break the name.
  if (tag.find_first_of("/\\") != std::string::npos || hasControl(tag) || !ValidUTF8(tag)) {
    return kErrDownloadJobIDInvalid;
  }
  for (int n = 0; n <= kMaxNumberedCandidates; ++n) {
    std::string candidate = n == 0 ? fmt::format("{}.{}{}", base, tag, ext)
                                   : fmt::format("{}.{}.{}{}", base, tag, n, ext);
    // Without an extension, a tag of "part" turns "file" into "file.part", which is skipped;
    // "file.part.1" is tried next.
    if (isPartialName(candidate)) continue;
    if (AvailableOutputSlot(candidate)) return candidate;
  }
  return kErrDownloadFilenameCollision;
}

bool AvailableOutputSlot(const std::string& path) {
  return slotEntryFree(path) && slotEntryFree(path + ".part") &&
         slotEntryFree(path + ".part.meta.json");
}

Error PartialNameFits(const std::string& path) {
  const size_t length = BaseName(path).size() + std::string_view(".part").size();
  long limit = -1;
  // The directory may not exist yet; its nearest existing parent lies on the same file system
  // unless a mount is created in between, which the transfer's own error then reports.
  for (std::string dir = DirName(path);; dir = DirName(dir)) {
    // pathconf also returns -1 when there is no fixed limit, leaving errno alone. Without the
    // reset, a stale ENOENT would look like a missing directory and send the loop on to the
    // parent.
    errno = 0;
    limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit > 0 || errno != ENOENT || dir == "/" || dir == ".") break;
  }
  if (limit <= 0) limit = NAME_MAX;
  // With a limit of 255, a name of 250 bytes just fits, because ".part" adds 5.
  if (length > static_cast<size_t>(limit)) return kErrInvalidDownloadFilename;
  return {};
}

}  // namespace pellomira::journal
