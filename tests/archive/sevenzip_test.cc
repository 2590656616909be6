// The 7-Zip driver against the real 7zz: solid archives, split sets, the single-stream path and
// its fall-back to one process per file.
#include "archive/sevenzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/extractor.h"
#include "archive/names.h"
#include "archive/queue.h"
#include "archive_maker.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

using testing::FileSha256;
using testing::Names;
using testing::RunTool;
using testing::TempDir;
using testing::Tree;
using testing::WriteBytes;

// Puts a directory first on PATH for the life of the object.
class PathPrefix {
 public:
  // The old value is copied before PATH is replaced, so PATH must be set at this point. With
  // keep_rest false the given directory list becomes the whole PATH and programs elsewhere are no
  // longer found. The change affects the entire process, so nested objects have to end in reverse
  // order of their creation.
  explicit PathPrefix(const std::string& dir, bool keep_rest = true) : old_(std::getenv("PATH")) {
    setenv("PATH", (keep_rest ? dir + ":" + old_ : dir).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A 7zz on PATH that logs its arguments and runs the real program. `all_stream` and
// `per_file` choose what happens to the data of the two extract commands: "" passes it,
// "extra" appends one byte, "fail" replaces the stream command by an error exit.
class Wrapped7zz {
 public:
  // The real program is looked up before the wrapper's directory goes on PATH. In the other order
  // the script would find itself and call itself without end.
  Wrapped7zz(const TempDir& dir, const std::string& all_stream, const std::string& per_file) {
    auto real = LookPath("7zz");
    EXPECT_TRUE(real.ok());
    log_ = dir.Join("7zz.log");
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\n";
    auto action = [&](const std::string& what) -> std::string {
      // The exit code is saved before the extra byte is printed and returned afterwards, so the
      // command still reports success and only the amount of data gives the change away.
      if (what == "extra") return "'" + *real + "' \"$@\"; rc=$?; printf X; exit $rc";
      if (what == "fail") return "exit 2";
      return "exec '" + *real + "' \"$@\"";
    };
    script += "case \"$*\" in\n";
    // The order of the patterns matters: "x*" would also match the command for one file, so the
    // pattern with -spd comes first. Each action ends in exec or exit, which means that only other
    // commands, such as list and test, reach the last line and run unchanged.
    script += "  x*-spd*) " + action(per_file) + " ;;\n";
    script += "  x*) " + action(all_stream) + " ;;\n";
    script += "esac\nexec '" + *real + "' \"$@\"\n";
    WriteBytes(dir.Join("bin/7zz"), script);
    chmod(dir.Join("bin/7zz").c_str(), 0755);
    // Installed last, when the script is complete and executable. PATH goes back to its former
    // value when the wrapper is destroyed.
    path_ = std::make_unique<PathPrefix>(dir.Join("bin"));
  }
  // The logged commands, one per call.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    // The script appends one line per call, so splitting leaves an empty piece after the last line
    // break, which is not a call.
    for (const std::string& line : Split(testing::ReadFileOrEmpty(log_), "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Prefixes depend on the argument order of the command builders: "x -so -sccUTF-8" counts
  // whole-archive streams and "x -so -spd" counts extractions of one file.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : Calls()) n += StartsWith(c, prefix) ? 1 : 0;
    return n;
  }

 private:
  std::string log_;
  std::unique_ptr<PathPrefix> path_;
};

// Files of a solid archive: several in one block, odd names included.
std::map<std::string, std::string> SolidFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    // The lengths all differ, from 20000 to 30747 bytes, so a stream cut at the wrong place cannot
    // yield the expected files.
    files["part/file-" + std::to_string(i) + ".txt"] = testing::Payload(20000 + i * 977, i);
  }
  // Read as a pattern, this name would also match starXnameY.txt below, and the data of both files
  // would arrive for one entry. The pair shows that names are passed literally.
  files["star*name?.txt"] = "wildcards are literal";
  files["starXnameY.txt"] = "the neighbour";
  files["\xc3\xa4nder\xc3\xbcng.txt"] = "non-ASCII";  // änderüng.txt
  files["empty.txt"] = "";
  return files;
}

// Packs the files into one solid archive and returns its path. 7zz runs inside the source
// directory with "." as input, so the stored names are relative. The archive goes to "out", away
// from its sources, which lets tests check that directory for leftovers. Call it before a wrapper
// or a changed PATH is in place, since it needs the real program and its own call would be logged.
std::string Make7z(const TempDir& dir, const std::map<std::string, std::string>& files,
                   const std::string& name, std::vector<std::string> extra_switches = {}) {
  std::string src = dir.Join("src-" + name);
  for (auto& [file, data] : files) WriteBytes(JoinPath(src, file), data);
  std::string out = dir.Join("out/" + name);
  EXPECT_TRUE(MkdirAll(dir.Join("out"), 0755).ok());
  std::vector<std::string> cmd = {"7zz", "a", "-bso0", "-bsp0", "-ms=on"};
  cmd.insert(cmd.end(), extra_switches.begin(), extra_switches.end());
  cmd.push_back(out);
  cmd.push_back(".");
  RunTool(src, cmd);
  return out;
}

std::map<std::string, std::string> Expected(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> want;
  for (auto& [file, data] : files) {
    want[file] = data;
    // Adds every parent directory as a key with a closing slash and empty content, the form in
    // which the extracted tree shows directories: "a/b/c.txt" gives "a/" and "a/b/".
    for (size_t slash = file.find('/'); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
      want[file.substr(0, slash) + "/"] = "";
    }
  }
  return want;
}

std::map<std::string, std::string> Extracted(const std::string& dir) {
  auto tree = Tree(dir);
  // The marker is written by the extraction itself and is not part of the archive, so it would
  // spoil the comparison.
  tree.erase(std::string(kMarkerName));
  return tree;
}

TEST(SevenZipTest, SolidArchiveUsesOneStream) {
  TempDir dir;
  auto files = SolidFiles();
  std::string archive = Make7z(dir, files, "solid.7z");
  Wrapped7zz wrapped(dir, "", "");
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Extracted(*got), Expected(files));
  EXPECT_EQ(wrapped.Count("l "), 2);  // estimate and extraction
  // One process delivers all files. The next check is needed as well, because a fall-back would
  // produce the same tree.
  EXPECT_EQ(wrapped.Count("x -so -sccUTF-8"), 1);
  EXPECT_EQ(wrapped.Count("x -so -spd"), 0);
}

TEST(SevenZipTest, StreamDisagreementFallsBackToOneProcessPerFile) {
  // Two ways for the stream to go wrong: "extra" delivers everything plus one byte with a success
  // code, "fail" delivers nothing and exits with 2. Both must lead to the same result.
  for (std::string fault : {"extra", "fail"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    auto files = SolidFiles();
    std::string archive = Make7z(dir, files, "solid.7z");
    Wrapped7zz wrapped(dir, fault, "");
    auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive),
                                             {}, 0, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Extracted(*got), Expected(files));  // nothing of the failed stream is left
    // The stream is tried once and not repeated; after that each of the 16 files, the empty one
    // included, gets a process of its own.
    EXPECT_EQ(wrapped.Count("x -so -sccUTF-8"), 1);
    EXPECT_EQ(wrapped.Count("x -so -spd"), static_cast<int>(files.size()));
  }
}

