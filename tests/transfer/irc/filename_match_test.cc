/*
 * Pins how an offered filename is judged against the expected one, together with the helpers that
 * clean names and split them. Each table row fixes the verdict and also the rule that gave it, so
 * a change that reaches the same verdict by another rule still fails. The helper test checks
 * cleaning, extensions, brackets and tokens one by one, which narrows down the step that moved.
 */
#include "transfer/irc/filename_match.h"

#include <gtest/gtest.h>

namespace pellomira::transfer {
namespace {

TEST(FilenameMatchDetailed, EveryRule) {
  struct Case {
    std::string expected, offered;
    bool matched;
    std::string rule;
  };
  // Some rows mark a limit from both sides. Four shared tokens of five match, while two of three
  // and two of four do not. Containment depends on length: the 14 letters of Longtitlewords are
  // enough, the 10 of Shorttitle are not.
  const Case cases[] = {
      {"", "a.mkv", false, "empty"},
      {"a.mkv", "   ", false, "empty"},
      {"My  File.MKV", "my_file.mkv", true, "exact"},
      {"show.mkv", "show.avi", false, "extension_mismatch"},
      {"noext", "noext.mkv", false, "extension_mismatch"},
      {"Show.Name.mkv", "show.name.mkv.", false, "extension_mismatch"},
      {"archive.tar.gz", "ARCHIVE.TAR.gz", true, "exact"},
      {"Show.Name.S01E02.1080p.mkv", "show name s01e02 1080p.mkv", true, "core_exact"},
      {"[Group] Great Series - 01 [1080p].mkv", "Great.Series.01.mkv", true, "core_exact"},
      {"Alpha.Beta.Gamma.Delta.Epsilon.mkv", "Alpha.Beta.Gamma.Delta.Zeta.mkv", true,
       "token_high_overlap"},
      {"Alpha.Beta.Gamma.mkv", "Alpha.Beta.Zeta.mkv", false, "different"},
      {"Alpha.Beta.Gamma.Delta.mkv", "Alpha.Beta.Zeta.Omega.mkv", false, "different"},
      {"Longtitlewords.mkv", "Longtitlewords.Extended.mkv", true, "core_contains"},
      {"Shorttitle.mkv", "Shorttitle.Extended.mkv", false, "different"},
      {"Totally.Different.mkv", "Something.Else.mkv", false, "different"},
  };
  for (const Case& c : cases) {
    FilenameMatch got = FilenameMatchDetailed(c.expected, c.offered);
    EXPECT_EQ(got.Matched, c.matched) << c.expected << " / " << c.offered;
    EXPECT_EQ(got.Rule, c.rule) << c.expected << " / " << c.offered;
  }
}

TEST(FilenameMatchDetailed, BaseExactForATrailingDot) {
  // "name" and "name." have no extension each and the same base.
  FilenameMatch got = FilenameMatchDetailed("Name", "name.");
  EXPECT_TRUE(got.Matched);
  EXPECT_EQ(got.Rule, "base_exact");
}

TEST(FilenameHelpers, Table) {
  EXPECT_EQ(CleanFilename("  My   File  .MKV "), "my_file_.mkv");
  EXPECT_EQ(FilenameExt("a.b.MKV"), "mkv");
  EXPECT_EQ(FilenameExt("trailing."), "");
  EXPECT_EQ(FilenameExt("none"), "");
  EXPECT_EQ(StripFilenameExt("a.b.mkv"), "a.b");
  EXPECT_EQ(StripFilenameExt("none"), "none");
  EXPECT_EQ(StripBracketSegments("[grp]_name_(2020)_{x}"), "name");
  EXPECT_EQ(StripBracketSegments("a)b"), "ab");
  // Brackets nest: b follows the inner closing bracket but is still inside the outer one, so a
  // plain in-or-out flag would wrongly give "bc".
  EXPECT_EQ(StripBracketSegments("((a)b)c"), "c");
  EXPECT_EQ(CoreFilenameBase("[g] a-b_c.d"), "abcd");
  // Pieces that are half digits or more (s01e02, 1080p, x264) are not significant.
  EXPECT_EQ(SignificantFilenameTokens("Show.Name.S01E02.1080p.x264-GRP"),
            (std::vector<std::string>{"show", "name", "grp"}));
  // One digit in four characters is under half, so the token stays.
  EXPECT_EQ(SignificantFilenameTokens("ab1c"), (std::vector<std::string>{"ab1c"}));
  // Here ab is dropped for its length, the next two for their digits, and the repeated show is
  // kept once.
  EXPECT_EQ(SignificantFilenameTokens("ab 1234 a12 show show"), (std::vector<std::string>{"show"}));
}

}  // namespace
}  // namespace pellomira::transfer
