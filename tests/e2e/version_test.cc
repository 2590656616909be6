// The binary's start: version query and start lines.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pellomira {
namespace {

TEST(VersionTest, VersionAnywhereWinsOverBadFlags) {
  // The query comes last in the second and third cases, so the binary must look past an unknown
  // flag and a stray word to find it; the third also takes a single dash.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-bogus", "--version"}, {"x", "-version"}}) {
    std::vector<std::string> argv = {PELLOMIRA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("pellomira ")) << r.out;
    EXPECT_NE(r.out.find("\nlanguage "), std::string::npos);
    // Counts newlines, so a line added to the version text or a missing final newline fails here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(VersionTest, LookalikesAreNotVersionQueries) {
  testing::TempDir home;
  auto r = testing::RunProcess({PELLOMIRA_BIN, "--versions"},
                               {{"HOME", home.Path()}, {"XDG_CONFIG_HOME", home.Join("cfg")}});
  // The exit code is left unchecked: only the output tells a start from a version query.
  EXPECT_EQ(r.out.find("commit "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("pellomira client starting"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pellomira
