/*
 * Reads a configuration file and passes its text to the caller's predicate, then renames the file
 * within its own directory when either step fails. An empty error covers three outcomes: nothing
 * to preserve, content accepted, or file moved aside.
 */
#include "config/preserve.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace pellomira::config {
namespace {

// "20260307T170405Z": no colons, so the name is portable.
std::string CompactUTC() {
  std::string t = FormatRFC3339UTCSeconds(SystemClock().Now());
  return ReplaceAll(ReplaceAll(t, "-", ""), ":", "");
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Error PreserveUnreadable(const std::string& path,
                         const std::function<bool(std::string_view text)>& valid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = ReadFile(path, {.regular_only = true});
  if (text.ok() && valid(*text)) return {};
  std::string reason = text.ok() ? "malformed" : "unreadable";
  std::string aside = path + ".corrupt-" + CompactUTC();
  // Two calls within one second get the same stamp; the suffixes -1, -2 and so on keep rename from
  // replacing the earlier copy.
  for (int i = 1; Exists(aside); ++i) {
    aside = path + ".corrupt-" + CompactUTC() + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) return Errno("rename", path);
  Logf("configuration file {} was {}; moved it aside to {}", path, reason, aside);
  return {};
}

}  // namespace pellomira::config
