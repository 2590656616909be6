// The disk-space budget end to end, with the download folder on a small tmpfs: a job that does
// not fit is refused before its transfer with the exact code and data, a disk that fills during
// a transfer keeps a resumable partial, the client keeps leasing, and the same job succeeds once
// space is free again.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/sha256.h"
#include "client_fixture.h"
#include "support/tmpfs.h"

namespace pellomira::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

using DiskSpaceEndToEndTest = EndToEndTest;

// The result of the job's `n`-th completion (0-based) once there is one.
Json NthResult(const std::function<Json()>& job, size_t n) {
  bool reported = WaitUntil([&] { return job()["completions"].size() > n; }, 60s);
  EXPECT_TRUE(reported) << WriteJson(job());
  if (!reported) return Json();
  return job()["completions"][n]["body"]["result"];
}

TEST_F(DiskSpaceEndToEndTest, RefusedFullAndThenDoneOnASmallDisk) {
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, download_dir(), 32 * kMiB);
  const int64_t reserve = 32 * kMiB / 20;  // the default: 5 % of the file system
  StartJobServer();
  const std::string big = Serve("big.bin", 40 * kMiB, 1);
  const std::string fits = Serve("fits.bin", 24 * kMiB, 2);
  // Slow enough that the disk can be filled while the second job's body flows.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 8192}});
  Enqueue({{"job_id", "too-big"},
           {"url", JobServerFileURL("big.bin")},
           {"max_attempts", 1},
           {"dedupe_key", "too-big"}});
  StartClient();

  // 1. Refused before a byte is written: not enough room for the file and the reserve.
  auto too_big = [&] { return Job("too-big"); };
  Json refused = NthResult(too_big, 0);
  EXPECT_EQ(JsonString(refused, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(refused, "error"), "insufficient_disk_space");
  const Json& data = refused["data"];
  EXPECT_EQ(data.value("needed_bytes", 0LL), 40 * kMiB + reserve) << WriteJson(data);
  EXPECT_GT(data.value("free_bytes", 0LL), 30 * kMiB);
  EXPECT_LE(data.value("free_bytes", 0LL), 32 * kMiB);
  EXPECT_EQ(JsonString(data, "path"), download_dir());
  EXPECT_EQ(JsonString(data, "dedupe_key"), "too-big");
  EXPECT_FALSE(Exists(download_dir() + "/big.bin.part")) << "nothing was written";
  ASSERT_TRUE(WaitForJobState("too-big", "failed"));

  // 2. The client goes on leasing; this job fits, but the disk fills while it runs.
  Enqueue({{"job_id", "fits"},
           {"url", JobServerFileURL("fits.bin")},
           {"max_attempts", 20},
           {"retry_delay_seconds", 1},
           {"dedupe_key", "fits"}});
  const std::string part = download_dir() + "/fits.bin.part";
  ASSERT_TRUE(WaitUntil([&] { return FileSize(part) >= 2 * kMiB; }, 60s));
  fs->Fill("filler", 512 * 1024);
  auto fits_job = [&] { return Job("fits"); };
  Json full = NthResult(fits_job, 0);
  EXPECT_EQ(JsonString(full, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(full, "error"), "insufficient_disk_space");
  EXPECT_EQ(JsonString(full["data"], "path"), download_dir());
  long long kept = FileSize(part);
  EXPECT_GE(kept, 2 * kMiB);
  EXPECT_LT(kept, 24 * kMiB);
  EXPECT_EQ(ReadFileOrEmpty(part), fits.substr(0, static_cast<size_t>(kept)));
  EXPECT_TRUE(Exists(part + ".meta.json")) << "the side file stays for the resume";

  // 3. Space is freed: the same job comes back, resumes and succeeds.
  ASSERT_EQ(::unlink((download_dir() + "/filler").c_str()), 0);
  ASSERT_TRUE(WaitForJobState("fits", "succeeded"));
  EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(download_dir() + "/fits.bin")), Sha256Hex(fits));
  EXPECT_FALSE(Exists(part));
  EXPECT_TRUE(client().Running()) << "a full disk never ends the client";
  EXPECT_GE(client().LogCount("download failed: fits.bin err=insufficient_disk_space"), 1)
      << client().Log();
}

}  // namespace
}  // namespace pellomira::testing
