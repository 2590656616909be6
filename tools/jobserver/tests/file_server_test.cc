// The file server over real HTTP: ranges, validators, refusals and large files.
#include "jobserver/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jobserver/http_ranges.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace pellomira::jobserver::testing {
namespace {

constexpr uint64_t kBigSize = 5ULL << 30;       // sparse; past 32-bit offsets
// 9 * 2^29 is 4831838208. Cut to 32 bits it would become 536870912, a place in the file that holds
// only zeros.
constexpr uint64_t kMarkerOffset = 9ULL << 29;  // 4.5 GiB
// A whole second, so that an HTTP date, which has no fractions, can express it exactly.
const SysTime kModified = std::chrono::sys_days(std::chrono::year(2025) / 1 / 2);

class FileServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, so a slice taken from a slightly wrong offset differs
    // from the expected one.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    dir_.WriteFile("root/movie.bin", content_);
    dir_.WriteFile("root/sub/inner.txt", "inner");
    dir_.WriteFile("root/empty.bin", "");
    dir_.WriteFile("outside/secret.txt", "secret");
    std::filesystem::create_directory(dir_.Join("root/dir"));
    // This link resolves to a file within the root and must work, while the next two lead out of
    // it and must be refused.
    std::filesystem::create_symlink("movie.bin", dir_.Join("root/link-in"));
    std::filesystem::create_symlink(dir_.Join("outside/secret.txt"), dir_.Join("root/link-out"));
    std::filesystem::create_directory_symlink(dir_.Join("outside"), dir_.Join("root/dir-out"));
    SetModified("root/movie.bin");
    // Has to be set before the base class SetUp, which brings up the server with these options.
    options_.files_dir = dir_.Join("root");
    ServerTest::SetUp();
  }

  void SetModified(const std::string& name) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(kModified.time_since_epoch());
    // The first entry is the access time and the second the modification time, which the date
    // checks rely on.
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.Join(name).c_str(), times, 0), 0);
  }

  httplib::Result Fetch(const std::string& path, const httplib::Headers& headers = {},
                        bool head = false) {
    httplib::Client client("127.0.0.1", server_->Port());
    return head ? client.Head(path, headers) : client.Get(path, headers);
  }

  pellomira::testing::TempDir dir_;
  std::string content_;
};

