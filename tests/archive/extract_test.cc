/*
 * Runs ExtractVerifiedNestedProgress on archives built on the spot and compares the directory it
 * leaves, the marker file in it and the error messages with exact expectations. MakeWithTool
 * writes a fixed source tree, packs it with a command line tool and returns the archive's path
 * with the tree that extraction must give back. A test passes the archive's SHA-256 as the
 * expected digest, and on success finds the output beside the archive, under the same name plus
 * ".extracted". The marker in that directory decides what a later run does: FinishedDirectory
 * accepts it for the same digest and signature, and otherwise the run is refused.
 */
#include "archive/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/names.h"
#include "archive/preflight.h"
#include "archive/rename.h"
#include "archive_maker.h"
#include "base/json.h"

namespace pellomira::archive {
namespace {

using testing::FileSha256;
using testing::Names;
using testing::RunTool;
using testing::TempDir;
using testing::Tree;
using testing::WriteBytes;

// The source tree every tool-made archive below holds.
std::map<std::string, std::string> MakeSourceTree(const std::string& dir) {
  // The contents add up to 6 + 300000 + 15 + 0 = 300021 bytes, a sum that the progress and
  // estimate tests repeat, so a change here must be carried there. The name with the umlaut is
  // split into two literals because a hex escape takes in as many hex digits as follow, and the
  // "be" of "ber" would be read as part of it.
  std::map<std::string, std::string> files = {
      {"readme.txt", "hello\n"},
      {"docs/guide.md", testing::Payload(300000, 1)},
      {"docs/deep/\xc3\xbc"
       "ber.txt",
       "non-ASCII name\n"},  // über.txt
      {"empty.bin", ""},
  };
  // The parent directories docs and docs/deep are not made beforehand; this relies on WriteBytes
  // creating them.
  for (auto& [name, data] : files) WriteBytes(JoinPath(dir, name), data);
  // No file lies in this directory, so it needs its own call. It shows that directories without
  // content survive packing and extraction.
  EXPECT_TRUE(MkdirAll(JoinPath(dir, "emptydir"), 0755).ok());
  return files;
}

// Adds the directories to the file map in the form Tree uses: a key ending in a slash with empty
// content. The slash is what tells "emptydir/" from an empty file such as "empty.bin". A new
// directory in MakeSourceTree needs an entry here as well.
std::map<std::string, std::string> ExpectedTree(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> want = {{"docs/", ""}, {"docs/deep/", ""}, {"emptydir/", ""}};
  for (auto& [name, data] : files) want[name] = data;
  return want;
}

// The expected tree comes from the map that filled the source directory, not from reading the disk
// back, so a mistake in packing shows up as a difference.
struct Made {
  std::string path;
  std::map<std::string, std::string> want;
};

// Makes an archive of the standard tree with a real tool.
Made MakeWithTool(const TempDir& dir, const std::string& kind) {
  // The source and the archive get sibling directories. The archive therefore cannot be packed
  // into itself, and a test can list "out" to see just what extraction left there.
  std::string src = dir.Join("src");
  auto files = MakeSourceTree(src);
  // The kind is also the file suffix, from which the extractor tells the format: "tar.gz" gives
  // archive.tar.gz.
  std::string out = dir.Join("out/archive." + kind);
  EXPECT_TRUE(MkdirAll(dir.Join("out"), 0755).ok());
  // The tool runs inside the source directory, so the stored names are relative to it. Packing "."
  // makes tar store names with a leading "./", which must not show in the extracted tree.
  if (kind == "zip") RunTool(src, {"zip", "-qr", out, "."});
  if (kind == "tar") RunTool(src, {"tar", "-cf", out, "."});
  if (kind == "tar.gz") RunTool(src, {"tar", "-czf", out, "."});
  // This kind lists the top-level names instead of ".", so its entries have no "./" prefix, and it
  // asks for the pax format. A new top-level item in MakeSourceTree must be added to this list
  // too, or the extracted tree will lack it.
  if (kind == "tgz")
    RunTool(src,
            {"tar", "--format=pax", "-czf", out, "readme.txt", "docs", "empty.bin", "emptydir"});
  // The -ms=on switch makes a solid archive, in which files are compressed together as one stream.
  // The two -bs switches silence the tool's output.
  if (kind == "7z") RunTool(src, {"7zz", "a", "-bso0", "-bsp0", "-ms=on", out, "."});
  return {out, ExpectedTree(files)};
}

// Works on its own copy of the map. Erasing a key that is not there does nothing, so a comparison
// through this helper does not prove that a marker exists; that has to be checked separately.
std::map<std::string, std::string> WithoutMarker(std::map<std::string, std::string> tree) {
  tree.erase(std::string(kMarkerName));
  return tree;
}

TEST(ExtractTest, ToolMadeArchivesExtractExactly) {
  for (std::string kind : {"zip", "tar", "tar.gz", "tgz", "7z"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    Made made = MakeWithTool(dir, kind);
    std::string digest = FileSha256(made.path);
    std::vector<std::string> phases;
    // The total starts at -1, a value no real report should leave, so a run without an
    // "extracting" report fails the checks below.
    int64_t last_done = 0, total = -1;
    auto got =
        ExtractVerifiedNestedProgress(Context::Background(), made.path, digest, {}, 0,
                                      [&](std::string_view phase, int64_t done, int64_t expected) {
                                        // Repeated reports of one phase collapse into a single
                                        // entry. A return to an earlier phase would add it again
                                        // and break the comparison with the three expected names.
                                        if (phases.empty() || phases.back() != phase)
                                          phases.emplace_back(phase);
                                        if (phase == "extracting") {
                                          // Progress may repeat a value but must not go back.
                                          EXPECT_GE(done, last_done);
                                          last_done = done;
                                          total = expected;
                                        }
                                      });
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, made.path + ".extracted");
    EXPECT_EQ(WithoutMarker(Tree(*got)), made.want);
    EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "extracting", "publishing"}));
    // These are guide.md, readme.txt and the file with the umlaut. The empty file and the
    // directories add nothing, and archive headers do not count.
    EXPECT_EQ(total, 300000 + 6 + 15);
    EXPECT_EQ(last_done, total);

