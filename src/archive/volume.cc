/*
 * Works out from file names alone which files form one archive, then checks and hashes them.
 * CollectVolumes sends numbered sets through its own directory scan, other ".rar" files to
 * CollectClassicRARVolumes, and returns anything else as a set of one. Both scans gather paths in
 * a map keyed by volume number, which exposes duplicates and gaps and gives the final order.
 * VolumeSignature depends on that order, since the position of a volume goes into the hash.
 */
#include "archive/volume.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <map>

#include "archive/digest.h"
#include "archive/errors.h"
#include "archive/walk.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// Counts the whole set. In a classic set the ".rar" itself takes one place, leaving 127 for the
// others.
constexpr int kMaxVolumes = 128;

const RE2& rarLeader() {
  // The second group keeps its leading zeros because CollectVolumes takes the digit width from it.
  // "part1" and "part001" match, "part10" does not.
  static const RE2 re(R"((?i)^(.+)\.part(0*1)\.rar$)");
  return re;
}
const RE2& sevenZipLeader() {
  // The stem keeps its ".7z": movie.7z.001 yields "movie.7z" and "001".
  static const RE2 re(R"((?i)^(.+\.7z)\.(0*1)$)");
  return re;
}
const RE2& rarPart() {
  static const RE2 re(R"((?i)^(.+)\.part([0-9]+)\.rar$)");
  return re;
}
const RE2& sevenZipVolume() {
  static const RE2 re(R"((?i)^(.+\.7z)\.([0-9]+)$)");
  return re;
}
const RE2& classicRARVolume() {
  static const RE2 re(R"((?i)^(.+)\.([r-z])([0-9]{2})$)");
  return re;
}

// Parses a volume number; false when it is not a decimal number that fits.
bool parseNumber(const std::string& digits, long long& out) {
  // Callers pass text matched as one or more digits, so digits[0] exists, and what can still fail
  // is a number too large.
  return ParseInt64(digits, out) && digits[0] != '+' && digits[0] != '-';
}

// A volume must be a regular file with content.
Error checkVolumeFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link to a good volume is refused as well.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return kErrVolumeInvalid;
  }
  return {};
}

// The extension as filepath.Ext gives it: from the last dot of the base name.
std::string extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

}  // namespace

bool VolumeLeader(std::string_view path) {
  std::string base = BaseName(path);
  return RE2::FullMatch(base, rarLeader()) || RE2::FullMatch(base, sevenZipLeader());
}

bool LaterVolume(std::string_view path) {
  std::string base = BaseName(path);
  return RE2::FullMatch(base, rarPart()) || RE2::FullMatch(base, sevenZipVolume());
}

bool LeaderStem(std::string_view base, std::string& stem) {
  std::string name(base);
  return RE2::FullMatch(name, rarLeader(), &stem) || RE2::FullMatch(name, sevenZipLeader(), &stem);
}

Result<std::vector<std::string>> CollectVolumes(const std::string& path) {
  std::string base = BaseName(path);
  std::string stem, number;
  if (!RE2::FullMatch(base, rarLeader(), &stem, &number) &&
      !RE2::FullMatch(base, sevenZipLeader(), &stem, &number)) {
    // Such an archive may still have .r00 files beside it, which only a directory scan can tell.
    if (ToLower(extension(base)) == ".rar") return CollectClassicRARVolumes(path);
    return std::vector<std::string>{path};
  }
  // All parts must be numbered with the leader's digit count: beside show.part01.rar, a
  // show.part2.rar is a naming conflict.
  const size_t width = number.size();
  const std::string dir = DirName(path);
  auto names = ReadDirNames(dir);
  if (!names.ok()) return names.error();
  const RE2& part = EndsWith(ToLower(base), ".rar") ? rarPart() : sevenZipVolume();
  std::map<long long, std::string> found;
  for (const std::string& name : *names) {
    std::string name_stem, digits;
    if (!RE2::FullMatch(name, part, &name_stem, &digits)) continue;
    // Files of other sets in the same directory are ignored; only those with this stem, in any
    // letter case, can cause an error.
    if (!EqualFold(name_stem, stem)) continue;
    if (digits.size() != width) return kErrVolumeNamingConflict;
    long long n = 0;
    if (!parseNumber(digits, n) || n < 1 || n > kMaxVolumes) return kErrVolumeCountLimit;
    if (found.count(n)) return kErrVolumeDuplicate;
    found[n] = JoinPath(dir, name);
  }
  if (found.empty() || found.size() > kMaxVolumes) return kErrVolumeSetInvalid;
  // The scan must have found the given file itself as number 1. Cleaning both paths keeps a mere
  // difference in spelling, such as a leading "./", from failing the test.
  if (!found.count(1) || CleanPath(found[1]) != CleanPath(path)) return kErrVolumeSetInvalid;
  std::vector<std::string> set;
  // Keys are unique and at least 1, so the set is complete exactly when 1 to size are all present.
  // With 1, 2 and 4 the size is 3, and the lookup of 3 reports the gap.
  for (long long n = 1; n <= static_cast<long long>(found.size()); ++n) {
    auto it = found.find(n);
    if (it == found.end()) return kErrVolumeMissing;
    if (Error err = checkVolumeFile(it->second)) return err;
    set.push_back(it->second);
  }
  return set;
}

Result<std::vector<std::string>> CollectClassicRARVolumes(const std::string& path) {
  std::string base = BaseName(path);
  std::string stem = base.substr(0, base.size() - extension(base).size());
  const std::string dir = DirName(path);
  auto names = ReadDirNames(dir);
  if (!names.ok()) return names.error();
  std::map<long long, std::string> found;
  for (const std::string& name : *names) {
    std::string name_stem, letter, digits;
    if (!RE2::FullMatch(name, classicRARVolume(), &name_stem, &letter, &digits)) continue;
    if (!EqualFold(name_stem, stem)) continue;
    long long n = 0;
    if (!parseNumber(digits, n)) return kErrVolumeNamingConflict;
    // Letters continue the count in hundreds: r00 is 1, r99 is 100, s00 is 101. The last index
    // accepted is 127, which is s26.
    long long index = (ToLower(letter)[0] - 'r') * 100 + n + 1;
    if (index >= kMaxVolumes) return kErrVolumeCountLimit;
    if (found.count(index)) return kErrVolumeDuplicate;
    found[index] = JoinPath(dir, name);
  }
  std::vector<std::string> set{path};
  // With no later volumes found the loop does not run, and the archive is returned as a set of
  // one.
  for (long long i = 1; i <= static_cast<long long>(found.size()); ++i) {
    auto it = found.find(i);
    if (it == found.end()) return kErrVolumeMissing;
    if (Error err = checkVolumeFile(it->second)) return err;
    set.push_back(it->second);
  }
  return set;
}

Result<std::string> VolumeSignature(const Context& ctx, const std::vector<std::string>& volumes) {
  if (volumes.size() <= 1) return std::string();
  Sha256 hash;
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (Error err = ctx.Err()) return err;
    struct stat st {};
    if (::lstat(volumes[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrVolumeInvalid;
    // Putting position and size before the content makes the volume boundaries count: the same
    // bytes split differently give another signature.
    std::string header = fmt::format("volume:{}:size:{}", i, static_cast<long long>(st.st_size));
    // The NUL separates the size's digits from the content that follows.
    header.push_back('\0');
    hash.Update(header);
    if (Error err = HashFileInto(ctx, volumes[i], hash)) return err;
  }
  return hash.HexDigest();
}

}  // namespace pellomira::archive
