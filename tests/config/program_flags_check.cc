// The program parses its flags at start: usage, exit codes and catalog help texts.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "localization/localizer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellomira::config {
namespace {

using testing::RunProcess;

TEST(ProgramFlagsTest, HelpUndefinedFlagAndVersion) {
  testing::TempDir home;
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.Path()},
                                            {"HOME", home.Path()}};
  localization::Localizer l(buildinfo::Current().Language);

  testing::ProcessResult help = RunProcess({PELLOMIRA_EXE, "-h"}, env);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage of " PELLOMIRA_EXE ":\n"), std::string::npos) << help.err;
  for (const char* key : {"flag.config", "flag.repair", "flag.webui_addr", "flag.headless"}) {
    EXPECT_NE(help.err.find("\t" + l.T(key)), std::string::npos) << key << "\n" << help.err;
  }
  EXPECT_NE(help.err.find("pellomira client starting"), std::string::npos);

  testing::ProcessResult bad = RunProcess({PELLOMIRA_EXE, "--nope"}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope\nUsage of "), std::string::npos)
      << bad.err;

  // The version query comes before flag parsing, so other arguments do not matter.
  testing::ProcessResult version = RunProcess({PELLOMIRA_EXE, "--nope", "-version"}, env);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(StartsWith(version.out, "pellomira ")) << version.out;
}

}  // namespace
}  // namespace pellomira::config