TEST(SevenZipTest, CrcMismatchInStreamFallsBack) {
  // The stream delivers the right length but other bytes: only the CRC can tell.
  TempDir dir;
  auto files = SolidFiles();
  std::string archive = Make7z(dir, files, "solid.7z");
  auto real = LookPath("7zz");
  ASSERT_TRUE(real.ok());
  // Passing the data through tr replaces each "a" by "b", which keeps the length, and the script
  // then exits with 0. At least "wildcards are literal" is altered by this. The pattern with -spd
  // stays first so that extraction of single files gets the true bytes.
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir.Join("log") + "'\ncase \"$*\" in\n" +
                       "  x*-spd*) exec '" + *real + "' \"$@\" ;;\n" + "  x*) '" + *real +
                       "' \"$@\" | tr a b; exit 0 ;;\nesac\nexec '" + *real + "' \"$@\"\n";
  WriteBytes(dir.Join("bin/7zz"), script);
  chmod(dir.Join("bin/7zz").c_str(), 0755);
  PathPrefix path(dir.Join("bin"));
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Extracted(*got), Expected(files));
  EXPECT_NE(testing::ReadFileOrEmpty(dir.Join("log")).find("-spd"), std::string::npos);
}

TEST(SevenZipTest, ExtraByteFromOneFileIsAMismatch) {
  TempDir dir;
  std::string archive = Make7z(dir, SolidFiles(), "solid.7z");
  // Both extract commands add a byte, so falling back does not help and the mismatch of the single
  // file becomes the final error.
  Wrapped7zz wrapped(dir, "extra", "extra");
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "archive_7zip_stream_size_mismatch");
  // Only the archive remains in its directory, so the failed attempt has removed what it created
  // there.
  EXPECT_EQ(Names(dir.Join("out")), std::vector<std::string>{"solid.7z"});
}