    // Marker, modes, and nothing else beside the archive.
    auto marker = ParseJson(testing::ReadFileOrEmpty(JoinPath(*got, std::string(kMarkerName))));
    ASSERT_TRUE(marker.ok());
    // Parsing and writing the marker again removes differences in white space, while an additional
    // field would still fail. With an empty signature there must be no volume_digest field.
    EXPECT_EQ(WriteJson(*marker), "{\"version\":1,\"sha256\":\"" + digest + "\"}");
    struct stat st {};
    ASSERT_EQ(stat(JoinPath(*got, std::string(kMarkerName)).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The marker is private to its
    // owner, unlike the extracted files and directories checked next.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(JoinPath(*got, "docs/guide.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(JoinPath(*got, "docs/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(Names(dir.Join("out")),
              (std::vector<std::string>{BaseName(made.path), BaseName(*got)}));
    EXPECT_TRUE(FinishedDirectory(*got, digest, ""));
  }
}

TEST(ExtractTest, SecondRunReturnsFinishedDirectoryAndRefusesStrangers) {
  TempDir dir;
  Made made = MakeWithTool(dir, "zip");
  std::string digest = FileSha256(made.path);
  auto first =
      ExtractVerifiedNestedProgress(Context::Background(), made.path, digest, {}, 0, nullptr);
  ASSERT_TRUE(first.ok());
  // This file is the evidence that the second run keeps the directory: building it anew from the
  // archive would lose the file. It also shows that additional content does not make a finished
  // directory invalid.
  WriteBytes(JoinPath(*first, "added-later"), "kept");
  auto second =
      ExtractVerifiedNestedProgress(Context::Background(), made.path, digest, {}, 0, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(*second, "added-later")), "kept");

  // Another digest, or no marker: the directory is not ours and is left alone.
  std::string other(64, 'a');
  // The other digest has the full 64 digits, so it passes the argument check. It does not fit the
  // archive either, so the expected message shows that the existing destination is what stops the
  // run.
  auto foreign =
      ExtractVerifiedNestedProgress(Context::Background(), made.path, other, {}, 0, nullptr);
  EXPECT_EQ(foreign.error().message(), "archive_destination_exists");
  EXPECT_FALSE(FinishedDirectory(*first, other, ""));
  EXPECT_FALSE(FinishedDirectory(*first, digest, "some-signature"));
  EXPECT_FALSE(FinishedDirectory(*first, "", ""));
  // Without its marker the directory still holds the complete output, yet even the right digest no
  // longer makes it acceptable.
  ASSERT_EQ(unlink(JoinPath(*first, std::string(kMarkerName)).c_str()), 0);
  auto unmarked =
      ExtractVerifiedNestedProgress(Context::Background(), made.path, digest, {}, 0, nullptr);
  EXPECT_TRUE(Is(unmarked.error(), kErrDestinationExists));
  EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(*first, "added-later")), "kept");
}

