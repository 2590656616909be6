// The seven values stamped into the build.
#pragma once

#include <string>
#include <vector>

namespace pellomira::buildinfo {

struct Info {
  std::string Version;
  std::string Platform;
  std::string Arch;
  std::string Variant;
  std::string Language;
  std::string BuildCommit;
  std::string BuildDate;

  // "pellomira V\ncommit C\nbuilt D\nP/A\nVARIANT\nlanguage L" (six lines, no final line feed).
  std::string VersionText() const;
  // The eight start log lines.
  std::vector<std::string> StartLogLines() const;
};

// Cleans raw stamped values (trimming, dropping one leading "v", fallbacks).
Info Clean(const Info& stamped);
// The cleaned values of this build.
Info Current();

}  // namespace pellomira::buildinfo