TEST(SevenZipTest, OneFileCommandForAnUnknownNameIsTruncated) {
  // 7-Zip answers a name it cannot find with exit code 0 and no data.
  TempDir dir;
  std::string archive = Make7z(dir, {{"a.txt", "alpha"}}, "one.7z");
  std::string staging = dir.Join("staging");
  ASSERT_TRUE(MkdirAll(staging, 0700).ok());
  // Works on the staging directory directly, without the surrounding extraction, so that a name
  // and a listed size can be passed which no real listing would contain.
  Extractor ex(Context::Background(), staging, WithDefaults({}), nullptr, 0);
  auto program = SevenZipBinary();
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(ex.ExtractSevenZipFile(*program, archive, "missing.txt", 5).message(),
            "archive_truncated_entry");
  EXPECT_TRUE(ex.ExtractSevenZipFile(*program, archive, "a.txt", 5).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(staging, "a.txt")), "alpha");
  // A wrong size the other way round: more data than listed.
  EXPECT_EQ(ex.ExtractSevenZipFile(*program, archive, "a.txt", 4).message(),
            "archive_duplicate_or_conflicting_path");
  // The call just above was refused because "a.txt" had already been extracted, before its size
  // mattered. Dropping the reservation and deleting the file frees the name, and the next call
  // gets as far as the size check: 5 bytes arrive where 4 were announced.
  ex.ForgetReservations();
  ASSERT_EQ(unlink(JoinPath(staging, "a.txt").c_str()), 0);
  EXPECT_EQ(ex.ExtractSevenZipFile(*program, archive, "a.txt", 4).message(),
            "archive_7zip_stream_size_mismatch");
}

TEST(SevenZipTest, SplitSet) {
  TempDir dir;
  std::map<std::string, std::string> files = {{"movie/video.bin", testing::Payload(400000, 3)},
                                              {"movie/info.txt", "info"}};
  std::string src = dir.Join("src");
  for (auto& [file, data] : files) WriteBytes(JoinPath(src, file), data);
  ASSERT_TRUE(MkdirAll(dir.Join("dl"), 0755).ok());
  // Volumes are cut at 60 KiB. The 400000 bytes would fill six of them and part of a seventh if
  // stored raw, but compression may shrink that, so the test only insists on two.
  RunTool(src, {"7zz", "a", "-bso0", "-bsp0", "-v60k", dir.Join("dl/movie.7z"), "movie"});
  std::vector<std::string> volumes = Names(dir.Join("dl"));
  ASSERT_GE(volumes.size(), 2u);
  EXPECT_EQ(volumes[0], "movie.7z.001");
  std::string leader = dir.Join("dl/movie.7z.001");
  // The digest covers the first volume alone. It stays valid for all three runs because only the
  // second volume is changed or removed, so the later errors come from the checks of the set.
  std::string digest = FileSha256(leader);

  auto got = ExtractVerifiedNestedProgress(Context::Background(), leader, digest, {}, 0, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Extracted(*got), Expected(files));
  std::string marker = testing::ReadFileOrEmpty(JoinPath(*got, std::string(kMarkerName)));
  EXPECT_NE(marker.find("\"volume_digest\":\""), std::string::npos) << marker;
  // Clears the finished result so that the next call has to do the work again.
  ASSERT_EQ(system(("rm -rf '" + *got + "'").c_str()), 0);

  // A volume with other content of the same size: 7-Zip's test of the set fails.
  std::string second = dir.Join("dl/movie.7z.002");
  std::string bytes = testing::ReadFileOrEmpty(second);
  std::string changed = bytes;
  // XOR with a value other than zero changes each of these 100 bytes and leaves the file size as
  // it was, so a comparison of sizes would notice nothing.
  for (size_t i = 100; i < 200; ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5a);
  WriteBytes(second, changed);
  got = ExtractVerifiedNestedProgress(Context::Background(), leader, digest, {}, 0, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error().message(), "archive_volume_incomplete_or_corrupt: "))
      << got.error().message();

  // A missing volume is found before 7-Zip runs.
  ASSERT_EQ(unlink(second.c_str()), 0);
  got = ExtractVerifiedNestedProgress(Context::Background(), leader, digest, {}, 0, nullptr);
  EXPECT_EQ(got.error().message(), "archive_volume_missing");
  // One name fewer than at the start is exactly the deleted volume; neither failed run left a
  // directory beside the set.
  EXPECT_EQ(Names(dir.Join("dl")).size(), volumes.size() - 1);
}

