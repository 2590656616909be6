// A writer killed with SIGKILL at random moments never leaves a torn or stale-beyond-one receipt,
// and its leftover temporary files are never read as receipts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "crash_receipts.h"
#include "journal/dir_list.h"
#include "journal/journal.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

constexpr int kKills = 200;

// Starts the writer on `dir`; returns its pid once it has finished one full round of writes.
pid_t StartWriter(const std::string& dir) {
  std::string failure;
  pid_t pid = testing::SpawnReadyChild({JOURNAL_CRASH_WRITER, dir, "3"}, "", failure);
  if (pid < 0) ADD_FAILURE() << "writer: " << failure;
  return pid;
}

// A private directory on /dev/shm when there is one: a kill tests the rename, not the disk, and
// the 200 writer runs stay fast.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/pellomira-crash-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CrashSafetyTest, KilledWriterLeavesOnlyCompleteReceipts) {
  testing::TempDir tmp;
  ShmDir shm;
  const std::string dir = JoinPath(shm.path().empty() ? tmp.Path() : shm.path(), "journal");
  DownloadJournal journal(dir);
  int64_t seen[crashtest::kJobs] = {};

  for (int round = 0; round < kKills; ++round) {
    pid_t pid = StartWriter(dir);
    ASSERT_GT(pid, 0);
    // A random kill point somewhere in the write loop.
    std::this_thread::sleep_for(std::chrono::microseconds(PseudoRandomInt(5000)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "writer exited with " << WEXITSTATUS(status) << " (3: it found a broken receipt)";

    for (int k = 0; k < crashtest::kJobs; ++k) {
      auto loaded = journal.Load(crashtest::kClientID, crashtest::JobID(k));
      ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().message();
      ASSERT_TRUE(loaded->has_value()) << "round " << round << " job " << k;
      int64_t version = crashtest::VersionOf(**loaded);
      ASSERT_GE(version, seen[k]) << "receipt went back to an older version";
      seen[k] = version;
      auto name = ReceiptFileName(crashtest::kClientID, crashtest::JobID(k));
      ASSERT_TRUE(name.ok());
      auto bytes = ReadFile(JoinPath(dir, *name));
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, crashtest::MakeReceipt(k, version).Encode()) << "round " << round;
    }

    auto entries = ListDir(dir);
    ASSERT_TRUE(entries.ok());
    int receipts = 0;
    for (const DirEntry& e : *entries) {
      if (StartsWith(e.Name, ".receipt-")) {
        EXPECT_FALSE(EndsWith(e.Name, ".json")) << e.Name;
      } else {
        ++receipts;
      }
    }
    EXPECT_EQ(receipts, crashtest::kJobs) << "round " << round;

    auto rows = journal.History(Context::Background(), crashtest::kClientID, 100);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(rows->size(), static_cast<size_t>(crashtest::kJobs)) << "round " << round;
    auto pruned = journal.PruneOldUnfinished(Context::Background(), crashtest::kClientID,
                                             std::chrono::system_clock::now());
    EXPECT_FALSE(pruned.Err);
    // Every crash receipt keeps its newest attempt open, so none of them may be pruned.
    EXPECT_EQ(pruned.Removed, 0);
  }
  auto entries = ListDir(dir);
  ASSERT_TRUE(entries.ok());
  std::printf("temporary files left by %d kills: %zu\n", kKills,
              entries->size() - static_cast<size_t>(crashtest::kJobs));
}

}  // namespace
}  // namespace pellomira::journal