// File systems without RENAME_NOREPLACE (NFS, older ZFS) answer EINVAL.
int RefuseNoReplace(int, const char*, int, const char*, unsigned int) {
  // Follows the convention of renameat2: the reason goes into errno and the result is -1.
  errno = EINVAL;
  return -1;
}
// The same, after someone else has put an empty directory in the destination's place.
int RefuseNoReplaceAfterIntruder(int, const char*, int, const char* to, unsigned int) {
  ::mkdir(to, 0755);
  // Set after mkdir, which may change errno itself; the other order could hand the caller a
  // different reason.
  errno = EINVAL;
  return -1;
}

TEST(ExtractTest, WithoutNoReplaceRenameChecksFirst) {
  struct Case {
    const char* name;
    RenameAt2Func call;
    bool ok;
  } cases[] = {
      {"einval", RefuseNoReplace, true},
      {"einval with intruder", RefuseNoReplaceAfterIntruder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Made made = MakeWithTool(dir, "zip");
    RenameAt2Func previous = SetRenameAt2ForTesting(c.call);
    auto got = ExtractVerifiedNestedProgress(Context::Background(), made.path,
                                             FileSha256(made.path), {}, 0, nullptr);
    // The replacement stays in force until it is put back. That happens before the checks because
    // a failed ASSERT leaves the test at once, and later tests would then run with the fake call.
    SetRenameAt2ForTesting(previous);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(WithoutMarker(Tree(*got)), made.want);
    } else {
      // The directory appears during the refused call, so a look at the destination made earlier
      // cannot have seen it. A plain rename would silently replace an empty directory, which is
      // why the destination has to be checked again after the refusal.
      EXPECT_TRUE(Is(got.error(), kErrDestinationExists)) << got.error().message();
      EXPECT_TRUE(Tree(made.path + ".extracted").empty()) << "the intruder is not replaced";
    }
    // Both cases expect the same two names, but in the second one the ".extracted" directory is
    // the intruder's.
    EXPECT_EQ(Names(dir.Join("out")),
              (std::vector<std::string>{"archive.zip", "archive.zip.extracted"}))
        << "no staging directory left";
  }
}

TEST(ExtractTest, FinishedDirectoryMarkerRules) {
  TempDir dir;
  std::string d(64, 'b');
  std::string ext = dir.Join("x.extracted");
  ASSERT_TRUE(MkdirAll(ext, 0755).ok());
  std::string marker = JoinPath(ext, std::string(kMarkerName));
  struct Case {
    std::string content;
    std::string signature;
    bool want;
  };
  // The volume_digest field and the requested signature must agree, and a field that nobody asked
  // for is refused as well. The version must be the number 1; the string "1" does not count. The
  // padded marker is 298 bytes long: 88 up to the end of the digest, 8 for the pad key and its
  // punctuation, 200 for the padding and 2 to close.
  const Case cases[] = {
      {"{\"version\":1,\"sha256\":\"" + d + "\"}", "", true},
      {"{\"version\":1,\"sha256\":\"" + d + "\",\"volume_digest\":\"sig\"}", "sig", true},
      {"{\"version\":1,\"sha256\":\"" + d + "\",\"volume_digest\":\"sig\"}", "", false},
      {"{\"version\":2,\"sha256\":\"" + d + "\"}", "", false},
      {"{\"version\":\"1\",\"sha256\":\"" + d + "\"}", "", false},
      {"{\"version\":1,\"sha256\":\"" + d + "\",\"pad\":\"" + std::string(200, 'x') + "\"}", "",
       false},  // above 256 bytes
      {"not json", "", false},
  };
  for (const Case& c : cases) {
    // The same file is overwritten for each case, so the answer has to come from its present
    // content.
    WriteBytes(marker, c.content);
    EXPECT_EQ(FinishedDirectory(ext, d, c.signature), c.want) << c.content;
  }
  // A link to a finished directory is not one.
  WriteBytes(marker, cases[0].content);
  // The valid marker is back in place by now, which leaves the link itself as the sole cause for a
  // refusal. Otherwise the "not json" content of the last case would explain it.
  ASSERT_EQ(symlink(ext.c_str(), dir.Join("link.extracted").c_str()), 0);
  EXPECT_FALSE(FinishedDirectory(dir.Join("link.extracted"), d, ""));
}