TEST(SevenZipTest, MissingProgramFailsOnlySevenZipJobs) {
  TempDir dir;
  std::string archive = Make7z(dir, {{"a.txt", "alpha"}}, "one.7z");
  std::string zip = dir.Join("out/one.zip");
  testing::ZipWriter(zip).File("a.txt", "alpha");
  ASSERT_TRUE(MkdirAll(dir.Join("emptybin"), 0755).ok());
  // The archive has to exist by now, because from here on 7zz cannot be found. The ZIP is still
  // extracted below, as that path does not need the program.
  PathPrefix path(dir.Join("emptybin"), /*keep_rest=*/false);
  EXPECT_EQ(SevenZipBinary().error().message(), "archive_7zip_missing");
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  EXPECT_TRUE(Is(got.error(), kErr7ZipMissing)) << got.error().message();
  auto zipped =
      ExtractVerifiedNestedProgress(Context::Background(), zip, FileSha256(zip), {}, 0, nullptr);
  EXPECT_TRUE(zipped.ok()) << zipped.error().message();
}

TEST(SevenZipTest, SevenZipIsFoundAfterSevenZz) {
  TempDir dir;
  WriteBytes(dir.Join("a/7z"), "#!/bin/sh\n");
  WriteBytes(dir.Join("b/7zz"), "#!/bin/sh\n");
  chmod(dir.Join("a/7z").c_str(), 0755);
  chmod(dir.Join("b/7zz").c_str(), 0755);
  {
    // The program name outranks the position on PATH: 7zz in the second directory wins over 7z in
    // the first.
    PathPrefix path(dir.Join("a") + ":" + dir.Join("b"), false);
    EXPECT_EQ(*SevenZipBinary(), dir.Join("b/7zz"));
  }
  ASSERT_EQ(unlink(dir.Join("b/7zz").c_str()), 0);
  PathPrefix path(dir.Join("a") + ":" + dir.Join("b"), false);
  EXPECT_EQ(*SevenZipBinary(), dir.Join("a/7z"));
}

TEST(SevenZipTest, CancellationStopsTheProcessAndCleansUp) {
  TempDir dir;
  std::string archive = Make7z(dir, SolidFiles(), "solid.7z");
  Wrapped7zz wrapped(dir, "fail", "");  // one process per file, so there is one to kill
  auto [ctx, cancel] = WithCancel(Context::Background());
  int chunks = 0;
  auto got = ExtractVerifiedNestedProgress(ctx, archive, FileSha256(archive), {}, 0,
                                           [&](std::string_view phase, int64_t, int64_t) {
                                             // Testing for equality with 3 calls cancel once, at
                                             // the third report of extraction, when the work is
                                             // under way but unfinished.
                                             if (phase == "extracting" && ++chunks == 3) cancel();
                                           });
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().message();
  EXPECT_EQ(Names(dir.Join("out")), std::vector<std::string>{"solid.7z"});
}

