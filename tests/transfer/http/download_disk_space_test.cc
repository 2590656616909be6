// DownloadToFile with a download folder on a small tmpfs: the disk-space budget before the first
// byte, and a disk that fills up during the transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/disk_space.h"
#include "base/sha256.h"
#include "download_fixture.h"
#include "support/scripted_http_server.h"
#include "support/tmpfs.h"

namespace pellomira::transfer {
namespace {

using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::StaticFileReply;
using testing::TempDir;

constexpr int64_t kMiB = 1 << 20;
const std::string kETag = "\"v1\"";

// The destination lies directly in dir_, where each test mounts its small tmpfs, so the partial
// file, the side file and the result compete for the same few MiB.
class DiskSpaceDownloadTest : public ::testing::Test {
 protected:
  std::string Dest() const { return dir_.Path() + "/file.bin"; }
  // Expected size and rate are both 0, so the size used for the disk check has to come from the
  // server's answer.
  DownloadOutcome Download(const std::string& url, const DiskBudget& budget) {
    return DownloadToFile(Context::Background(), nullptr, url, Dest(), 0, 0, nullptr, budget);
  }
  TempDir dir_;
};

TEST_F(DiskSpaceDownloadTest, RefusedBeforeTheFirstByteKeepingAnEarlierPartial) {
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, dir_.Path(), 8 * kMiB);
  // 12 MiB cannot fit on the 8 MiB mount, and neither can the 10 MiB left after a 2 MiB partial,
  // so each case below must be refused.
  const std::string content = TestContent(static_cast<size_t>(12 * kMiB), 3);
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, content, kETag, ""); });
  const std::string url = server.Url("/file.bin");
  struct Case {
    const char* name;
    int64_t partial;  // bytes of an earlier attempt
    DiskBudget budget;
    int64_t needed;  // besides the reserve
  };
  // -1 asks for the default reserve, which the cases' default budgets must also yield. Here it is
  // 8388608 / 20 = 419430 bytes.
  const int64_t reserve = DiskReserveBytes(-1, *QueryDiskSpace(dir_.Path()));
  EXPECT_EQ(reserve, 8 * kMiB / 20) << "default: 5 % of the file system";
  // The archive case adds the 10 MiB still to fetch and 12 MiB for the extracted copy, which makes
  // 22 MiB.
  const Case cases[] = {
      {"fresh", 0, {}, 12 * kMiB},
      {"resume needs the rest only", 2 * kMiB, {}, 10 * kMiB},
      {"an archive to extract counts twice", 2 * kMiB, {.will_extract = true}, 22 * kMiB},
  };
  // The cases share one mount and one destination, so the files of the case before are removed
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(PartPath(Dest()).c_str());
    ::unlink(PartMetaPath(Dest()).c_str());
    if (c.partial > 0) {
      WritePartial(Dest(), content.substr(0, c.partial),
                   {.url = url, .etag = kETag, .created_at = "2020-01-01T00:00:00Z"});
    }
    // Measured after the partial is written, because its blocks already lower the free space that
    // the error reports.
    int64_t free = fs->Free();
    DownloadOutcome out = Download(url, c.budget);
    ASSERT_TRUE(Is(out.err, kErrInsufficientDiskSpace)) << out.err.message();
    const auto* space = As<InsufficientDiskSpaceError>(out.err);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->NeededBytes, c.needed + reserve);
    EXPECT_EQ(space->FreeBytes, free);
    EXPECT_EQ(space->Path, dir_.Path());
    EXPECT_EQ(out.err.message(),
              fmt::format("insufficient_disk_space: needed_bytes={} free_bytes={} path={}",
                          c.needed + reserve, free, dir_.Path()));
    // -1 stands for a partial file that does not exist.
    EXPECT_EQ(testing::FileSize(PartPath(Dest())), c.partial > 0 ? c.partial : -1)
        << "nothing is written, nothing is cut";
    EXPECT_EQ(Exists(PartMetaPath(Dest())), c.partial > 0);
    EXPECT_FALSE(Exists(Dest()));
  }
}

TEST_F(DiskSpaceDownloadTest, DiskFullDuringTheTransferKeepsAResumablePartial) {
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, dir_.Path(), 8 * kMiB);
  const std::string content = TestContent(static_cast<size_t>(4 * kMiB), 4);
  int calls = 0;
  ScriptedHttpServer server([&](const RecordedRequest& req) {
    ScriptedReply r = StaticFileReply(req, content, kETag, "");
    // Only the first request loses its disk space; the resume has to run undisturbed.
    if (++calls == 1) {
      // Something else takes the space while the body flows. Socket buffers can hold the
      // first MiB before the client has even checked the space, so wait for its first write.
      r.notify_after = static_cast<size_t>(kMiB);
      r.notify = [this, &fs] {
        // At most 1000 rounds of 10 ms, about 10 s, so a client that never writes cannot block the
        // server here for good.
        for (int i = 0; i < 1000 && testing::FileSize(PartPath(Dest())) <= 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The name matters: the test unlinks this same file before it resumes.
        fs->Fill("filler", 256 * 1024);
      };
    }
    return r;
  });
  const std::string url = server.Url("/file.bin");
  // A zero reserve takes the default 5 % out of the sum, so NeededBytes below reflects the missing
  // body alone.
  const DiskBudget budget{.reserve_setting = 0};

  DownloadOutcome first = Download(url, budget);
  ASSERT_TRUE(Is(first.err, kErrInsufficientDiskSpace)) << first.err.message();
  const auto* space = As<InsufficientDiskSpaceError>(first.err);
  ASSERT_NE(space, nullptr);
  // The file size can exceed the counted bytes. With 1 MiB counted and 1.2 MiB in the file,
  // NeededBytes would be 3 MiB while size minus kept is 2.8 MiB, hence the >= below.
  int64_t kept = testing::FileSize(PartPath(Dest()));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, static_cast<int64_t>(content.size()));
  // Bytes of a write cut short by the full disk are in the file but not counted.
  EXPECT_GE(space->NeededBytes, static_cast<int64_t>(content.size()) - kept);
  // Strictly less than the whole size shows that bytes already received are subtracted.
  EXPECT_LT(space->NeededBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(space->Path, dir_.Path());
  EXPECT_TRUE(testing::ReadFileOrEmpty(PartPath(Dest())) == content.substr(0, kept));
  EXPECT_EQ(ReadSideFile(Dest()).etag, kETag) << "the side file stays for the resume";
  EXPECT_FALSE(Exists(Dest()));

  // Gives the space back; otherwise the second attempt would meet the same full disk.
  ASSERT_EQ(::unlink((dir_.Path() + "/filler").c_str()), 0);
  DownloadOutcome second = Download(url, budget);
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.result->SHA256, Sha256Hex(content));
  EXPECT_TRUE(testing::ReadFileOrEmpty(Dest()) == content);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The resume starts at the file's real size, including bytes of a short write, which the prefix
  // check above has shown to be the resource's own.
  EXPECT_EQ(requests[1].Header("Range"), fmt::format("bytes={}-", kept));
}

}  // namespace
}  // namespace pellomira::transfer