TEST_F(FileServerTest, WholeFileWithValidators) {
  // HEAD must answer with the same headers as GET, including the length of 1000, but without a
  // body.
  for (bool head : {false, true}) {
    auto res = Fetch("/files/movie.bin", {}, head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, head ? "" : content_);
    EXPECT_EQ(res->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->get_header_value("Last-Modified"), "Thu, 02 Jan 2025 00:00:00 GMT");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    std::string etag = res->get_header_value("ETag");
    // A quote as the first character also rules out a weak tag, which would begin with W/.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  }
  // Same name, new content: a new tag.
  std::string before = Fetch("/files/movie.bin")->get_header_value("ETag");
  dir_.WriteFile("root/movie.bin", content_ + "x");
  // Putting the old time back means that the tag must depend on more than the modification time;
  // the size went from 1000 to 1001.
  SetModified("root/movie.bin");
  EXPECT_NE(Fetch("/files/movie.bin")->get_header_value("ETag"), before);
}

// An end beyond the file is cut to its last byte, so 900-5000 yields 100 bytes, and "-5" counts
// from the end and starts at 995.
TEST_F(FileServerTest, SingleRanges) {
  struct Case {
    const char* range;
    int status;
    uint64_t first;
    uint64_t length;
  } cases[] =
      {
          {"bytes=0-9", 206, 0, 10},       {"bytes=990-", 206, 990, 10},
          {"bytes=-5", 206, 995, 5},       {"bytes=900-5000", 206, 900, 100},
          {"bytes=0-1,5-6", 200, 0, 1000},  // several ranges: the whole file
      };
  for (const auto& c : cases) {
    auto res = Fetch("/files/movie.bin", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, content_.substr(c.first, c.length)) << c.range;
    // The last position is inclusive: first 990 with length 10 gives "bytes 990-999/1000".
    std::string expected_range =
        c.status == 206 ? fmt::format("bytes {}-{}/1000", c.first, c.first + c.length - 1) : "";
    EXPECT_EQ(res->get_header_value("Content-Range"), expected_range) << c.range;
  }
}

// A valid range that covers no byte gets 416 along with the file size. Position 1000 is one past
// the end, "-0" asks for the last zero bytes, and an empty file has no byte 0.
TEST_F(FileServerTest, UnsatisfiableRanges) {
  struct Case {
    const char* path;
    const char* range;
    const char* content_range;
  } cases[] = {
      {"/files/movie.bin", "bytes=1000-", "bytes */1000"},
      {"/files/movie.bin", "bytes=-0", "bytes */1000"},
      {"/files/empty.bin", "bytes=0-", "bytes */0"},
  };
  for (const auto& c : cases) {
    auto res = Fetch(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 416) << c.path << " " << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
  }
}

// A matching validator gives the requested part and a mismatch the whole file, so a client does
// not join pieces of two versions. A weak tag does not count even if the rest is equal, and a date
// must be the very same: one second later already yields 200.
TEST_F(FileServerTest, IfRangeDecidesBetweenPartAndWhole) {
  std::string etag = Fetch("/files/movie.bin")->get_header_value("ETag");
  struct Case {
    std::string if_range;
    int status;
  } cases[] = {
      {etag, 206},
      {"\"other\"", 200},
      {"W/" + etag, 200},
      {"Thu, 02 Jan 2025 00:00:00 GMT", 206},
      {"Thu, 02 Jan 2025 00:00:01 GMT", 200},
  };
  for (const auto& c : cases) {
    auto res = Fetch("/files/movie.bin", {{"Range", "bytes=10-19"}, {"If-Range", c.if_range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.if_range;
    EXPECT_EQ(res->body.size(), c.status == 206 ? 10u : 1000u) << c.if_range;
  }
}

// A ".." segment is refused for itself, plain or percent-encoded, even where the path would end
// inside the root as in sub/%2E%2E/movie.bin. Single dots and doubled slashes are harmless, and a
// directory is answered like a missing file.
TEST_F(FileServerTest, RefusesWhatIsMissingOrOutside) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/files/missing.bin", 404},
      {"/files/dir", 404},
      {"/files/", 404},
      {"/files/sub/inner.txt", 200},
      {"/files/link-in", 200},
      {"/files/./sub//inner.txt", 200},
      {"/files/../outside/secret.txt", 403},
      {"/files/sub/../../outside/secret.txt", 403},
      {"/files/%2e%2e/outside/secret.txt", 403},
      {"/files/sub/%2E%2E/movie.bin", 403},
      {"/files/link-out", 403},
      {"/files/dir-out/secret.txt", 403},
  };
  for (const auto& c : cases) {
    auto res = Fetch(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // Some of these paths contain the word themselves, so an error text that repeats the path
    // would fail here too.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.path;
  }
}

TEST_F(FileServerTest, LargeFilesAreServedPastFourGiB) {
  std::string path = dir_.Join("root/big.sparse");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so a file system with sparse files stores next to
  // nothing for the 5 GiB.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kBigSize)), 0);
  ASSERT_EQ(pwrite(fd, "MARK", 4, static_cast<off_t>(kMarkerOffset)), 4);
  close(fd);

  // HEAD checks the full length without transferring the file.
  auto head = Fetch("/files/big.sparse", {}, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kBigSize));
  // The range starts 2 bytes before the marker and ends 5 after its start, which makes 8 bytes
  // with two zeros on either side.
  auto part = Fetch("/files/big.sparse",
                    {{"Range", fmt::format("bytes={}-{}", kMarkerOffset - 2, kMarkerOffset + 5)}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // The length is given because the text begins with a zero byte, where a plain C string would
  // already end.
  EXPECT_EQ(part->body, std::string("\0\0MARK\0\0", 8));
  auto tail = Fetch("/files/big.sparse", {{"Range", "bytes=-3"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->get_header_value("Content-Range"),
            fmt::format("bytes {}-{}/{}", kBigSize - 3, kBigSize - 1, kBigSize));
}

// Registration itself reports the failure, so no server has to run. A regular file is refused just
// like a missing path.
TEST(FileServerSetupTest, DirectoryMustExist) {
  httplib::Server http;
  pellomira::testing::TempDir dir;
  dir.WriteFile("file", "x");
  EXPECT_FALSE(RegisterFileServer(http, "/files/", dir.Join("missing")).ok());
  EXPECT_FALSE(RegisterFileServer(http, "/files/", dir.Join("file")).ok());
  EXPECT_TRUE(RegisterFileServer(http, "/files/", dir.Path()).ok());
}

}  // namespace
}  // namespace pellomira::jobserver::testing