// A stop while 7-Zip hands over one file kills it in mid-entry, which must not read as a
// truncated archive: the record goes back to "queued".
TEST(SevenZipTest, StopDuringOneFileExtractionRequeues) {
  TempDir dir;
  std::string archive = Make7z(dir, {{"big.bin", testing::Payload(1 << 20, 5)}}, "big.7z");
  auto real = LookPath("7zz");
  ASSERT_TRUE(real.ok());
  // The stream command fails, so the file comes through its own 7-Zip process, which hands
  // over 200,000 bytes (past the first 128 KiB chunk), says so through a FIFO and hangs.
  const std::string fifo = dir.Join("stalled");
  // The FIFO must exist before the script runs, or its redirection would create an ordinary file.
  // Opening either end waits for the other, so test and script meet here whichever comes first,
  // with no need for a timed wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Of the 1048576 bytes only 200000 are passed on. Using exec puts sleep in the place of the
  // shell, so killing that one process also closes its output and leaves no child holding the pipe
  // open.
  std::string script = "#!/bin/sh\ncase \"$*\" in\n  x*-spd*) '" + *real +
                       "' \"$@\" | head -c 200000; echo >> '" + fifo +
                       "'; exec sleep 600 ;;\n  x*) exit 2 ;;\nesac\nexec '" + *real + "' \"$@\"\n";
  WriteBytes(dir.Join("bin/7zz"), script);
  chmod(dir.Join("bin/7zz").c_str(), 0755);
  PathPrefix path(dir.Join("bin"));

  Queue queue(dir.Join("queue"));
  ASSERT_TRUE(
      queue.Enqueue({"c1", "j1", archive, FileSha256(archive), Policy{"separate", false}, 0}).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ProcessResult result;
  // The worker has its own copy of the context. It alone writes result, which is read only after
  // the join, so no lock is needed.
  std::thread worker([&, ctx = ctx] { result = queue.ProcessOne(ctx, "c1"); });
  { std::ifstream(fifo).get(); }  // 7-Zip is now stalled inside the entry
  cancel();
  worker.join();
  EXPECT_TRUE(result.processed);
  EXPECT_TRUE(Is(result.err, kErrCanceled)) << result.err.message();
  auto items = queue.History("c1", 0);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  // Cancelling returns an error to the caller, but the stored record keeps no error code and can
  // be processed again later.
  EXPECT_EQ((*items)[0].Status, QueueStatus::kQueued);
  EXPECT_EQ((*items)[0].ErrorCode, "");
  EXPECT_EQ(Names(dir.Join("out")), std::vector<std::string>{"big.7z"});
}

TEST(SevenZipTest, ZipThroughSevenZipStreamsInListingOrder) {
  // A ZIP named .7z goes through 7-Zip too; its stream is the files in listing order.
  TempDir dir;
  std::string archive = dir.Join("out/zipped.7z");
  ASSERT_TRUE(MkdirAll(dir.Join("out"), 0755).ok());
  // Directory and empty file add no bytes, so the stream is 5000 + 7000 = 12000 bytes, to be
  // divided by the listed sizes alone. The names are deliberately placed around a directory entry,
  // which must not shift the division.
  testing::ZipWriter(archive)
      .File("b.txt", testing::Payload(5000, 1))
      .Dir("d/")
      .File("d/a.txt", testing::Payload(7000, 2))
      .File("z.txt", "");
  Wrapped7zz wrapped(dir, "", "");
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Extracted(*got),
            (std::map<std::string, std::string>{{"b.txt", testing::Payload(5000, 1)},
                                                {"d/", ""},
                                                {"d/a.txt", testing::Payload(7000, 2)},
                                                {"z.txt", ""}}));
  // The right tree alone would not prove the order, since a fall-back gives the same files. No
  // call for a single file means that the stream itself was accepted.
  EXPECT_EQ(wrapped.Count("x -so -spd"), 0);
}

}  // namespace
}  // namespace pellomira::archive
