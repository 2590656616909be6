/*
 * Publishes an extraction by hard links under a plan that is stored on disk before the target is
 * touched. A run first loads that plan from the intent file or makes a new one, then links a
 * single file or mirrors a directory, and compares both sides by inode. The intent in the
 * extraction and the marker in the target are the state that successive runs share. Their order
 * matters: the intent comes before the target, and the marker goes only after links and
 * permissions are done.
 */
#include "archive/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/errors.h"
#include "archive/names.h"
#include "archive/newfile.h"
#include "archive/permissions.h"
#include "archive/volume.h"
#include "archive/walk.h"
#include "base/completed_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

bool topMarker(const std::string& rel) { return rel == kMarkerName || rel == kIntentName; }

// Our own files lie only at the top of the extraction directory; inside a published folder the
// same names are payload.
bool ownFile(const PublishPlan& plan, const std::string& rel) {
  return plan.root == "." && topMarker(rel);
}

// An inode number is unique only within its file system, so the device must match too. Two hard
// links to one file agree in both.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same text goes into the intent and into the target's marker; decodePlan reads both.
std::string planJson(const PublishPlan& plan) {
  Json j = Json::object();
  j["version"] = plan.version;
  j["kind"] = plan.kind;
  j["target"] = plan.target;
  j["root"] = plan.root;
  return WriteJson(j);
}

// Checks only the shape of the JSON: a missing or null text field passes. The values are judged by
// the caller, with validPlan for an intent and by comparison with the loaded plan for a marker.
bool decodePlan(std::string_view text, PublishPlan& plan) {
  auto parsed = ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const Json& j = *parsed;
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer()) return false;
  for (const char* key : {"kind", "target", "root"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_string() && !it->is_null()) return false;
  }
  plan.version = static_cast<int>(version->get<int64_t>());
  plan.kind = JsonString(j, "kind");
  plan.target = JsonString(j, "target");
  plan.root = JsonString(j, "root");
  return true;
}

// A name that ValidName accepts only in an altered form is refused, because the plan's text is
// used for paths exactly as it stands.
bool unchangedName(const std::string& name) {
  auto clean = ValidName(name);
  return clean.ok() && *clean == name;
}

// Runs on new plans and on those read back from disk, since an intent may have changed between
// runs, and so may the payload it names.
Error validPlan(const PublishPlan& plan, const std::string& extraction) {
  if (plan.version != 2 || (plan.kind != "file" && plan.kind != "directory") ||
      plan.target.empty() || plan.root.empty()) {
    return kErrPublishIntentInvalid;
  }
  // The target is joined to the archive's directory, so a separator in it could lead to another
  // place.
  if (!unchangedName(plan.target) || plan.target.find_first_of("/\\") != std::string::npos) {
    return kErrPublishIntentInvalid;
  }
  // Unlike the target, the root may have several components. Backslashes become slashes for this
  // check only; the plan keeps its text.
  if (plan.root != "." && !unchangedName(ReplaceAll(plan.root, "\\", "/"))) {
    return kErrPublishIntentInvalid;
  }
  if (plan.kind == "file" && plan.root == ".") return kErrPublishIntentInvalid;
  struct stat st {};
  std::string root = JoinPath(extraction, plan.root);
  // lstat looks at the last component itself, so a link is refused even when it points to a file
  // or directory of the right kind.
  if (::lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return kErrPublishIntentInvalid;
  if (plan.kind == "file" ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return kErrPublishIntentInvalid;
  }
  return {};
}

// Only ENOENT counts as missing. A dangling link counts as present, because lstat does not follow
// it, and other failures are returned as errors.
Result<bool> pathMissing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return Errno("lstat", path);
}

struct LoadedPlan {
  PublishPlan plan;
  // Decides whether a later step creates the target or has to examine one that is already there.
  bool target_missing = false;
};

