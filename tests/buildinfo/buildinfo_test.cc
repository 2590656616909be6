/*
 * Passes raw build stamps through Clean and checks the normalised fields, then the version text
 * and the start-up log lines made from a cleaned Info.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace pellomira::buildinfo {
namespace {

TEST(BuildInfoTest, CleanAppliesRulesAndFallbacks) {
  // Values are given by position: version, platform, architecture, variant, language, commit,
  // date. Reordering the members of Info would shift them without a compile error. The leading v
  // is dropped from the variant as well as from the version, and a date of blanks counts as empty.
  Info raw{" v2.0.1 ", "", "", "vheadless", "DE", "", "  "};
  Info got = Clean(raw);
  EXPECT_EQ(got.Version, "2.0.1");
  EXPECT_EQ(got.Platform, "linux");
  EXPECT_FALSE(got.Arch.empty());
  EXPECT_EQ(got.Variant, "headless");
  EXPECT_EQ(got.Language, "de");
  EXPECT_EQ(got.BuildCommit, "unknown");
  EXPECT_EQ(got.BuildDate, "unknown");

  Info empty = Clean(Info{});
  EXPECT_EQ(empty.Version, "dev");
  EXPECT_EQ(empty.Variant, "unknown");
  EXPECT_EQ(empty.Language, "en");
}

TEST(BuildInfoTest, LanguageOnlyTwoLetters) {
  // "de-DE" is not shortened to "de", and "fr" falls back to "en" although it has two letters.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"DE", "de"}, {" de ", "de"}, {"de-DE", "en"}, {"", "en"}, {"fr", "en"}};
  for (const auto& c : cases) {
    Info raw;
    raw.Language = c.in;
    EXPECT_EQ(Clean(raw).Language, c.want) << c.in;
  }
}

TEST(BuildInfoTest, VersionTextAndStartLines) {
  Info info = Clean(Info{"1.2.3", "windows", "386", "headless", "de", "abc", "2026-01-01"});
  EXPECT_EQ(info.VersionText(),
            "pellomira 1.2.3\ncommit abc\nbuilt 2026-01-01\nwindows/386\nheadless\nlanguage de");
  std::vector<std::string> want = {"pellomira client starting", "version=1.2.3",    "commit=abc",
                                   "build_date=2026-01-01",     "platform=windows", "arch=386",
                                   "variant=headless",          "language=de"};
  EXPECT_EQ(info.StartLogLines(), want);
  // The commit line stays in the text with its fallback when no commit was stamped.
  Info no_commit = Clean(Info{"1", "", "", "", "", "", ""});
  EXPECT_NE(no_commit.VersionText().find("commit unknown"), std::string::npos);
}

}  // namespace
}  // namespace pellomira::buildinfo
