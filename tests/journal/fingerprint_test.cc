/*
 * Decodes two spellings of one download instruction and checks that they share a fingerprint,
 * which a changed output name alters.
 */
#include "journal/fingerprint.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"

namespace pellomira::journal {
namespace {

TEST(InstructionFingerprintTest, SameValuesSameFingerprint) {
  auto decode = [](const char* text) {
    auto j = ParseJson(text);
    EXPECT_TRUE(j.ok());
    auto in = api::DownloadInstruction::FromJSON(*j);
    EXPECT_TRUE(in.ok()) << in.error().message();
    return *in;
  };
  api::DownloadInstruction a = decode(
      R"({"mode":"single","video_url":"https://x/a?b=1&c=2","output":{"filename_video":"a.bin"}})");
  // Differs from a in key order, spacing, the escaped ampersand, an empty dir, an unknown key and
  // an empty quality.
  api::DownloadInstruction b = decode(R"({ "output" : {"filename_video":"a.bin", "dir":""},
      "unknown": [1,2], "video_url":"https://x/a?b=1\u0026c=2", "mode":"single",
      "quality": {} })");
  auto fa = InstructionFingerprint(a);
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(*fa, *InstructionFingerprint(b));
  // The hashed text has quality even though a lacks it, and omits empty dir.
  EXPECT_EQ(*fa,
            Sha256Hex(R"({"mode":"single","quality":{},"video_url":"https://x/a?b=1\u0026c=2",)"
                      R"("output":{"filename_video":"a.bin"}})"));
  b.Output->FilenameVideo = "b.bin";
  EXPECT_NE(*fa, *InstructionFingerprint(b));
}

}  // namespace
}  // namespace pellomira::journal