Result<LoadedPlan> loadOrCreatePlan(const std::string& archive, const std::string& extraction,
                                    const PublishStepHook& hook) {
  const std::string intent = JoinPath(extraction, std::string(kIntentName));
  const std::string dir = DirName(archive);
  auto text = ReadFile(intent);
  // An empty intent is what a crash between its exclusive creation and its write leaves;
  // nothing was published yet, so the plan is simply made again.
  if (text.ok() && text->empty()) {
    // The error put into `text` stands for a missing file, so the code below takes the path for a
    // new plan.
    if (::unlink(intent.c_str()) != 0) return Errno("remove", intent);
    text = Errno("open", intent, ENOENT);
  }
  LoadedPlan loaded;
  if (text.ok()) {
    if (!decodePlan(*text, loaded.plan)) return kErrPublishIntentInvalid;
    if (Error err = validPlan(loaded.plan, extraction)) return err;
    // On a resumed run an existing target is expected. If lstat fails for another reason the
    // target counts as present, so the later steps examine it and do not try to create it.
    auto missing = pathMissing(JoinPath(dir, loaded.plan.target));
    loaded.target_missing = missing.ok() && *missing;
    return loaded;
  }
  // Only a missing intent leads to a new plan. Any other read error stops here, since a target may
  // already have been started under the unread plan.
  if (!IsNotExist(text.error())) return text.error();
  auto plan = DeterminePublishPlan(archive, extraction);
  if (!plan.ok()) return plan.error();
  if (Error err = validPlan(*plan, extraction)) return err;
  auto missing = pathMissing(JoinPath(dir, plan->target));
  if (!missing.ok()) return missing.error();
  // A new plan needs a free target name. Once the intent is written, a later run can take a target
  // found there for one begun under this plan, so this check must come before the write.
  if (!*missing) return kErrDestinationExists;
  if (Error err = WriteNewFile(intent, planJson(*plan), 0600, true)) return err;
  // Flushes the directory entry of the intent before anything appears beside the archive.
  if (Error err = SyncDirectory(extraction)) return err;
  if (hook) {
    if (Error err = hook("intent")) return err;
  }
  loaded.plan = *plan;
  loaded.target_missing = true;
  return loaded;
}

// Walks the payload and looks up each entry's counterpart, so extra entries in the target, such as
// the publishing marker, go unnoticed. It changes nothing and can be run at any point.
Error verifyPublication(const Context& ctx, const std::string& root, const std::string& target,
                        const PublishPlan& plan) {
  if (Error err = ctx.Err()) return err;
  if (plan.kind == "file") {
    struct stat a {
    }, b{};
    if (::lstat(root.c_str(), &a) != 0 || ::lstat(target.c_str(), &b) != 0 || !S_ISREG(a.st_mode) ||
        !S_ISREG(b.st_mode) || !sameFile(a, b)) {
      return kErrPublishedFileChanged;
    }
    return {};
  }
  // The walk covers the payload side only; the engine's own files at its top are skipped because
  // linkTree does not publish them.
  return WalkTree(
      root, [&](const std::string& path, const std::string& rel, const struct stat& st) -> Error {
        if (rel == "." || ownFile(plan, rel)) return {};
        if (rel == ".." || StartsWith(rel, "../")) return kErrUnsafePath;
        std::string counterpart = JoinPath(target, rel);
        struct stat a {
        }, b{};
        if (::lstat(path.c_str(), &a) != 0 || ::lstat(counterpart.c_str(), &b) != 0 ||
            S_ISLNK(a.st_mode) || S_ISLNK(b.st_mode)) {
          return kErrPublishedFileMissing;
        }
        (void)st;
        // Directories cannot be hard-linked, so it is enough that both sides are directories;
        // files must be the same inode.
        if (S_ISDIR(a.st_mode)) return S_ISDIR(b.st_mode) ? Error{} : kErrPublishedFileChanged;
        if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || !sameFile(a, b)) {
          return kErrPublishedFileChanged;
        }
        return {};
      });
}