TEST(ExtractTest, ArgumentChecks) {
  TempDir dir;
  Made made = MakeWithTool(dir, "zip");
  auto ctx = Context::Background();
  // The archive is good and the digest has 3 characters in place of 64. One that is too short is
  // reported as missing.
  EXPECT_EQ(ExtractVerifiedNestedProgress(ctx, made.path, "abc", {}, 0, nullptr).error().message(),
            "archive_digest_missing");
  std::string d = FileSha256(made.path);
  // The accepted depths end at 3, so 4 and -1 lie just outside the range on either side.
  EXPECT_EQ(ExtractVerifiedNestedProgress(ctx, made.path, d, {}, 4, nullptr).error().message(),
            "archive_nested_depth_invalid");
  EXPECT_EQ(ExtractVerifiedNestedProgress(ctx, made.path, d, {}, -1, nullptr).error().message(),
            "archive_nested_depth_invalid");
  // The digest passed here belongs to the ZIP, not to this file, so the expected message shows
  // that the format is judged before the digest.
  WriteBytes(dir.Join("file.txt"), "x");
  EXPECT_EQ(
      ExtractVerifiedNestedProgress(ctx, dir.Join("file.txt"), d, {}, 0, nullptr).error().message(),
      "archive_format_unsupported");
  // The suffix is acceptable, which brings the run past the format check to the check of the file
  // type.
  ASSERT_TRUE(MkdirAll(dir.Join("dir.zip"), 0755).ok());
  EXPECT_EQ(
      ExtractVerifiedNestedProgress(ctx, dir.Join("dir.zip"), d, {}, 0, nullptr).error().message(),
      "archive_source_not_regular");
  // The link leads to a good archive with the matching digest, so being a link is the one thing
  // wrong with it.
  ASSERT_EQ(symlink(made.path.c_str(), dir.Join("link.zip").c_str()), 0);
  EXPECT_EQ(
      ExtractVerifiedNestedProgress(ctx, dir.Join("link.zip"), d, {}, 0, nullptr).error().message(),
      "archive_source_not_regular");
}

TEST(ExtractTest, CancellationRemovesStaging) {
  TempDir dir;
  Made made = MakeWithTool(dir, "tgz");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got = ExtractVerifiedNestedProgress(ctx, made.path, FileSha256(made.path), {}, 0,
                                           [&](std::string_view phase, int64_t, int64_t) {
                                             // Cancels from inside the progress callback, when
                                             // preflight is over and extraction has begun. The
                                             // listing below then proves that neither a result nor
                                             // a partial directory stays behind.
                                             if (phase == "extracting") cancel();
                                           });
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().message();
  EXPECT_EQ(Names(dir.Join("out")), std::vector<std::string>{"archive.tgz"});
}

TEST(ExtractTest, ZeroLimitsMeanDefaults) {
  TempDir dir;
  // 1,000,000 zeros deflate to about 1 KB: ratio far above 300 under zero (= default) limits.
  std::string zeros(1000000, '\0');
  std::string path = dir.Join("bomb.zip");
  // The writer is a temporary that ends with this statement, which completes the file before its
  // digest is taken.
  testing::ZipWriter(path).File("zeros", zeros);
  Limits zero;
  auto got = ExtractVerifiedNestedProgress(Context::Background(), path, FileSha256(path), zero, 0,
                                           nullptr);
  EXPECT_EQ(got.error().message(), "archive_compression_ratio_limit");
  Limits lenient;
  // The other fields stay zero and keep their defaults. The ratio is about 1000, far below 5000.
  // The refused run has left no destination, so the same path can be used again.
  lenient.MaxCompressionRatio = 5000;
  got = ExtractVerifiedNestedProgress(Context::Background(), path, FileSha256(path), lenient, 0,
                                      nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(*got, "zeros")), zeros);
}

