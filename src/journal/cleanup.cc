#include "journal/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "journal/dir_list.h"
#include "base/json_fields.h"
#include "base/state_file.h"

namespace pellomira::journal {
namespace {

constexpr Duration kDefaultTTL = std::chrono::hours(168);
constexpr int64_t kMaxSideFileSize = 1 << 20;
constexpr std::string_view kMetaSuffix = ".meta.json";

struct Counters {
  int parts = 0;
  int metas = 0;
  int orphans = 0;
};

bool readUsableMeta(const std::string& path) {
  bool too_large = false;
  Result<std::string> data = readBoundedFile(path, kMaxSideFileSize, too_large);
  if (!data.ok() || too_large) return false;
  Result<partMeta> meta = partMeta::Decode(*data);
  return meta.ok() && meta->usable();
}

class Cleaner {
 public:
  Cleaner(Duration ttl, SysTime now) : ttl_(ttl), now_(now) {}

  void walk(const std::string& dir) {
    Result<std::vector<DirEntry>> entries = listDir(dir);
    if (!entries.ok()) {
      Logf("cleanup: skip {}: {}", dir, entries.error());
      return;
    }
    for (const DirEntry& e : *entries) {
      std::string path = JoinPath(dir, e.Name);
      if (e.Type == EntryType::kDirectory) {
        walk(path);
      } else {
        visitFile(path);
      }
    }
  }

  void visitFile(const std::string& path) {
    std::string lower = ToLower(BaseName(path));
    if (EndsWith(lower, ".part.meta.json")) {
      orphanCandidate(path);
    } else if (EndsWith(lower, ".part")) {
      partial(path);
    }
  }

  const Counters& counters() const { return counters_; }

 private:
  void orphanCandidate(const std::string& path) {
    std::string part =
        EndsWith(path, kMetaSuffix) ? path.substr(0, path.size() - kMetaSuffix.size()) : path;
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 || errno != ENOENT) return;
    // Already gone means its partial file's clean-up took it earlier in this walk.
    if (::unlink(path.c_str()) != 0 && errno == ENOENT) return;
    ++counters_.orphans;
  }

  void partial(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      Logf("cleanup: info fail {}: {}", path, Errno("lstat", path));
      return;
    }
    SysTime mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string meta = path + std::string(kMetaSuffix);
    if (now_ - mtime <= ttl_ && readUsableMeta(meta)) return;
    (void)::unlink(path.c_str());
    ++counters_.parts;
    if (::unlink(meta.c_str()) == 0) ++counters_.metas;
  }

  Duration ttl_;
  SysTime now_;
  Counters counters_;
};

}  // namespace

Result<partMeta> partMeta::Decode(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (Error err = requireObject(*parsed, "partMeta")) return err;
  partMeta m;
  JsonFields f(*parsed, "partMeta");
  f.String("url", m.URL);
  f.String("kind", m.Kind);
  f.Int("version", m.Version);
  f.String("source_sha256", m.SourceSHA256);
  f.Int("expected_bytes", m.ExpectedBytes);
  f.Int("checkpoint_bytes", m.CheckpointBytes);
  f.String("checkpoint_sha256", m.CheckpointSHA256);
  if (f.err()) return f.err();
  return m;
}

bool partMeta::usable() const {
  if (!TrimView(URL).empty()) return true;
  return Kind == "dcc_resume" && Version == 1 && SourceSHA256.size() == 64 && ExpectedBytes > 0 &&
         CheckpointBytes >= 0 && CheckpointBytes <= ExpectedBytes &&
         (CheckpointBytes == 0 || CheckpointSHA256.size() == 64);
}

Error CleanupPartialsTTL(const std::string& root, Duration ttl) {
  return CleanupPartialsTTL(root, ttl, std::chrono::system_clock::now());
}

Error CleanupPartialsTTL(const std::string& root, Duration ttl, SysTime now) {
  std::string base = Trim(root);
  if (base.empty()) return {};
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errno("stat", base);
  }
  Cleaner cleaner(ttl <= Duration::zero() ? kDefaultTTL : ttl, now);
  if (S_ISDIR(st.st_mode)) {
    cleaner.walk(base);
  } else {
    cleaner.visitFile(base);
  }
  const Counters& c = cleaner.counters();
  if (c.parts > 0 || c.metas > 0 || c.orphans > 0) {
    Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", c.parts, c.metas, c.orphans,
         base);
  }
  return {};
}

}  // namespace pellomira::journal