// Mirrors the root tree under the target: directories created, files hard-linked. Links that
// already are the same file (an interrupted earlier run) are accepted.
Error linkTree(const Context& ctx, const std::string& root, const std::string& target,
               const PublishPlan& plan, const PublishStepHook& hook) {
  // A directory has to be visited before its contents, because its counterpart must exist before
  // files can be linked into it.
  return WalkTree(
      root, [&](const std::string& path, const std::string& rel, const struct stat& st) -> Error {
        if (Error err = ctx.Err()) return err;
        if (rel == "." || ownFile(plan, rel)) return {};
        std::string dest = JoinPath(target, rel);
        if (S_ISLNK(st.st_mode)) return kErrSpecialEntry;
        if (S_ISDIR(st.st_mode)) {
          // Directories stay private to the owner while they are filled;
          // PreparePublishedDirectories opens them once the links are verified.
          if (::mkdir(dest.c_str(), 0700) == 0) return {};
          if (errno != EEXIST) return Errno("mkdir", dest);
          struct stat d {};
          if (::lstat(dest.c_str(), &d) != 0) return Errno("lstat", dest);
          // A directory left by an earlier run is reused, but a file or link in its place is
          // foreign and stops the run.
          return S_ISDIR(d.st_mode) ? Error{} : kErrDestinationExists;
        }
        if (!S_ISREG(st.st_mode)) return kErrSpecialEntry;
        // link() never replaces an existing name, so a foreign file survives and shows up as
        // EEXIST. The inode comparison then tells it from a link made by an earlier run.
        if (::link(path.c_str(), dest.c_str()) != 0) {
          if (errno != EEXIST) return Errno("link", dest);
          struct stat d {};
          if (::lstat(dest.c_str(), &d) != 0) return Errno("lstat", dest);
          if (!S_ISREG(d.st_mode) || !sameFile(st, d)) return kErrDestinationExists;
        }
        if (hook) return hook("link");
        return {};
      });
}

// A read failure gives false, so a directory that cannot be listed is not taken for an empty one.
bool emptyDirectory(const std::string& path) {
  auto names = ReadDirNames(path);
  return names.ok() && names->empty();
}

bool onlyEntry(const std::string& dir, std::string_view name) {
  auto names = ReadDirNames(dir);
  return names.ok() && names->size() == 1 && (*names)[0] == name;
}

Result<std::string> publishFile(const Context& ctx, const LoadedPlan& loaded,
                                const std::string& root, const std::string& target,
                                const PublishStepHook& hook) {
  // Comes before the link, so the file has been prepared by the time its published name appears.
  if (Error err = PrepareCompletedFile(root)) return err;
  if (Error err = ctx.Err()) return err;
  if (::link(root.c_str(), target.c_str()) != 0) {
    int code = errno;
    // A link that is already there is a resumed publication; the verification below decides.
    if (code != EEXIST || loaded.target_missing) {
      return Wrapf(Errno("link", target, code), "archive_destination_exists: {}");
    }
  }
  if (hook) {
    if (Error err = hook("link")) return err;
  }
  if (Error err = verifyPublication(ctx, root, target, loaded.plan)) return err;
  if (hook) {
    if (Error err = hook("verified")) return err;
  }
  return target;
}

