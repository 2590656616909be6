/*
 * Checks the rules that turn a requested directory and file name into an output path.
 * SafeDownloadPath validates and joins the parts below a root, ChooseNewJobOutput picks a name no
 * other download holds, AvailableOutputSlot tells whether a name is taken, and PartialNameFits
 * checks that the name still fits once ".part" is added. Most cases are tables of inputs with the
 * exact path or error message expected, so rewording a message breaks them. Each test works in its
 * own temporary directory, and files or links created early in a test decide what later calls in
 * it return.
 */
#include "journal/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

namespace fs = std::filesystem;

// Tags in the expected names are this id without dashes, cut to 12 characters: "3f2a9c1e-7b44-..."
// becomes "3f2a9c1e7b44".
const std::string kJobID = "3f2a9c1e-7b44-4c1d-9e0a-55aa66bb77cc";

TEST(SafeDownloadPathTest, RefusesUnsafeNamesAndDirectories) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  struct Case {
    std::string root;
    std::string dir;
    std::string name;
    std::string error;
  };
  // Built by count because a plain string literal would end at the NUL and the byte would never
  // reach the check.
  const std::string nul(1, '\0');
  // A root of only blanks counts as missing. The partial-file endings are refused in either letter
  // case, since a download with such a name could clash with another one's working files. "a/.."
  // is refused even though it would resolve to the root itself: a ".." component is rejected, not
  // cleaned away.
  const std::vector<Case> cases = {
      {"", "", "a.mkv", "download_root_missing"},
      {" \t", "", "a.mkv", "download_root_missing"},
      {root, "", "", "invalid_download_filename"},
      {root, "", ".", "invalid_download_filename"},
      {root, "", "..", "invalid_download_filename"},
      {root, "", "../a.mkv", "invalid_download_filename"},
      {root, "", "/etc/passwd", "invalid_download_filename"},
      {root, "", "a\\b.mkv", "invalid_download_filename"},
      {root, "", "a" + nul + ".mkv", "invalid_download_filename"},
      {root, "", "a\r.mkv", "invalid_download_filename"},
      {root, "", "a\n.mkv", "invalid_download_filename"},
      {root, "", "movie.mkv.part", "invalid_download_filename"},
      {root, "", "movie.mkv.PART", "invalid_download_filename"},
      {root, "", "movie.mkv.part.meta.json", "invalid_download_filename"},
      {root, "..", "a.mkv", "invalid_download_directory"},
      {root, "a/../b", "a.mkv", "invalid_download_directory"},
      {root, "a/..", "a.mkv", "invalid_download_directory"},
      {root, "/etc", "a.mkv", "invalid_download_directory"},
      {root, "a\\..\\..", "a.mkv", "invalid_download_directory"},
      {root, "a" + nul + "b", "a.mkv", "invalid_download_directory"},
      {root, "a\r\nb", "a.mkv", "invalid_download_directory"},
  };
  for (const Case& c : cases) {
    auto p = SafeDownloadPath(c.root, c.dir, c.name);
    ASSERT_FALSE(p.ok()) << "dir=" << c.dir << " name=" << c.name;
    EXPECT_EQ(p.error().message(), c.error) << "dir=" << c.dir << " name=" << c.name;
  }
  EXPECT_FALSE(fs::exists(root));  // nothing was created on the way
}

TEST(SafeDownloadPathTest, JoinsAndCleansInsideTheRoot) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  struct Case {
    std::string dir;
    std::string name;
    std::string want;
  };
  // Only a component that is exactly ".." is dangerous, so "a..b", "..c" and "..x" pass unchanged.
  // Single dots and doubled or trailing slashes are cleaned away, while spaces are kept, even a
  // leading one.
  const std::vector<Case> cases = {
      {"shows/s01", "movie.mkv", root + "/shows/s01/movie.mkv"},
      {"", "movie.mkv", root + "/movie.mkv"},
      {"a/./b", "x.bin", root + "/a/b/x.bin"},
      {"a//b/", "x.bin", root + "/a/b/x.bin"},
      {".", "x.bin", root + "/x.bin"},
      {"a..b/..c", "..x", root + "/a..b/..c/..x"},
      {"sp ace", " lead.bin", root + "/sp ace/ lead.bin"},
  };
  for (const Case& c : cases) {
    auto p = SafeDownloadPath(root, c.dir, c.name);
    ASSERT_TRUE(p.ok()) << c.dir << ": " << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
  // A relative root becomes absolute against the working directory.
  auto cwd = fs::current_path();
  fs::current_path(tmp.Path());
  auto rel = SafeDownloadPath("root", "d", "f.bin");
  // The working directory belongs to the whole process, so it is restored before the assertions; a
  // failing ASSERT returns at once and would leave later tests in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, root + "/d/f.bin");
}

