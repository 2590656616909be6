/*
 * Maps request paths to regular files below a root directory and streams them, whole or in part.
 * Serve turns the path into a real path, proves that it lies below the root and opens it; Send
 * then derives the validators from the open file, settles the range and installs a content
 * provider. That provider runs after Serve has returned, so it shares ownership of the descriptor.
 */
#include "jobserver/file_server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/strings.h"
#include "jobserver/http_ranges.h"

namespace pellomira::jobserver {
namespace {

// Bounds the buffer of a single read, so the memory used does not grow with the file.
constexpr size_t kChunk = 256 * 1024;

// Owns the descriptor and closes it when the last shared_ptr goes. Copying is disabled because two
// owners would close the same descriptor twice.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return Errno("realpath", path);
  return std::string(buf);
}

void Refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

SysTime ModTime(const struct stat& st) {
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(since_epoch));
}

// Changes with every write that changes the size or the modification time.
std::string StrongETag(const struct stat& st) {
  // Nanoseconds keep two writes within one second apart. A file of 255 bytes modified exactly one
  // second after the epoch gets "ff-3b9aca00", quotes included.
  long long nanos = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return fmt::format("\"{:x}-{:x}\"", static_cast<unsigned long long>(st.st_size), nanos);
}

class FileServer {
 public:
  FileServer(std::string prefix, std::string root)
      : prefix_(std::move(prefix)), root_(std::move(root)) {}

  void Serve(const httplib::Request& req, httplib::Response& res) const {
    // cpp-httplib 0.11 would cut the body to the Range itself, blind to If-Range and to the
    // file's size; the decision is ours alone.
    const_cast<httplib::Request&>(req).ranges.clear();

    // The route pattern starts with the prefix, so a path that reaches this point is at least that
    // long.
    std::string relative = req.path.substr(prefix_.size());
    std::string path = root_;
    bool any = false;
    // Empty and "." segments are dropped, so "a//./b" means "a/b". A ".." is refused even where it
    // would stay below the root, as in "a/../b".
    for (const std::string& segment : Split(relative, "/")) {
      // A NUL would end the C string early, and the path opened would differ from the one checked.
      if (segment == ".." || segment.find('\0') != std::string::npos) {
        return Refuse(res, 403, "forbidden\n");
      }
      if (segment.empty() || segment == ".") continue;
      path += "/" + segment;
      any = true;
    }
    // The bare prefix names the directory itself, for which there is no listing.
    if (!any) return Refuse(res, 404, "not found\n");
    auto resolved = RealPath(path);
    if (!resolved.ok()) return Refuse(res, 404, "not found\n");
    // Compared after symbolic links are resolved. The added slash matters: with root "/srv/files",
    // the path "/srv/files-old/x" must not pass.
    if (!StartsWith(*resolved, root_ + "/")) return Refuse(res, 403, "forbidden\n");

    // The resolved path holds no links, so O_NOFOLLOW fails just when a link has since taken the
    // file's place.
    int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Refuse(res, 404, "not found\n");
    // Takes ownership at once, so that the early returns below close the descriptor.
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    // Asks the open descriptor, not the path, so size and time belong to the file that will be
    // sent. A directory can be opened for reading too, hence the type check.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(res, 404, "not found\n");
    Send(req, res, file, st);
  }

 private:
  static void Send(const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<OpenFile> file, const struct stat& st) {
    auto size = static_cast<uint64_t>(st.st_size);
    std::string etag = StrongETag(st);
    SysTime modified = ModTime(st);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", HttpDate(modified));

    RangeDecision range;
    // If If-Range no longer matches, range keeps its default kWhole and the full file goes out
    // with 200. A client resuming a download thus never joins parts of two different versions.
    if (req.has_header("Range") &&
        (!req.has_header("If-Range") ||
         IfRangeMatches(req.get_header_value("If-Range"), etag, modified, SystemClock().Now()))) {
      range = EvaluateRange(req.get_header_value("Range"), size);
    }
    if (range.outcome == RangeOutcome::kUnsatisfiable) {
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return Refuse(res, 416, "");
    }
    uint64_t first = 0;
    uint64_t length = size;
    res.status = 200;
    if (range.outcome == RangeOutcome::kPartial) {
      first = range.first;
      length = range.length;
      res.status = 206;
      // The last position is inclusive: first 200 and length 300 of 1000 bytes give "bytes
      // 200-499/1000".
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
    }
    // The offset passed in counts from the start of the body, so first is added to get the
    // position in the file. Capturing file keeps the descriptor open until the provider is
    // dropped.
    res.set_content_provider(length, "application/octet-stream",
                             [file, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
                               std::string buf(std::min(wanted, kChunk), '\0');
                               ssize_t n = pread(file->Fd(), buf.data(), buf.size(),
                                                 static_cast<off_t>(first + offset));
                               if (n <= 0)
                                 return false;  // read error, or the file shrank while being sent
                               // A short read is enough: cpp-httplib calls again with the next
                               // offset until length bytes are sent.
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             });
  }

  std::string prefix_;
  std::string root_;
};

}  // namespace

Error RegisterFileServer(httplib::Server& http, const std::string& prefix, const std::string& dir) {
  // Resolved once here because Serve compares real paths; a root containing a symbolic link would
  // never match them.
  auto root = RealPath(dir);
  if (!root.ok()) return Wrapf(root.error(), "files directory: {}");
  struct stat st {};
  if (stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("files directory {}: not a directory", *root);
  }
  auto server = std::make_shared<FileServer>(prefix, *root);
  auto handler = [server](const httplib::Request& req, httplib::Response& res) {
    server->Serve(req, res);
  };
  http.Get(prefix + ".*", handler);  // cpp-httplib routes HEAD to the GET handlers
  return {};
}

}  // namespace pellomira::jobserver
