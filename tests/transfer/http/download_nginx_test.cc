// DownloadToFile against a real nginx serving real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <thread>

#include "download_fixture.h"
#include "net/http.h"
#include "support/nginx_server.h"
#include "transfer/http/download.h"

namespace pellomira::transfer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NginxServer;
using testing::TempDir;

const std::string kOldDest = "previous destination content";

// Each test runs its own nginx over root_ and downloads into the separate out_, so partial and
// side files do not show up under the served root. Tests then compare the files on disk with the
// requests nginx logged.
class NginxDownloadTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so nginx_ is set wherever a test uses it.
  void SetUp() override {
    auto started = NginxServer::Start(root_.Path());
    ASSERT_TRUE(started.ok()) << started.error().message();
    nginx_ = std::move(*started);
  }

  // Puts `content` at `name` under the served root with a fixed modification time.
  void Serve(const std::string& name, const std::string& content, time_t mtime = 1700000000) {
    root_.WriteFile(name, content);
    // Set after the write, which would otherwise leave the current time. nginx builds
    // Last-Modified from this time and the ETag from time and size, so a fixed value keeps both
    // stable.
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(root_.Join(name).c_str(), times), 0);
  }
  // The validators nginx announces for a path.
  net::Response Head(const std::string& path) {
    // Each call also leaves a HEAD line in the access log, which tests must count when they index
    // it.
    auto res = net::Do(Context::Background(), {.method = "HEAD", .url = nginx_->Url(path)});
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : net::Response{};
  }
  std::string Dest() const { return out_.Join("dl/file.bin"); }
  DownloadOutcome Download(const std::string& path, int64_t expected,
                           std::shared_ptr<Progress> progress = nullptr, int64_t rate = 0,
                           const Context& ctx = Context::Background()) {
    return DownloadToFile(ctx, nullptr, nginx_->Url(path), Dest(), expected, rate,
                          std::move(progress));
  }
  // The fatal checks come first because the later ones dereference out.result. They leave only
  // this helper; the calling test goes on.
  void ExpectPublished(const DownloadOutcome& out, const std::string& want) {
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(want.size()));
    EXPECT_TRUE(testing::ReadFileOrEmpty(Dest()) == want) << "destination differs";
    EXPECT_EQ(ModeOf(Dest()), 0644u);
    EXPECT_FALSE(Exists(PartPath(Dest())));
    EXPECT_FALSE(Exists(PartMetaPath(Dest())));
  }

  TempDir root_;
  TempDir out_;
  // Declared after the directories, so the server is destroyed before the root it serves.
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(NginxDownloadTest, FullDownload) {
  // The extra 17 bytes keep the size from being a multiple of a round buffer size.
  const std::string content = TestContent(3 * 1024 * 1024 + 17);
  Serve("file.bin", content);
  auto progress = std::make_shared<Progress>();
  DownloadOutcome out = Download("/file.bin", static_cast<int64_t>(content.size()), progress);
  ExpectPublished(out, content);
  EXPECT_EQ(out.result->FilePath, Dest());
  EXPECT_EQ(progress->Downloaded.load(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(progress->Expected.load(), static_cast<int64_t>(content.size()));
  EXPECT_NE(progress->Start.load(), SysTime{});
  // With no partial file the request must carry neither Range nor If-Range, and the 200 delivers
  // the whole body.
  EXPECT_THAT(nginx_->AccessLog(1),
              ElementsAre(fmt::format("GET /file.bin 200 range=\"\" if_range=\"\" sent={}",
                                      content.size())));
}

TEST_F(NginxDownloadTest, ResumesAnInterruptedTransferWithTheStrongETag) {
  const std::string content = TestContent(6 * 1024 * 1024);
  Serve("file.bin", content);
  const std::string etag = Head("/file.bin").Header("ETag");
  ASSERT_FALSE(etag.empty());

  // First attempt: 1 MiB/s, cancelled once 1.5 MiB are on disk (the first MiB comes at once).
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto progress = std::make_shared<Progress>();
  // Download blocks this thread, so the cancel has to come from another one that watches the
  // shared counter.
  std::jthread canceller = CancelWhenDownloaded(progress, 1536 * 1024, cancel);
  // After the first MiB the limit lets through 1 MiB a second: 1.5 MiB are reached in about half a
  // second, while all 6 MiB would take about five. That leaves room for the cancel to land in
  // mid-transfer.
  DownloadOutcome first = Download("/file.bin", 0, progress, 1024 * 1024, ctx);
  canceller.join();
  ASSERT_TRUE(Is(first.err, kErrCanceled)) << first.err.message();
  const int64_t reached = progress->Downloaded.load();
  ASSERT_GE(reached, 1536 * 1024);
  ASSERT_LT(reached, static_cast<int64_t>(content.size()));
  std::string partial = testing::ReadFileOrEmpty(PartPath(Dest()));
  // The counter and the file must agree, because the offset of the resume is checked against the
  // counter below.
  ASSERT_EQ(static_cast<int64_t>(partial.size()), reached);
  EXPECT_TRUE(content.compare(0, partial.size(), partial) == 0);
  EXPECT_EQ(ReadSideFile(Dest()).etag, etag);
  EXPECT_FALSE(Exists(Dest()));

  auto second_progress = std::make_shared<Progress>();
  DownloadOutcome second = Download("/file.bin", 0, second_progress);
  ExpectPublished(second, content);
  // Bytes from the earlier attempt count too: this counter started at 0 and still ends at the full
  // size.
  EXPECT_EQ(second_progress->Downloaded.load(), static_cast<int64_t>(content.size()));
  auto log = nginx_->AccessLog(3);
  ASSERT_EQ(log.size(), 3u);  // HEAD, the interrupted GET, the resume
  // If 1572864 bytes were reached, the range is "bytes=1572864-" and nginx sends the remaining
  // 4718592.
  EXPECT_EQ(log[2], fmt::format("GET /file.bin 206 range=\"bytes={}-\" if_range=\"{}\" sent={}",
                                reached, etag, content.size() - static_cast<size_t>(reached)));
}

TEST_F(NginxDownloadTest, ChangedFileFailsIfRangeAndRestarts) {
  // Both versions have the same size, so the size cannot reveal the change; the validator has to.
  const std::string old_content = TestContent(512 * 1024, 1);
  const std::string new_content = TestContent(512 * 1024, 2);
  Serve("file.bin", old_content, 1700000000);
  const std::string old_etag = Head("/file.bin").Header("ETag");
  WritePartial(Dest(), old_content.substr(0, 100000),
               {.url = nginx_->Url("/file.bin"), .etag = old_etag, .created_at = "x"});
  // The later modification time is what gives the new version another ETag.
  Serve("file.bin", new_content, 1700000500);
  ASSERT_NE(Head("/file.bin").Header("ETag"), old_etag);

  ExpectPublished(Download("/file.bin", 0), new_content);
  auto log = nginx_->AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  // The stale If-Range turns the ranged request into a full 200, so the 100000 old bytes must be
  // dropped and not extended. The two log lines before it are this test's own HEAD requests.
  EXPECT_EQ(log[2], fmt::format("GET /file.bin 200 range=\"bytes=100000-\" if_range=\"{}\" sent={}",
                                old_etag, new_content.size()));
}

// If-Range may carry a date in place of an ETag. This path is served without an ETag, which the
// assertion on the HEAD answer pins down.
TEST_F(NginxDownloadTest, LastModifiedAloneResumes) {
  const std::string content = TestContent(300000);
  Serve("noetag/file.bin", content);
  net::Response head = Head("/noetag/file.bin");
  ASSERT_EQ(head.Header("ETag"), "");
  const std::string last_modified = head.Header("Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  // expected_size has to equal the size passed to Download, or the partial would be discarded as
  // belonging to another job.
  WritePartial(Dest(), content.substr(0, 1000),
               {.url = nginx_->Url("/noetag/file.bin"),
                .expected_size = 300000,
                .last_modified = last_modified,
                .created_at = "x"});
  ExpectPublished(Download("/noetag/file.bin", 300000), content);
  EXPECT_EQ(nginx_->AccessLog(2).back(),
            fmt::format("GET /noetag/file.bin 206 range=\"bytes=1000-\" if_range=\"{}\" sent={}",
                        last_modified, content.size() - 1000));
}

// A refused request must leave the earlier destination as it was and create no partial file.
TEST_F(NginxDownloadTest, MissingFileIs404) {
  out_.WriteFile("dl/file.bin", kOldDest);
  DownloadOutcome out = Download("/absent.bin", 10);
  EXPECT_EQ(out.err.message(), "http_404");
  EXPECT_TRUE(Is(out.err, kErrHTTP404));
  EXPECT_EQ(testing::ReadFileOrEmpty(Dest()), kOldDest);
  EXPECT_FALSE(Exists(PartPath(Dest())));
}

TEST_F(NginxDownloadTest, CompletePartialIsProvedBy416AndHead) {
  const std::string content = TestContent(200000);
  Serve("file.bin", content);
  const std::string etag = Head("/file.bin").Header("ETag");
  // The partial already holds all 200000 bytes. The resume asks for offset 200000, one past the
  // last valid offset 199999, so nginx answers 416. The HEAD that follows confirms size and ETag,
  // and the file is published without another body.
  WritePartial(
      Dest(), content,
      {.url = nginx_->Url("/file.bin"), .expected_size = 200000, .etag = etag, .created_at = "x"});
  DownloadOutcome out = Download("/file.bin", 200000);
  ExpectPublished(out, content);
  auto log = nginx_->AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[1], HasSubstr("GET /file.bin 416 range=\"bytes=200000-\""));
  EXPECT_THAT(log[2], HasSubstr("HEAD /file.bin 200"));
}

TEST_F(NginxDownloadTest, PartialLongerThanTheFileIsNotTrusted) {
  const std::string content = TestContent(200000);
  Serve("file.bin", content);
  const std::string etag = Head("/file.bin").Header("ETag");
  const std::string too_long = content + "tail";
  // 200004 bytes also lead to a 416, the same status a complete partial gets, so the status alone
  // proves nothing. The length differs from the resource's 200000, and the partial is left
  // untouched.
  WritePartial(Dest(), too_long,
               {.url = nginx_->Url("/file.bin"), .etag = etag, .created_at = "x"});
  out_.WriteFile("dl/file.bin", kOldDest);
  DownloadOutcome out = Download("/file.bin", 0);
  EXPECT_EQ(out.err.message(), "http_416_unverified_partial");
  EXPECT_EQ(testing::ReadFileOrEmpty(Dest()), kOldDest);
  EXPECT_EQ(testing::ReadFileOrEmpty(PartPath(Dest())), too_long);
  EXPECT_THAT(nginx_->AccessLog(2), Contains(HasSubstr("GET /file.bin 416")));
}

}  // namespace
}  // namespace pellomira::transfer