// Returns true when the directory publication is already complete.
Result<bool> prepareTargetDirectory(const Context& ctx, const LoadedPlan& loaded,
                                    const std::string& root, const std::string& target,
                                    const PublishStepHook& hook) {
  const std::string marker = JoinPath(target, std::string(kPublishingName));
  const std::string marker_text = planJson(loaded.plan);
  // First case: the target is created here. mkdir fails if the name has been taken since the plan
  // was loaded, so a foreign directory is not adopted.
  if (loaded.target_missing) {
    if (::mkdir(target.c_str(), 0700) != 0) {
      return Wrapf(Errno("mkdir", target), "archive_destination_exists: {}");
    }
    if (hook) {
      if (Error err = hook("target")) return err;
    }
    if (Error err = WriteNewFile(marker, marker_text, 0600, true)) return err;
    if (hook) {
      if (Error err = hook("marker")) return err;
    }
    return false;
  }
  // From here on the target existed when the plan was loaded. Its marker, or the lack of one,
  // tells how far an earlier run got.
  auto text = ReadFile(marker);
  // An empty marker alone in the target is what a crash between the marker's exclusive creation
  // and its write leaves; nothing was linked yet, so the marker is simply written again.
  if (text.ok() && text->empty() && onlyEntry(target, kPublishingName)) {
    if (::unlink(marker.c_str()) != 0) return Errno("remove", marker);
    if (Error err = WriteNewFile(marker, marker_text, 0600, true)) return err;
    return false;
  }
  if (text.ok()) {
    PublishPlan recorded;
    // A marker with an equal plan means an unfinished publication of this payload, and linking
    // continues. A different or unreadable plan belongs to something else.
    if (!decodePlan(*text, recorded) || !(recorded == loaded.plan)) return kErrDestinationExists;
    return false;
  }
  if (!IsNotExist(text.error())) return text.error();
  // Without a marker the target is either finished, as the marker is removed last, or was never
  // marked. A verification without error proves the first case.
  if (!verifyPublication(ctx, root, target, loaded.plan)) return true;
  // The verification may have failed only because of a stop, which must not be reported as a
  // foreign target.
  if (Error err = ctx.Err()) return err;
  // An empty directory without a marker is what a crash between creating the target and
  // writing its marker leaves; the intent proves the target did not exist before.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !emptyDirectory(target)) {
    return kErrDestinationExists;
  }
  if (Error err = WriteNewFile(marker, marker_text, 0600, true)) return err;
  return false;
}

Result<std::string> publishDirectory(const Context& ctx, const LoadedPlan& loaded,
                                     const std::string& root, const std::string& target,
                                     const PublishStepHook& hook) {
  // Hard links share one inode and therefore one mode, so setting the files' modes in the
  // extraction also sets them for the published names. Directories are separate on each side and
  // are handled after linking.
  if (Error err = PrepareReadableTree(ctx, root, loaded.plan.root == ".")) return err;
  auto complete = prepareTargetDirectory(ctx, loaded, root, target, hook);
  if (!complete.ok()) return complete.error();
  // Nothing is linked again here; the published directories are only checked and given their mode
  // once more.
  if (*complete) {
    if (Error err = PreparePublishedDirectories(ctx, root, target)) return err;
    return target;
  }
  if (Error err = linkTree(ctx, root, target, loaded.plan, hook)) return err;
  // Checks the links made now together with those accepted from an earlier run.
  if (Error err = verifyPublication(ctx, root, target, loaded.plan)) return err;
  if (hook) {
    if (Error err = hook("verified")) return err;
  }
  if (Error err = PreparePublishedDirectories(ctx, root, target)) return err;
  if (hook) {
    if (Error err = hook("permissions")) return err;
  }
  const std::string marker = JoinPath(target, std::string(kPublishingName));
  // Removing the marker is the final step. Until then a later run goes through linking,
  // verification and permissions again; afterwards it relies on the verification in
  // prepareTargetDirectory.
  if (::unlink(marker.c_str()) != 0) return Errno("remove", marker);
  if (hook) {
    if (Error err = hook("unmarked")) return err;
  }
  return target;
}

}  // namespace

std::string ArchiveBaseName(const std::string& archive) {
  std::string base = BaseName(archive);
  std::string stem;
  if (LeaderStem(base, stem)) {
    // The stem of a split 7z set still carries the archive suffix: "movie.7z" loses its last 3
    // characters and becomes "movie".
    if (EndsWith(ToLower(stem), ".7z")) stem.resize(stem.size() - 3);
    return stem;
  }
  std::string lower = ToLower(base);
  for (std::string_view suffix : {".tar.gz", ".tgz", ".tar", ".zip", ".rar", ".7z"}) {
    // The suffix is matched in lower case but cut from the original, so "Album.TAR.GZ" gives
    // "Album". A file named just ".zip" gives an empty name, which DeterminePublishPlan refuses.
    if (EndsWith(lower, suffix)) return base.substr(0, base.size() - suffix.size());
  }
  return base;
}

