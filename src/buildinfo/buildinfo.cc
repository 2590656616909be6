/*
 * Turns the raw stamped build values into a cleaned Info and renders that as text. Current feeds
 * the stamp constants through Clean, which trims each value and replaces blank ones, so the two
 * output methods can join the fields without handling blanks.
 */
#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "buildinfo/stamp.h"

namespace pellomira::buildinfo {
namespace {

// Trims again after the "v", so " v 1.2 " becomes "1.2"; a lone "v" ends up empty and gives the
// fallback. Only one "v" goes: "vv1" yields "v1".
std::string DropV(const std::string& raw, const char* fallback) {
  std::string s = Trim(raw);
  if (StartsWith(s, "v")) s = Trim(s.substr(1));
  return s.empty() ? fallback : s;
}

std::string NormalizeBuildLanguage(const std::string& raw) {
  return ToLower(Trim(raw)) == "de" ? "de" : "en";
}

std::string OrDefault(const std::string& raw, const char* fallback) {
  std::string s = Trim(raw);
  return s.empty() ? fallback : s;
}

}  // namespace

Info Clean(const Info& in) {
  Info out;
  out.Version = DropV(in.Version, "dev");
  out.Platform = OrDefault(in.Platform, kRunningPlatform);
  out.Arch = OrDefault(in.Arch, kRunningArch);
  out.Variant = DropV(in.Variant, "unknown");
  out.Language = NormalizeBuildLanguage(in.Language);
  out.BuildCommit = DropV(in.BuildCommit, "unknown");
  out.BuildDate = DropV(in.BuildDate, "unknown");
  return out;
}

Info Current() {
  return Clean(Info{kStampVersion, kStampPlatform, kStampArch, kStampVariant, kStampLanguage,
                    kStampCommit, kStampDate});
}

std::string Info::VersionText() const {
  // Language is normalised again here because an Info can be filled without going through Clean.
  return fmt::format("pellomira {}\ncommit {}\nbuilt {}\n{}/{}\n{}\nlanguage {}", Version,
                     BuildCommit, BuildDate, Platform, Arch, Variant,
                     NormalizeBuildLanguage(Language));
}

std::vector<std::string> Info::StartLogLines() const {
  return {"pellomira client starting", "version=" + Version,   "commit=" + BuildCommit,
          "build_date=" + BuildDate,   "platform=" + Platform, "arch=" + Arch,
          "variant=" + Variant,        "language=" + Language};
}

}  // namespace pellomira::buildinfo
