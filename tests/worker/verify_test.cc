// The verifying phase after a transfer: the file must still be the one the transfer wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

class VerifyTest : public RunnerTest {};

TEST_F(VerifyTest, TheTransfersDigestIsRecorded) {
  const std::string content = RandomContent(300 << 10, 11);
  // An acknowledged receipt is forgotten; refused completions keep it for the check.
  Force({{"endpoint", "complete"}, {"status", 503}, {"count", 1000}});
  Enqueue({{"job_id", "job-ok"}, {"url", Serve("ok.bin", content)}});
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return !JsonString(Receipt("job-ok"), "sha256").empty(); }));
  EXPECT_EQ(JsonString(Receipt("job-ok"), "sha256"), Sha256Hex(content));
}

// Whatever changes the file between the transfer and its record is caught without re-reading it.
TEST_F(VerifyTest, AFileChangedBehindOurBackFails) {
  const std::string content = RandomContent(300 << 10, 12);
  const long long size = static_cast<long long>(content.size());
  struct Case {
    const char* job_id;
    std::function<void(const std::string& path)> change;
    std::string error;
  };
  const Case cases[] = {
      {"job-rewritten",
       [](const std::string& path) {
         // Same size, other bytes, a later modification time.
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "XXXX", 4, 100), 4);
         struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "download_file_modified_during_verification"},
      {"job-grown",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "!", 1), 1);
         ::close(fd);
       },
       fmt::format("download_size_mismatch: received={} actual={}", size, size + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    const std::string name = std::string(c.job_id) + ".bin";
    const std::string path = Download(name);
    StartRun([&](RunnerOptions& r) { r.VerifyBlockHook = [&](int64_t) { c.change(path); }; });
    Enqueue({{"job_id", c.job_id}, {"url", Serve(name, content)}});
    EXPECT_TRUE(AdvanceUntil([&] {
      return LogCount("download failed: " + name + " err=" + c.error) > 0;
    })) << Log();
    (void)StopRun();
    EXPECT_NE(JsonString(Job(c.job_id), "state"), "succeeded");
    ASSERT_EQ(
        Admin("POST", std::string("/admin/jobs/") + c.job_id + "/cancel", Json::object()).status,
        200);
  }
}

}  // namespace
}  // namespace pellomira::worker::testing