Error SyncDirectory(const std::string& dir) {
  // O_DIRECTORY makes the open fail for anything that is not a directory.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir);
  (void)::fsync(fd);
  ::close(fd);
  return {};
}

// Chooses the plan from the number of files at any depth and from the top-level names, leaving out
// the engine's marker files. It writes nothing.
Result<PublishPlan> DeterminePublishPlan(const std::string& archive,
                                         const std::string& extraction) {
  auto names = ReadDirNames(extraction);
  if (!names.ok()) return names.error();
  std::vector<std::string> top;
  for (const std::string& name : *names) {
    if (!topMarker(name)) top.push_back(name);
  }
  int files = 0;
  std::string last_file;
  Error err = WalkTree(
      extraction, [&](const std::string&, const std::string& rel, const struct stat& st) -> Error {
        if (rel == "." || topMarker(rel)) return {};
        if (S_ISLNK(st.st_mode)) return kErrSpecialEntry;
        // The marker's name is refused at every depth, since a payload entry with it could be
        // confused with the marker in the target.
        if (BaseName(rel) == kPublishingName) return kErrReservedPath;
        if (S_ISDIR(st.st_mode)) return {};
        if (!S_ISREG(st.st_mode)) return kErrSpecialEntry;
        ++files;
        last_file = rel;
        return {};
      });
  if (err) return err;
  if (files == 0) return kErrNoPayloadFiles;
  PublishPlan plan;
  plan.kind = "directory";
  // Only files are counted, so the directories around a single file are dropped: with "a/b/c.txt"
  // alone the root is "a/b/c.txt" and the target "c.txt".
  if (files == 1) {
    plan.kind = "file";
    plan.target = BaseName(last_file);
    plan.root = last_file;
    if (auto name = ValidName(plan.target); !name.ok()) return name.error();
    return plan;
  }
  struct stat st {};
  // With "show/1" and "show/2" the one top-level directory is the root, and "show" is not nested
  // in a second folder. A second top-level name leads to the case below.
  if (top.size() == 1 && ::lstat(JoinPath(extraction, top[0]).c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    plan.target = top[0];
    plan.root = top[0];
    return plan;
  }
  plan.target = ArchiveBaseName(archive);
  plan.root = ".";
  if (plan.target.empty()) return kErrInvalidDestination;
  if (auto name = ValidName(plan.target); !name.ok()) return name.error();
  return plan;
}

Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& archive,
                                         const std::string& extraction,
                                         const PublishStepHook& hook) {
  struct stat st {};
  // lstat refuses a link here even if it points to a directory.
  if (::lstat(extraction.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrStagingInvalid;
  auto loaded = loadOrCreatePlan(archive, extraction, hook);
  if (!loaded.ok()) return loaded.error();
  const std::string dir = DirName(archive);
  const std::string target = JoinPath(dir, loaded->plan.target);
  const std::string root = JoinPath(extraction, loaded->plan.root);
  auto published = loaded->plan.kind == "file" ? publishFile(ctx, *loaded, root, target, hook)
                                               : publishDirectory(ctx, *loaded, root, target, hook);
  if (!published.ok()) return published.error();
  // Flushes the directory that holds the new name, after the publication has succeeded.
  if (Error err = SyncDirectory(dir)) return err;
  return published;
}

Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& archive,
                                         const std::string& extraction) {
  return PublishSameDirectory(ctx, archive, extraction, nullptr);
}

// Takes the plan the same way as a publication, so it expects the intent to be there still.
// Without one a new plan is made: an existing target is then refused, and a missing one gets an
// intent written before the comparison fails.
Error VerifyPublishedSameDirectory(const Context& ctx, const std::string& archive,
                                   const std::string& extraction) {
  auto loaded = loadOrCreatePlan(archive, extraction, nullptr);
  if (!loaded.ok()) return loaded.error();
  return verifyPublication(ctx, JoinPath(extraction, loaded->plan.root),
                           JoinPath(DirName(archive), loaded->plan.target), loaded->plan);
}

}  // namespace pellomira::archive
