/*
 * Tests the small JSON record kept beside a partial download. The record has two forms, one for a
 * URL and one with kind "dcc_resume", and Usable applies different rules to each. The tests
 * compare the encoded text exactly, decode it again, and finally store it through WritePartMeta
 * and ReadPartMeta at the path derived from the target file.
 */
#include "base/part_meta.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace pellomira {
namespace {

TEST(PartMetaTest, EncodesInOrderAndOmitsEmptyFields) {
  // Zero and empty fields are left out, so this short record encodes to just two keys.
  PartMeta m{.url = "http://h/f?a=1&b=<2>", .created_at = "2024-05-01T12:00:00Z"};
  EXPECT_EQ(m.ToJSON(),
            R"({"url":"http://h/f?a=1\u0026b=\u003c2\u003e","created_at":"2024-05-01T12:00:00Z"})");
  m.expected_size = 7;
  m.etag = "\"e\"";
  m.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  std::string text = m.ToJSON();
  EXPECT_EQ(
      text,
      R"({"url":"http://h/f?a=1\u0026b=\u003c2\u003e","expected_size":7,"etag":"\"e\"",)"
      R"("last_modified":"Mon, 01 Jan 2024 00:00:00 GMT","created_at":"2024-05-01T12:00:00Z"})");
  auto back = PartMeta::FromJSON(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->url, m.url);
  EXPECT_EQ(back->expected_size, 7);
  EXPECT_EQ(back->etag, m.etag);
  EXPECT_EQ(back->last_modified, m.last_modified);
  EXPECT_EQ(back->created_at, m.created_at);
}

TEST(PartMetaTest, DecodeRejectsWrongShapes) {
  // A known field of the wrong type fails the whole record instead of being skipped. The size must
  // be an integer that fits int64: 9223372036854775808 is 2^63, one more than the maximum.
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"url":5})", R"({"expected_size":"5"})",
                          R"({"expected_size":1.5})", R"({"expected_size":9223372036854775808})",
                          R"({"etag":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PartMeta::FromJSON(bad).ok());
  }
  // Unknown keys are ignored whatever they hold, and null leaves a field at its default.
  auto lenient = PartMeta::FromJSON(R"({"url":"u","other":[1],"etag":null})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->url, "u");
  EXPECT_EQ(lenient->expected_size, 0);
}

TEST(PartMetaTest, DCCFormRoundTripsAndDecidesUsability) {
  const std::string sha(64, 'a');
  // In this form a checkpoint of 0 is written out, unlike the zero size of the URL form, while the
  // empty checkpoint hash is still omitted.
  PartMeta m{.kind = "dcc_resume",
             .version = 1,
             .source_sha256 = sha,
             .expected_bytes = 100,
             .checkpoint_bytes = 0};
  EXPECT_EQ(m.ToJSON(), R"({"kind":"dcc_resume","version":1,"source_sha256":")" + sha +
                            R"(","expected_bytes":100,"checkpoint_bytes":0})");
  // Nothing has been received yet at checkpoint 0, so no checkpoint hash is required.
  EXPECT_TRUE(m.Usable());
  m.checkpoint_bytes = 40;
  EXPECT_FALSE(m.Usable());  // a checkpoint needs its hash
  m.checkpoint_sha256 = sha;
  auto back = PartMeta::FromJSON(m.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->checkpoint_bytes, 40);
  EXPECT_EQ(back->checkpoint_sha256, sha);
  EXPECT_TRUE(back->Usable());
  // One byte beyond the expected 100: a checkpoint past the end of the file cannot be resumed.
  back->checkpoint_bytes = 101;
  EXPECT_FALSE(back->Usable());
  EXPECT_TRUE(PartMeta{.url = "http://h/f"}.Usable());
  // A URL of blanks counts as no URL.
  EXPECT_FALSE(PartMeta{.url = " "}.Usable());
}

TEST(PartMetaTest, ReadAndWriteTheSideFile) {
  testing::TempDir dir;
  const std::string path = PartMetaPath(dir.Join("f.bin"));
  // The metadata name is built on the partial file's name: f.bin, then f.bin.part, then
  // f.bin.part.meta.json.
  EXPECT_EQ(path, dir.Join("f.bin.part.meta.json"));
  EXPECT_EQ(PartPath(dir.Join("f.bin")), dir.Join("f.bin.part"));
  ASSERT_FALSE(WritePartMeta(path, {.url = "http://h/f", .created_at = "2024-05-01T12:00:00Z"}));
  auto back = ReadPartMeta(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->url, "http://h/f");
  EXPECT_TRUE(IsNotExist(ReadPartMeta(dir.Join("missing")).error()));
  dir.WriteFile("huge", std::string(2 << 20, ' '));
  EXPECT_FALSE(ReadPartMeta(dir.Join("huge")).ok());
}

}  // namespace
}  // namespace pellomira