TEST(ExtractTest, ZipRatioBoundary) {
  // 1,000,000 bytes declared; the compressed sizes decide (integer ratio 300 passes, 301 fails).
  std::string data = std::string(997000, '\0') + testing::Payload(3000, 7);
  std::string deflated = testing::Deflate(data);
  // Padding can add bytes but not remove them. The smallest size wanted below is 3000, and a
  // longer stream would make the unsigned subtraction there wrap around.
  ASSERT_LT(deflated.size(), 3000u);
  struct Case {
    size_t compressed;
    std::string want;
  };
  // The fraction is dropped before the comparison: 1,000,000 / 3322 is 301.02 and counts as 301,
  // while 1,000,000 / 3323 is 300.93 and counts as 300, which still passes.
  const Case cases[] = {
      {3000, "archive_compression_ratio_limit"},  // 333
      {3322, "archive_compression_ratio_limit"},  // 301
      {3323, ""},                                 // 300
      {3334, ""},                                 // 299
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Zero bytes after the end of the deflate stream pad it to the wanted compressed size.
    testing::RawZipEntry e = testing::RawZipEntry::Deflated("data.bin", data);
    e.stored = deflated + std::string(c.compressed - deflated.size(), '\0');
    std::string path = dir.Join("r.zip");
    WriteBytes(path, testing::BuildRawZip({e}));
    auto got = ExtractVerifiedNestedProgress(Context::Background(), path, FileSha256(path), {}, 0,
                                             nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.compressed << ": " << got.error().message();
      // The padding must not reach the output, which has to equal the original data.
      EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(*got, "data.bin")), data);
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.compressed;
    }
  }
}

TEST(ExtractTest, ReservedMarkerNamesAreRefused) {
  for (std::string name : {".PELLOMIRA-EXTRACTION-STATE.JSON", ".pellomira-publish-intent.json"}) {
    TempDir dir;
    std::string path = dir.Join("m.zip");
    // The first name is in capitals, so it is refused only if the comparison ignores letter case.
    // The harmless x.txt must not be extracted either.
    testing::ZipWriter(path).File(name, "{\"version\":1}").File("x.txt", "x");
    auto got = ExtractVerifiedNestedProgress(Context::Background(), path, FileSha256(path), {}, 0,
                                             nullptr);
    EXPECT_EQ(got.error().message(), "archive_reserved_path") << name;
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"m.zip"});
  }
  // Below the top it is an ordinary name.
  TempDir dir;
  std::string path = dir.Join("m.zip");
  // The marker is kept at the top of the extracted directory, so the same name one level down
  // cannot be mistaken for it.
  testing::ZipWriter(path).File("sub/.pellomira-extraction-state.json", "x");
  EXPECT_TRUE(
      ExtractVerifiedNestedProgress(Context::Background(), path, FileSha256(path), {}, 0, nullptr)
          .ok());
}

TEST(ExtractTest, SpaceCheckUsesTheEstimate) {
  TempDir dir;
  Made made = MakeWithTool(dir, "tar");
  auto estimate = EstimateOutputBytes(Context::Background(), made.path, {});
  ASSERT_TRUE(estimate.ok());
  // This is 300000 + 6 + 15, the file contents without TAR headers and padding.
  EXPECT_EQ(*estimate, 300021);
  // A declared size no disk here can hold fails before anything is written. The archive is a
  // sparse file: one header, then a hole as long as the declared data.
  const uint64_t size = uint64_t{8} << 40;
  std::string huge = dir.Join("huge.tar");
  WriteBytes(huge, testing::TarHeader("big", '0', size));
  // The length is one 512-byte header, 8 TiB of data and two 512-byte end blocks. The hole reads
  // as zeros, so the end blocks need no writing.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(512 + size + 1024)), 0);
  Limits roomy;
  // Both limits are 16 TiB, twice the declared size, so that the size checks pass and the check of
  // free space is the one to answer.
  roomy.MaxFileBytes = int64_t{16} << 40;
  roomy.MaxTotalBytes = int64_t{16} << 40;
  // The digest is made up, since hashing 8 TiB would take far too long. The expected message
  // therefore also shows that free space is checked before the digest.
  auto got = ExtractVerifiedNestedProgress(Context::Background(), huge, std::string(64, 'f'), roomy,
                                           0, nullptr);
  EXPECT_EQ(got.error().message(), "archive_insufficient_disk_space");
  // The "out" and "src" directories come from MakeWithTool above; the refused run has added
  // nothing.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"huge.tar", "out", "src"}));
}

}  // namespace
}  // namespace pellomira::archive