TEST(SafeDownloadPathTest, RefusesSymbolicLinksAnywhereBelowTheRoot) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  fs::create_directories(root + "/real/sub");
  fs::create_directories(tmp.Join("outside"));
  fs::create_directory_symlink(tmp.Join("outside"), root + "/escape");
  // This link stays inside the root and is still refused, so the rule concerns links as such and
  // not where they lead.
  fs::create_directory_symlink(root + "/real", root + "/inner");
  fs::create_symlink(tmp.Join("outside/victim"), root + "/real/file.bin");
  // Neither this target nor "outside/victim" exists, so a check that followed links would see
  // nothing at both names and let them through.
  fs::create_symlink(tmp.Join("nowhere"), root + "/real/dangling.bin");
  struct Case {
    std::string dir;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"escape", "a.bin"},
                                         {"escape/deeper/more", "a.bin"},
                                         {"inner/sub", "a.bin"},
                                         {"real", "file.bin"},
                                         {"real", "dangling.bin"}}) {
    auto p = SafeDownloadPath(root, c.dir, c.name);
    ASSERT_FALSE(p.ok()) << c.dir << "/" << c.name;
    EXPECT_EQ(p.error().message(), "download_path_symlink") << c.dir << "/" << c.name;
  }
  // The root itself may be a link (the user's choice); only what lies below it is checked.
  fs::create_directory_symlink(root, tmp.Join("root-link"));
  EXPECT_TRUE(SafeDownloadPath(tmp.Join("root-link"), "real/sub", "a.bin").ok());
  // A file where a directory is expected is an inspection error, returned as such.
  tmp.WriteFile("root/plain", "x");
  // "plain" is a regular file, so the failure surfaces one component further down, when
  // "plain/sub" is inspected, and the message names that path.
  auto p = SafeDownloadPath(root, "plain/sub", "a.bin");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "lstat " + root + "/plain/sub: not a directory");
}

TEST(ChooseNewJobOutputTest, KeepsFreePathAndTagsCollisions) {
  testing::TempDir tmp;
  // Returns the chosen path relative to the temporary directory, or an empty string on error. It
  // uses EXPECT because ASSERT needs a function returning void.
  auto choose = [&](const std::string& name, const std::string& job = kJobID) {
    auto p = ChooseNewJobOutput(tmp.Join(name), job);
    EXPECT_TRUE(p.ok()) << name << ": " << p.error().message();
    return p.ok() ? p->substr(tmp.Path().size() + 1) : std::string();
  };
  EXPECT_EQ(choose("movie.mkv"), "movie.mkv");
  tmp.WriteFile("movie.mkv", "x");
  EXPECT_EQ(choose("movie.mkv"), "movie.3f2a9c1e7b44.mkv");
  tmp.WriteFile("movie.3f2a9c1e7b44.mkv.part", "x");  // a partial file occupies its slot
  EXPECT_EQ(choose("movie.mkv"), "movie.3f2a9c1e7b44.1.mkv");
  // The metadata file alone also blocks a name, so the search moves from number 1 to 2.
  tmp.WriteFile("movie.3f2a9c1e7b44.1.mkv.part.meta.json", "{}");
  EXPECT_EQ(choose("movie.mkv"), "movie.3f2a9c1e7b44.2.mkv");

  struct Case {
    std::string name;
    std::string want;
  };
  // The tag goes before the extension, and some double extensions stay whole whatever their letter
  // case, with that case preserved. Only volume 001 keeps its archive extension attached;
  // "set.7z.002" is split at the last dot. A dot in a directory name is not an extension, and
  // ".hidden" counts as an empty stem plus extension.
  const std::vector<Case> cases = {
      {"backup.TAR.GZ", "backup.3f2a9c1e7b44.TAR.GZ"},
      {"b.tar.bz2", "b.3f2a9c1e7b44.tar.bz2"},
      {"c.tar.xz", "c.3f2a9c1e7b44.tar.xz"},
      {"set.7z.001", "set.3f2a9c1e7b44.7z.001"},
      {"set.ZIP.001", "set.3f2a9c1e7b44.ZIP.001"},
      {"set.7z.002", "set.7z.3f2a9c1e7b44.002"},
      {"noext", "noext.3f2a9c1e7b44"},
      {"dir.v2/noext", "dir.v2/noext.3f2a9c1e7b44"},
      {".hidden", ".3f2a9c1e7b44.hidden"},
  };
  for (const Case& c : cases) {
    tmp.WriteFile(c.name, "x");
    EXPECT_EQ(choose(c.name), c.want);
  }
  tmp.WriteFile("short.bin", "x");
  // An id shorter than 12 characters after its dashes are removed is used whole.
  EXPECT_EQ(choose("short.bin", "ab-cd"), "short.abcd.bin");
}

