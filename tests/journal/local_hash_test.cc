/*
 * Checks HashLocalFile on real files: the size and SHA-256 it returns, what it refuses, and how it
 * ends when the file changes or the context is cancelled. The per-block callback doubles as a
 * hook, letting tests act while a hash is still running. Counts assume 1 MiB blocks, so the sizes
 * here must follow any change to that.
 */
#include "journal/local_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

namespace fs = std::filesystem;

TEST(HashLocalFileTest, HashesInBlocksAcrossBoundaries) {
  testing::TempDir tmp;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 7}) {
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1 MiB, so a repeated or swapped
    // block would change the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 % 251);
    tmp.WriteFile("f.bin", data);
    std::vector<int64_t> blocks;
    auto h = HashLocalFile(Context::Background(), tmp.Join("f.bin"),
                           [&](int64_t n) { blocks.push_back(n); });
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->Size, static_cast<int64_t>(size));
    EXPECT_EQ(h->SHA256, Sha256Hex(data));
    // Rounds up to whole blocks: 0 bytes give 0 calls, 1 MiB gives 1, one byte more gives 2, and 3
    // MiB + 7 gives 4.
    EXPECT_EQ(blocks.size(), (size + (1 << 20) - 1) >> 20) << size;
  }
}

TEST(HashLocalFileTest, RefusesAnythingButARegularFile) {
  testing::TempDir tmp;
  tmp.WriteFile("real.bin", "data");
  fs::create_symlink(tmp.Join("real.bin"), tmp.Join("link.bin"));
  fs::create_directories(tmp.Join("dir"));
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  // The link points to a regular file, so its refusal shows that the link itself is judged, not
  // its target.
  for (const char* name : {"link.bin", "dir", "fifo"}) {
    auto h = HashLocalFile(Context::Background(), tmp.Join(name));
    ASSERT_FALSE(h.ok()) << name;
    EXPECT_EQ(h.error().message(), "download_target_not_regular_file") << name;
  }
  auto h = HashLocalFile(Context::Background(), "/dev/null");
  EXPECT_TRUE(Is(h.error(), kErrTargetNotRegularFile));
  h = HashLocalFile(Context::Background(), tmp.Join("missing"));
  EXPECT_TRUE(IsNotExist(h.error()));
  EXPECT_EQ(h.error().message(), "lstat " + tmp.Join("missing") + ": no such file or directory");
}

TEST(HashLocalFileTest, DetectsAFileThatChangesWhileHashed) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("grow.bin");
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"grows", [&] { std::ofstream(path, std::ios::app) << "more"; }},
      {"shrinks", [&] { ::truncate(path.c_str(), 10); }},
      {"rewritten in place, same size",
       [&] {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f << 'X';
         // Close flushes the byte first; a write after utimensat would replace the modification
         // time set there.
         f.close();
         // Make the change visible to the time check even on a coarse clock.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case to undo the previous change; three blocks leave data unread after
    // the first callback.
    tmp.WriteFile("grow.bin", std::string((2 << 20) + 100, 'x'));
    bool changed = false;
    auto h = HashLocalFile(Context::Background(), path, [&](int64_t) {
      if (!changed) c.change();
      changed = true;
    });
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "download_file_modified_during_verification");
  }
}

TEST(HashLocalFileTest, StopsBetweenBlocksWhenCancelled) {
  testing::TempDir tmp;
  tmp.WriteFile("big.bin", std::string(4 << 20, 'x'));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int blocks = 0;
  // The init capture is needed because C++17 lambdas cannot capture a structured binding by name.
  auto h = HashLocalFile(ctx, tmp.Join("big.bin"), [&, c = cancel](int64_t) {
    ++blocks;
    c();
  });
  EXPECT_TRUE(Is(h.error(), kErrCanceled));
  EXPECT_EQ(blocks, 1);
}

}  // namespace
}  // namespace pellomira::journal
