// Process entry: version query, start lines, localizer, then the application driver.
#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/log.h"
#include "base/log_form.h"
#include "buildinfo/buildinfo.h"
#include "config/load.h"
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
  ChooseLogStderrForm();
  for (const std::string& line : info.StartLogLines()) LogLine(line);
  localization::Localizer localizer(info.Language);
  // Flags are parsed here: an undefined flag exits 2 with the usage, -h exits 0.
  config::Config cfg = config::Load(&localizer, argc, argv);
  if (Error err = app::Run(cfg, info)) {
    Logf("client stopped with error: {}", err);
    WriteStderrText(localizer.UserError(err.message()) + "\n", 3);
    return 1;
  }
  return 0;
}
