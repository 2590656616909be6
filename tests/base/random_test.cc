/*
 * Exercises the random helpers against the system source, then with a failing source in its place,
 * where the error must reach the caller and an atomic write must leave the old file alone.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/failing_random.h"
#include "support/temp_dir.h"

namespace pellomira {
namespace {

TEST(RandomTest, SecureBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Each byte becomes two hex digits, so 8 bytes give 16 characters.
  EXPECT_EQ(RandomHex(8)->size(), 16u);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

// A broken source is an error for the caller to handle, not the end of the process.
TEST(RandomTest, FailingSourceIsAnError) {
  testing::TempDir dir;
  dir.WriteFile("state.json", "old");
  {
    // The failing source is in force until this object goes out of scope at the end of the inner
    // block.
    testing::FailingSecureRandom failing;
    auto bytes = RandomBytes(16);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(Is(bytes.error(), kErrSecureRandom));
    EXPECT_EQ(bytes.error().message(), "secure random source failed");
    EXPECT_TRUE(Is(RandomHex(4).error(), kErrSecureRandom));

    Error err = WriteFileAtomic(dir.Join("state.json"), "new");
    EXPECT_TRUE(Is(err, kErrSecureRandom));
    EXPECT_EQ(err.message(),
              "create temporary file in " + dir.Path() + ": secure random source failed");
  }
  EXPECT_EQ(*ReadFile(dir.Join("state.json")), "old");
  // A single entry means that the failed write left no temporary file beside state.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  EXPECT_TRUE(RandomBytes(16).ok()) << "the system source is back";
}

}  // namespace
}  // namespace pellomira
