/*
 * Extracts an archive into a directory beside it, named after it with .extracted appended, so that
 * the result appears whole or not at all. ExtractArchive fingerprints the volumes, checks the free
 * space, unpacks into a hidden staging directory, expands nested archives, writes a marker with
 * the digests and renames the staging directory into place. FinishedDirectory later recognises
 * that marker, so a repeated job returns the existing result. On an early return the StagingDir
 * destructor removes the partial output.
 */
#include "archive/extract.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "archive/diskspace.h"
#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/names.h"
#include "archive/nested.h"
#include "archive/newfile.h"
#include "archive/permissions.h"
#include "archive/preflight.h"
#include "archive/rename.h"
#include "archive/volume.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// The output of markerJson must stay within this size, or FinishedDirectory does not accept the
// marker.
constexpr off_t kMaxMarkerBytes = 256;

// Removes the staging directory with everything in it unless it was handed over.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error is dropped: a destructor has no way to report it, and the overload with ec does
    // not throw for file system errors.
    std::filesystem::remove_all(path_, ec);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The directory lies beside the destination so that the final rename stays on one file system.
// mkdtemp replaces the X characters in tmpl itself.
Result<std::string> makeStagingDir(const std::string& parent) {
  std::string tmpl = JoinPath(parent, ".pellomira-extract-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Errno("mkdir", tmpl);
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    // Taken before rmdir, which may overwrite errno.
    Error err = Errno("chmod", tmpl);
    ::rmdir(tmpl.c_str());
    return err;
  }
  return tmpl;
}

std::string markerJson(const std::string& digest, const std::string& signature) {
  Json marker = Json::object();
  marker["version"] = 1;
  marker["sha256"] = digest;
  if (!signature.empty()) marker["volume_digest"] = signature;
  return WriteJson(marker);
}

// Checked before extracting and again just before the rename: an existing destination is
// either our finished result or in the way.
// Returns true when it is our finished result.
Result<bool> existingDestination(const std::string& dest, const std::string& digest,
                                 const std::string& signature) {
  struct stat st {};
  // lstat also finds a dangling link, which therefore counts as being in the way.
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Errno("lstat", dest);
  }
  if (FinishedDirectory(dest, digest, signature)) return true;
  return kErrDestinationExists;
}

// The suffix picks the reader, ignoring case: A.TAR.GZ ends in .gz and is read as a compressed
// TAR. Whatever matches no earlier test goes to the TAR reader, so a further format accepted by
// Supported needs its own branch here.
Error runReader(Extractor& ex, const std::string& archive,
                const std::vector<std::string>& volumes) {
  std::string lower = ToLower(archive);
  if (EndsWith(lower, ".zip")) return ex.ExtractZIP(archive);
  if (EndsWith(lower, ".rar") || EndsWith(lower, ".7z") || VolumeLeader(archive)) {
    return ex.ExtractSevenZip(archive, volumes);
  }
  return ex.ExtractTAR(archive, EndsWith(lower, ".gz") || EndsWith(lower, ".tgz"));
}

}  // namespace

Result<std::string> ExtractVerifiedNestedProgress(const Context& ctx, const std::string& archive,
                                                  const std::string& digest, Limits limits,
                                                  int nested_depth, ProgressFunc progress) {
  if (digest.size() != 64) return kErrDigestMissing;
  if (nested_depth < 0 || nested_depth > 3) return kErrNestedDepthInvalid;
  return ExtractArchive(ctx, archive, digest, limits, nested_depth, std::move(progress));
}

Result<std::string> ExtractArchive(const Context& ctx, const std::string& archive,
                                   const std::string& digest, Limits limits, int nested_depth,
                                   ProgressFunc progress) {
  if (!Supported(archive)) return kErrFormatUnsupported;
  limits = WithDefaults(limits);
  auto report = [&](std::string_view phase, int64_t done, int64_t total) {
    if (progress) progress(phase, done, total);
  };

  auto volumes = CollectVolumes(archive);
  if (!volumes.ok()) return volumes.error();
  auto signature = VolumeSignature(ctx, *volumes);
  if (!signature.ok()) return signature.error();

  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) return Errno("lstat", archive);
  if (!S_ISREG(st.st_mode)) return kErrSourceNotRegular;

  const std::string dest = archive + ".extracted";
  // Without a digest nothing counts as finished, so any existing destination is an error.
  auto exists = existingDestination(dest, digest, *signature);
  if (!exists.ok()) return exists.error();
  if (*exists) return dest;

  report("preflight", 0, 0);
  auto estimate = EstimateOutputBytes(ctx, archive, limits);
  if (!estimate.ok()) return estimate.error();
  const std::string parent = DirName(dest);
  if (Error err = CheckExtractionSpace(parent, *estimate, limits.DiskReserveBytes)) return err;

  auto staging_path = makeStagingDir(parent);
  if (!staging_path.ok()) return staging_path.error();
  StagingDir staging(*staging_path);
  Extractor ex(ctx, staging.Path(), limits, progress, *estimate);
  report("extracting", 0, *estimate);

  if (Error err = runReader(ex, archive, *volumes)) return err;
  if (Error err = ctx.Err()) return err;

  if (nested_depth >= 1) {
    report("nested", ex.WrittenBytes(), *estimate);
    if (Error err = ExpandNested(ctx, staging.Path(), limits, nested_depth)) return err;
  }
  if (!signature->empty()) {
    // Taken again after the reading is done, to catch a volume replaced or modified meanwhile.
    auto again = VolumeSignature(ctx, *volumes);
    if (!again.ok()) return again.error();
    if (*again != *signature) return kErrVolumeChanged;
  }
  if (!digest.empty()) {
    if (ex.ReservedKey(ToLower(kMarkerName)) || ex.ReservedKey(ToLower(kIntentName))) {
      return kErrReservedPath;
    }
    // Written inside staging so that it arrives with the rename: a result published with a digest
    // does not appear at the destination without its marker.
    std::string marker = JoinPath(staging.Path(), std::string(kMarkerName));
    if (Error err = WriteNewFile(marker, markerJson(digest, *signature), 0600, true)) return err;
  }

  // Another run may have published during the extraction. Its matching result is used, and staging
  // is removed on return.
  exists = existingDestination(dest, digest, *signature);
  if (!exists.ok()) return exists.error();
  if (*exists) return dest;
  if (Error err = PrepareReadableTree(ctx, staging.Path())) return err;
  report("publishing", ex.WrittenBytes(), *estimate);
  // Never replaces whatever may have appeared at the destination meanwhile.
  if (Error err = RenameNoReplace(staging.Path(), dest)) return err;
  // Only after a successful rename, when the path no longer belongs to this object.
  staging.Release();
  return dest;
}

bool FinishedDirectory(const std::string& dir, const std::string& digest,
                       const std::string& volume_signature) {
  if (digest.empty()) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string marker = JoinPath(dir, std::string(kMarkerName));
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxMarkerBytes) {
    return false;
  }
  auto text = ReadFile(marker);
  // The size is checked again because the file can grow between lstat and the read.
  if (!text.ok() || text->size() > static_cast<size_t>(kMaxMarkerBytes)) return false;
  auto parsed = ParseJson(*text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const Json& m = *parsed;
  auto version = m.find("version");
  if (version == m.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return false;
  }
  // markerJson leaves out volume_digest when the signature is empty, so an absent field has to
  // read as an empty string.
  return JsonString(m, "sha256") == digest && JsonString(m, "volume_digest") == volume_signature;
}

}  // namespace pellomira::archive