TEST(ChooseNewJobOutputTest, RefusesBadJobIDsAndGivesUpAfterAHundred) {
  testing::TempDir tmp;
  tmp.WriteFile("f.bin", "x");
  const std::string path = tmp.Join("f.bin");
  EXPECT_EQ(ChooseNewJobOutput(path, "").error().message(), "download_job_id_missing");
  // Nothing is left once the dashes are removed, so this counts as missing and not as invalid.
  EXPECT_EQ(ChooseNewJobOutput(path, "----").error().message(), "download_job_id_missing");
  // The last id has 11 ASCII letters and then a two-byte UTF-8 character, so cutting at 12 bytes
  // would split that character.
  for (const std::string& job :
       {std::string("../../etc"), std::string("a/b"), std::string("a\\b"), std::string("a\nb"),
        std::string("a") + std::string(1, '\0'), std::string("abcdefghijk\xc3\xa9")}) {
    EXPECT_EQ(ChooseNewJobOutput(path, job).error().message(), "download_job_id_invalid") << job;
  }
  // A free path needs no tag, so even a bad id is not looked at.
  EXPECT_TRUE(ChooseNewJobOutput(tmp.Join("free.bin"), "").ok());
  // A tag that would turn the name into a partial-file name skips to the numbered names.
  tmp.WriteFile("noext", "x");
  auto p = ChooseNewJobOutput(tmp.Join("noext"), "part");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, tmp.Join("noext.part.1"));

  tmp.WriteFile("f.3f2a9c1e7b44.bin", "x");
  // With the plain and tagged names already taken, this fills every numbered name from 1 to 99 and
  // leaves no candidate.
  for (int n = 1; n <= 99; ++n) tmp.WriteFile("f.3f2a9c1e7b44." + std::to_string(n) + ".bin", "x");
  EXPECT_EQ(ChooseNewJobOutput(path, kJobID).error().message(), "download_filename_collision");
  ::unlink(tmp.Join("f.3f2a9c1e7b44.99.bin").c_str());
  // Freeing number 99 makes the call succeed again, which shows that 99 is still tried.
  EXPECT_EQ(*ChooseNewJobOutput(path, kJobID), tmp.Join("f.3f2a9c1e7b44.99.bin"));
}

TEST(AvailableOutputSlotTest, AnyOfTheThreeNamesOccupiesTheSlot) {
  testing::TempDir tmp;
  const std::string p = tmp.Join("x.bin");
  EXPECT_TRUE(AvailableOutputSlot(p));
  for (const char* suffix : {"", ".part", ".part.meta.json"}) {
    fs::create_symlink(tmp.Join("nowhere"), p + suffix);  // even a dangling link counts
    EXPECT_FALSE(AvailableOutputSlot(p)) << suffix;
    // Removes the link itself, not its target, so each pass tests one suffix with the other two
    // names free.
    fs::remove(p + suffix);
  }
  // An inspection error other than "not found" counts as occupied.
  tmp.WriteFile("file", "x");
  EXPECT_FALSE(AvailableOutputSlot(tmp.Join("file/x.bin")));
}

TEST(PartialNameFitsTest, NameWithPartMustFitTheFileSystem) {
  testing::TempDir tmp;
  const long limit = ::pathconf(tmp.Path().c_str(), _PC_NAME_MAX);
  // Guards the subtraction below: a negative length cast to size_t would become huge, and pathconf
  // returns -1 when it has no limit to report.
  ASSERT_GT(limit, 5);
  const auto name = [](long n) { return std::string(static_cast<size_t>(n), 'a'); };
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {tmp.Join(name(limit - 5)), true},
      {tmp.Join(name(limit - 4)), false},  // the name itself would still fit
      {tmp.Join("not/yet/made/" + name(limit - 5)), true},
      {tmp.Join("not/yet/made/" + name(limit)), false},
  };
  for (const Case& c : cases) {
    Error err = PartialNameFits(c.path);
    EXPECT_EQ(err.ok(), c.fits) << c.path.size();
    if (!c.fits) {
      EXPECT_TRUE(Is(err, kErrInvalidDownloadFilename)) << err.message();
    }
  }
  // The admission's path check refuses such a name like any other invalid one.
  auto refused = SafeDownloadPath(tmp.Path(), "", std::string(static_cast<size_t>(limit - 4), 'a'));
  EXPECT_TRUE(!refused.ok() && Is(refused.error(), kErrInvalidDownloadFilename));
}

}  // namespace
}  // namespace pellomira::journal
