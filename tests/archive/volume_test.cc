/*
 * Runs CollectVolumes and VolumeSignature on real files in temporary directories. The collection
 * test is table driven: each case fills its own directory, passes the path of one archive and
 * compares either the ordered list of full paths or the error code. The other tests cover an
 * archive that does not exist, and the signature, whose expected value is rebuilt by hand from
 * headers and contents. No state passes between the tests.
 */
#include "archive/volume.h"

#include <gtest/gtest.h>

#include "archive/errors.h"
#include "archive_maker.h"

namespace pellomira::archive {
namespace {

using testing::TempDir;
using testing::WriteBytes;

TEST(VolumeTest, CollectionRules) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created with content, "name=" creates an empty file
    std::string archive;
    std::vector<std::string> want;  // the set in order, or {"!code"}
  };
  // Some sets break two rules at once and so pin which error wins. The files part001 and part129
  // also leave a gap, yet the count limit is reported; part2 and part02 share number 2, yet the
  // naming conflict is. In the classic scheme .rar is followed by r00 to r99 and then s00, so s27
  // is volume 1 + 100 + 28 = 129.
  const Case cases[] = {
      {"rar set of three",
       {"movie.part1.rar", "movie.part2.rar", "movie.part3.rar", "other.part4.rar"},
       "movie.part1.rar",
       {"movie.part1.rar", "movie.part2.rar", "movie.part3.rar"}},
      {"letter case of stems is ignored",
       {"Movie.part01.rar", "MOVIE.PART02.RAR"},
       "Movie.part01.rar",
       {"Movie.part01.rar", "MOVIE.PART02.RAR"}},
      {"width conflict",
       {"movie.part1.rar", "movie.part2.rar", "movie.part3.rar", "movie.part02.rar"},
       "movie.part1.rar",
       {"!archive_volume_naming_conflict"}},
      {"gap",
       {"movie.part1.rar", "movie.part3.rar"},
       "movie.part1.rar",
       {"!archive_volume_missing"}},
      {"7z set",
       {"movie.7z.001", "movie.7z.002"},
       "movie.7z.001",
       {"movie.7z.001", "movie.7z.002"}},
      {"empty volume",
       {"movie.7z.001", "movie.7z.002="},
       "movie.7z.001",
       {"!archive_volume_invalid"}},
      {"number 129",
       {"movie.part001.rar", "movie.part129.rar"},
       "movie.part001.rar",
       {"!archive_volume_count_limit"}},
      {"duplicate number",
       {"movie.7z.001", "movie.7z.002", "MOVIE.7z.002"},
       "movie.7z.001",
       {"!archive_volume_duplicate"}},
      {"classic rar",
       {"movie.rar", "movie.r00", "movie.r01", "film.r02"},
       "movie.rar",
       {"movie.rar", "movie.r00", "movie.r01"}},
      {"classic rar alone", {"movie.rar"}, "movie.rar", {"movie.rar"}},
      {"classic rar gap",
       {"movie.rar", "movie.r00", "movie.r02"},
       "movie.rar",
       {"!archive_volume_missing"}},
      {"classic rar duplicate",
       {"movie.rar", "movie.r00", "movie.r01", "movie.R01"},
       "movie.rar",
       {"!archive_volume_duplicate"}},
      {"classic rar s27", {"movie.rar", "movie.s27"}, "movie.rar", {"!archive_volume_count_limit"}},
      {"classic rar empty", {"movie.rar", "movie.r00="}, "movie.rar", {"!archive_volume_invalid"}},
      {"plain archive", {"a.zip", "a.z01"}, "a.zip", {"a.zip"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (std::string f : c.files) {
      // The marker is stripped before the file is created, so "movie.7z.002=" becomes a zero-byte
      // movie.7z.002.
      bool empty = f.back() == '=';
      if (empty) f.pop_back();
      WriteBytes(dir.Join(f), empty ? "" : "data:" + f);
    }
    auto got = CollectVolumes(dir.Join(c.archive));
    // A single entry starting with '!' means failure, and the rest of it is the exact error
    // message. No file name in the table starts with '!', so the two meanings cannot collide.
    if (c.want.size() == 1 && c.want[0][0] == '!') {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want[0].substr(1)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    std::vector<std::string> want;
    // The table holds bare names, but the collected set holds full paths, so each wanted name is
    // joined to this case's directory first. The comparison is by position, which also checks the
    // order.
    for (const std::string& w : c.want) want.push_back(dir.Join(w));
    EXPECT_EQ(*got, want) << c.name;
  }
}

// A sibling volume on disk does not make up for the named archive: part2 exists, part1 does not,
// and the whole set is refused.
TEST(VolumeTest, LeaderMustBeTheArchive) {
  TempDir dir;
  WriteBytes(dir.Join("movie.part2.rar"), "x");
  auto got = CollectVolumes(dir.Join("movie.part1.rar"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrVolumeSetInvalid));
}

TEST(VolumeTest, SignatureCoversOrderSizesAndContent) {
  TempDir dir;
  WriteBytes(dir.Join("a"), "first");
  WriteBytes(dir.Join("b"), "second");
  auto ctx = Context::Background();
  // A single file has an empty signature, not a hash of its one volume.
  EXPECT_EQ(*VolumeSignature(ctx, {dir.Join("a")}), "");
  // The zero byte is appended separately because a string built from a literal stops at the first
  // NUL. The sizes match the contents: "first" has 5 bytes, "second" has 6.
  std::string header0 = std::string("volume:0:size:5") + '\0';
  std::string header1 = std::string("volume:1:size:6") + '\0';
  std::string want = Sha256Hex(header0 + "first" + header1 + "second");
  EXPECT_EQ(*VolumeSignature(ctx, {dir.Join("a"), dir.Join("b")}), want);
  // The same contents swapped between the files give another signature.
  WriteBytes(dir.Join("a"), "second");
  // After the swap volume 0 has size 6 and volume 1 size 5, so both the headers and the content
  // order differ from the first hash.
  WriteBytes(dir.Join("b"), "first");
  EXPECT_NE(*VolumeSignature(ctx, {dir.Join("a"), dir.Join("b")}), want);

  auto missing = VolumeSignature(ctx, {dir.Join("a"), dir.Join("gone")});
  EXPECT_TRUE(Is(missing.error(), kErrVolumeInvalid));
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(VolumeSignature(cancelled, {dir.Join("a"), dir.Join("b")}).error(), kErrCanceled));
}

}  // namespace
}  // namespace pellomira::archive
