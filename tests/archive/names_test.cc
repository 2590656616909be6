/*
 * Runs three path helpers over tables of literal strings: ValidName gives back a cleaned relative
 * path or an error, Supported says whether a path names an archive that can be opened, and FoldKey
 * lower-cases a name. Each table row carries its own expected answer, so a new rule is covered by
 * adding a row. The tests share no state and create no files.
 */
#include "archive/names.h"

#include <gtest/gtest.h>

#include "archive/errors.h"

namespace pellomira::archive {
namespace {

TEST(ValidNameTest, Table) {
  struct Case {
    std::string name;
    std::string want;  // "!" = archive_unsafe_path
  };
  // 220 bytes is the longest component accepted and 221 the shortest refused.
  const std::string c220(220, 'x'), c221(221, 'x');
  std::string long_name;
  while (long_name.size() < 4097) long_name += "abcdefg/";
  // The loop ends at 4104 bytes; the cut to 4097 leaves 512 seven-letter components and a final
  // "a", so only the total length can cause the refusal.
  long_name.resize(4097);
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/file", "dir/sub/file"},
      {"./a/b/", "a/b"},
      {"././a", "a"},
      {"a/", "a"},
      {"./", ""},
      {".", ""},
      {"COM0", "COM0"},
      {"com10.txt", "com10.txt"},
      {"comx", "comx"},
      {"LPT", "LPT"},
      {"nul_file", "nul_file"},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {c220, c220},
      {"", "!"},
      {"../a", "!"},
      {"a/../b", "!"},
      {"a/..", "!"},
      {"/a", "!"},
      {"/", "!"},
      {"a\\b", "!"},
      {"..\\a", "!"},
      {std::string("a\0b", 3), "!"},
      {"C:x", "!"},
      {"c:/windows", "!"},
      {"a/./b", "!"},
      {"a//b", "!"},
      {"a//", "!"},
      {"con.txt", "!"},
      {"Aux", "!"},
      {"dir/NUL.tar.gz", "!"},
      {"prn", "!"},
      {"LPT1", "!"},
      {"com1.txt", "!"},
      {"lpt9", "!"},
      {"name.", "!"},
      {"dir./x", "!"},
      {"name ", "!"},
      {"dir /x", "!"},
      {"..", "!"},
      {"./..", "!"},
      {c221, "!"},
      {"ok/" + c221, "!"},
      {long_name, "!"},
  };
  for (const Case& c : cases) {
    auto got = ValidName(c.name);
    // An empty want is a real result, since "." and "./" clean to nothing; a refusal therefore
    // needs a mark of its own.
    if (c.want == "!") {
      ASSERT_FALSE(got.ok()) << "accepted " << c.name;
      EXPECT_TRUE(Is(got.error(), kErrUnsafePath));
      EXPECT_EQ(got.error().message(), "archive_unsafe_path");
    } else {
      ASSERT_TRUE(got.ok()) << "rejected " << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(SupportedTest, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  // Of a split set only the first volume counts. The part10 row catches a match on the leading 1
  // alone.
  const Case cases[] = {
      {"/d/a.zip", true},
      {"a.ZIP", true},
      {"a.tar", true},
      {"a.tar.gz", true},
      {"a.TGZ", true},
      {"a.rar", true},
      {"a.7z", true},
      {"show.part1.rar", true},
      {"show.part01.rar", true},
      {"show.part001.RAR", true},
      {"movie.7z.001", true},
      {"movie.7z.1", true},
      {"show.part2.rar", false},
      {"show.part10.rar", false},
      {"movie.7z.002", false},
      {"a.gz", false},
      {"a.txt", false},
      {"a.zip.part", false},
      {"a.r00", false},
      {"zip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Supported(c.path), c.want) << c.path;
}

TEST(FoldKeyTest, LowersAsciiAndUnicodeKeepsOtherBytes) {
  EXPECT_EQ(FoldKey("ReadMe.TXT"), "readme.txt");
  EXPECT_EQ(FoldKey("\xc3\x84pfel"), "\xc3\xa4pfel");          // Äpfel
  EXPECT_EQ(FoldKey("\xce\xa3\xce\xb9"), "\xcf\x83\xce\xb9");  // Σι
  // 0xff cannot occur in UTF-8, yet the letter before it is still lowered.
  EXPECT_EQ(FoldKey("A\xff"), "a\xff");                        // invalid UTF-8 kept
}

}  // namespace
}  // namespace pellomira::archive
