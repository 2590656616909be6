/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. WriteFileAtomic fills a temporary file through WriteAll, flushes it and then gives it the
 * target's name; ReadFile opens and checks a file, and readAll collects the pieces that ReadChunks
 * delivers. WriteAll and ReadChunks leave the descriptor open for their caller. The path helpers
 * work on the text alone and never touch the disk.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace pellomira {
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    // A short write is no error: the written part is dropped and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions opts) {
  std::string dir = DirName(path);
  if (opts.create_parents) {
    if (Error err = MkdirAll(dir, 0700)) return err;
  }
  std::string prefix = opts.temp_prefix.empty() ? "." + BaseName(path) + ".tmp-" : opts.temp_prefix;
  auto suffix = RandomHex(8);
  if (!suffix.ok()) {
    return Error::Wrap(suffix.error(),
                       "create temporary file in " + dir + ": " + suffix.error().message());
  }
  // The temporary file sits beside the target because neither rename nor link works across file
  // systems. O_EXCL below makes a name collision fail instead of overwriting someone's file.
  std::string tmp = JoinPath(dir, prefix + *suffix);
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(tmp.c_str(), flags, opts.mode);
  if (fd < 0) return Errno("open", tmp);
  Error err;
  // The umask may have narrowed the mode given to open.
  if (::fchmod(fd, opts.mode) != 0) err = Errno("chmod", tmp);
  if (!err) err = WriteAll(fd, data, tmp);
  // The data must reach the disk before the name changes, or a crash could leave the target's name
  // on an incomplete file.
  if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp);
  // The descriptor is closed even after a failure, but an earlier error takes precedence over one
  // from close.
  if (::close(fd) != 0 && !err) err = Errno("close", tmp);
  if (!err && opts.no_replace) {
    // link() refuses an existing name where rename() would replace it.
    if (::link(tmp.c_str(), path.c_str()) != 0) err = Errno("link", path);
    ::unlink(tmp.c_str());
    // After link the temporary name is a second name for the same file, so it is removed on
    // success and failure alike; nothing is left for the cleanup below.
    if (err) return err;
  } else if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Writers that name their temporary files also name them in a failed rename.
    err = Errno("rename", opts.temp_prefix.empty() ? path : tmp + " " + path);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (!opts.sync_dir) return {};
  // The new file is already in place here, so an error from this step is about durability, not
  // content.
  Error sync_err = SyncDir(dir);
  return opts.sync_dir_best_effort ? Error() : sync_err;
}

Result<int64_t> ReadChunks(int fd, int64_t limit, const ChunkFunc& fn, const std::string& path) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    size_t want = buf.size();
    // The last read is cut to what the limit leaves: with a limit of 100000, the reads ask for at
    // most 65536 and then, if that was filled, 34464 bytes.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - total, want));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a non-blocking pipe with nothing in it reads as its end
      return Errno("read", path);
    }
    if (n == 0) break;
    // The view points into a buffer that the next read overwrites, so fn must copy what it wants
    // to keep.
    if (Error err = fn(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
    total += n;
  }
  return total;
}

namespace {

Result<std::string> readAll(int fd, const std::string& path, const ReadOptions& opts) {
  std::string out;
  // One byte beyond the maximum tells a full file from an oversized one: with max_size 10 the
  // limit is 11, so 10 bytes pass and an eleventh trips the check below.
  int64_t limit = opts.max_size >= 0 ? opts.max_size + 1 : -1;
  Result<int64_t> n = ReadChunks(
      fd, limit,
      [&out](std::string_view chunk) {
        out.append(chunk);
        return Error{};
      },
      path);
  if (!n.ok()) return n.error();
  if (opts.max_size >= 0 && static_cast<int64_t>(out.size()) > opts.max_size) {
    // An oversized file is still an ok result with empty text; without the too_large flag it looks
    // like an empty file.
    if (opts.too_large) *opts.too_large = true;
    out.clear();
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadOptions opts) {
  if (opts.too_large) *opts.too_large = false;
  // Opening a FIFO for reading blocks until a writer appears, so regular_only also needs
  // O_NONBLOCK to get as far as the type check.
  bool nonblocking = opts.nonblocking || opts.regular_only;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
  if (fd < 0) return Errno("open", path);
  struct stat st {};
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // being read.
  if (opts.regular_only && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return Errorf("open {}: not a regular file", path);
  }
  auto out = readAll(fd, path, opts);
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errno("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  // The recursion climbs until a parent exists or the path runs out at "." or "/".
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  return {};
}

namespace {

Error syncOpened(const std::string& path, int flags, int (*sync)(int)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Errno("open", path);
  Error err;
  if (sync(fd) != 0) err = Errno("sync", path);
  ::close(fd);
  return err;
}

}  // namespace

Error SyncDir(const std::string& dir) { return syncOpened(dir, O_DIRECTORY, ::fsync); }

Error SyncFileSystem(const std::string& path) { return syncOpened(path, O_NOFOLLOW, ::syncfs); }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, is kept at the start of a relative path and is dropped
      // at the root: "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/a" yields "/" and not "."; "a/b/" yields "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // A path of slashes alone has shrunk to "/" by now and is returned as that; "/a/b/" yields "b".
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace pellomira
