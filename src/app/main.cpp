// Process entry: version query, start lines, localizer, then the application driver.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "localization/localizer.h"

int main(int argc, char** argv) {
  using namespace pellomira;
  buildinfo::Info info = buildinfo::Current();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--version" || arg == "-version") {
      std::printf("%s\n", info.VersionText().c_str());
      return 0;
    }
  }
  for (const std::string& line : info.StartLogLines()) LogLine(line);
  localization::Localizer localizer(info.Language);
  (void)localizer;
  return 0;
}
