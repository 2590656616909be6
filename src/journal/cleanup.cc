/*
 * Finds and deletes stale partial downloads and their side files. CleanupPartialsTTL inspects the
 * root and gives a Cleaner the age limit, the reference time and the receipt targets; the Cleaner
 * walks the tree, sorts files by name ending and counts as it goes, and the totals are logged at
 * the end. ReceiptTargets supplies the set that decides whether a partial without a side file may
 * be removed, so a caller gathers it before the clean-up.
 */
#include "journal/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/part_meta.h"
#include "base/strings.h"
#include "journal/dir_list.h"
#include "journal/history.h"

namespace pellomira::journal {
namespace {

constexpr Duration kDefaultTTL = std::chrono::hours(168);
constexpr std::string_view kMetaSuffix = ".meta.json";

struct Counters {
  int parts = 0;
  int metas = 0;
  int orphans = 0;
};

// A side file that cannot be read and one that reads but is not usable give the same answer, and
// either makes its partial removable at any age.
bool readUsableMeta(const std::string& path) {
  Result<PartMeta> meta = ReadPartMeta(path);
  return meta.ok() && meta->Usable();
}

// Archive results and the archive queue's staging directories hold the contents of archives,
// whose "*.part" names are data, not interrupted downloads.
bool archiveOutput(std::string_view name) {
  return EndsWith(name, ".extracted") || StartsWith(name, ".pellomira-extract-");
}

class Cleaner {
 public:
  Cleaner(Duration ttl, SysTime now, const std::set<std::string>& receipt_targets)
      : ttl_(ttl), now_(now) {
    // Normalised with CleanPath, as the lookup in Partial is, so differences in spelling that it
    // removes do not hide a match.
    for (const std::string& t : receipt_targets) targets_.insert(CleanPath(t));
  }

  void Walk(const std::string& dir) {
    Result<std::vector<DirEntry>> entries = ListDir(dir);
    if (!entries.ok()) {
      Logf("cleanup: skip {}: {}", dir, entries.error());
      return;
    }
    for (const DirEntry& e : *entries) {
      std::string path = JoinPath(dir, e.Name);
      // A symbolic link is listed as kSymlink, so it is never entered, which also rules out link
      // cycles; it goes to VisitFile, where unlink would remove the link and not its target.
      if (e.Type == EntryType::kDirectory) {
        if (!archiveOutput(e.Name)) Walk(path);
      } else {
        VisitFile(path);
      }
    }
  }

  void VisitFile(const std::string& path) {
    std::string lower = ToLower(BaseName(path));
    if (EndsWith(lower, ".part.meta.json")) {
      OrphanCandidate(path);
    } else if (EndsWith(lower, ".part")) {
      Partial(path);
    }
  }

  const Counters& Totals() const { return counters_; }

 private:
  void OrphanCandidate(const std::string& path) {
    // "a/x.part.meta.json" gives "a/x.part".
    std::string part =
        EndsWith(path, kMetaSuffix) ? path.substr(0, path.size() - kMetaSuffix.size()) : path;
    struct stat st {};
    // Only ENOENT proves that the partial is gone; after another failure, such as a denied
    // permission, the side file stays.
    if (::lstat(part.c_str(), &st) == 0 || errno != ENOENT) return;
    // Already gone means its partial file's clean-up took it earlier in this walk.
    if (::unlink(path.c_str()) != 0 && errno == ENOENT) return;
    ++counters_.orphans;
  }

  void Partial(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      Logf("cleanup: info fail {}: {}", path, Errno("lstat", path));
      return;
    }
    // Seconds and nanoseconds are added before the cast, so the age keeps as much precision as
    // SysTime can hold.
    SysTime mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string meta = path + std::string(kMetaSuffix);
    struct stat meta_st {};
    if (::lstat(meta.c_str(), &meta_st) != 0 && errno == ENOENT) {
      // Without a side file the partial may be another program's (a browser's download folder):
      // only one a receipt names as its target is ours to remove.
      std::string target = path.substr(0, path.size() - std::string_view(".part").size());
      // On this path age plays no part: a receipt match is enough for removal.
      if (!targets_.contains(CleanPath(target))) return;
    } else if (now_ - mtime <= ttl_ && readUsableMeta(meta)) {
      return;
    }
    (void)::unlink(path.c_str());
    ++counters_.parts;
    // Removed after the partial, so if the process stops in between, the side file left behind is
    // an orphan that a later walk can collect.
    if (::unlink(meta.c_str()) == 0) ++counters_.metas;
  }

  Duration ttl_;
  SysTime now_;
  std::set<std::string> targets_;
  Counters counters_;
};

}  // namespace

std::set<std::string> ReceiptTargets(const std::string& journal_dir) {
  std::set<std::string> targets;
  Result<std::vector<DirEntry>> entries = ListDir(journal_dir);
  // Failures only shrink the set, which leads to fewer removals, not more.
  if (!entries.ok()) return targets;
  for (const DirEntry& e : *entries) {
    if (e.Type != EntryType::kRegular || !EndsWith(e.Name, ".json")) continue;
    Result<DownloadReceipt> r = ReadHistoryReceipt(JoinPath(journal_dir, e.Name));
    if (r.ok()) targets.insert(r->TargetPath);
  }
  return targets;
}

Error CleanupPartialsTTL(const std::string& root, Duration ttl,
                         const std::set<std::string>& receipt_targets) {
  return CleanupPartialsTTL(root, ttl, receipt_targets, SystemClock().Now());
}

Error CleanupPartialsTTL(const std::string& root, Duration ttl,
                         const std::set<std::string>& receipt_targets, SysTime now) {
  std::string base = Trim(root);
  if (base.empty()) return {};
  struct stat st {};
  // stat follows links, unlike the lstat calls in the walk, so a root that is itself a link to a
  // directory is still cleaned.
  if (::stat(base.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errno("stat", base);
  }
  Cleaner cleaner(ttl <= Duration::zero() ? kDefaultTTL : ttl, now, receipt_targets);
  if (S_ISDIR(st.st_mode)) {
    cleaner.Walk(base);
  } else {
    // A root that is a single file gets the same name and age rules as a file found in the walk.
    cleaner.VisitFile(base);
  }
  const Counters& c = cleaner.Totals();
  if (c.parts > 0 || c.metas > 0 || c.orphans > 0) {
    Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", c.parts, c.metas, c.orphans,
         base);
  }
  return {};
}

}  // namespace pellomira::journal
