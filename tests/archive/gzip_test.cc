/*
 * Feeds gzip data to GzipFile through a file and checks the bytes that come back or the exact
 * error message. Gzip makes real members with the command line program, the test joins, cuts or
 * alters them as strings, and Gunzip writes the result to disk and reads until the end or the
 * first error.
 */
#include <gtest/gtest.h>

#include "archive/gzip_reader.h"
#include "archive_maker.h"

namespace pellomira::archive {
namespace {

using testing::TempDir;
using testing::WriteBytes;

// Compresses with the real gzip program.
std::string Gzip(const TempDir& dir, const std::string& data) {
  WriteBytes(dir.Join("plain"), data);
  // The -f switch lets the second call overwrite the plain.gz of the first.
  testing::RunTool(dir.Path(), {"gzip", "-kf", "plain"});
  return testing::ReadFileOrEmpty(dir.Join("plain.gz"));
}

Result<std::string> Gunzip(const TempDir& dir, const std::string& compressed) {
  WriteBytes(dir.Join("in.gz"), compressed);
  auto file = GzipFile::Open(dir.Join("in.gz"));
  if (!file.ok()) return file.error();
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    // A read of zero bytes marks the end of the data.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(GzipTest, MembersChecksumsAndDamage) {
  TempDir dir;
  const std::string one = testing::Payload(300000, 1), two = testing::Payload(1000, 2);
  const std::string a = Gzip(dir, one), b = Gzip(dir, two);
  EXPECT_EQ(*Gunzip(dir, a), one);
  EXPECT_EQ(*Gunzip(dir, a + b), one + two);  // members follow each other

  std::string bad_crc = a;
  // A member ends with a 4-byte checksum and a 4-byte length, so the sixth byte from the end
  // belongs to the checksum.
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"checksum", bad_crc, "gzip: invalid checksum"},
      {"truncated", a.substr(0, a.size() / 2), "gzip: unexpected end of data"},
      {"not gzip", one.substr(0, 1000), "gzip: invalid header"},
      {"empty", "", "gzip: invalid header"},
      {"garbage after a member", a + std::string(64, 'x'), "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    auto got = Gunzip(dir, c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pellomira::archive
