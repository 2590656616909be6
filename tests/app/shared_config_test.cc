#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/bootstrap.h"
#include "config/config_file.h"
#include "support/temp_dir.h"

namespace pellomira::app {
namespace {

using namespace std::chrono_literals;

std::string SavedClientName(const std::string& path) {
  auto file = config::DecodeConfigFile(testing::ReadFileOrEmpty(path));
  return file.ok() ? file->ClientName : "<unreadable>";
}

// The first save is held inside its write; a second save that changes the record meanwhile
// must not be overwritten by the older values of the first.
TEST(SharedConfigTest, TwoConcurrentSavesNeverLoseTheNewerValue) {
  testing::TempDir dir;
  SharedConfig shared;
  shared.cfg = config::Defaults(dir.Join("conf/client.json"));
  std::mutex mu;
  std::condition_variable cv;
  bool first_in_write = false, second_done = false;
  int writes = 0;
  shared.write = [&](const config::Config& cfg) {
    bool first;
    {
      std::unique_lock lock(mu);
      first = writes++ == 0;
      if (first) {
        first_in_write = true;
        cv.notify_all();
        // Gives the second save the chance to overtake; a sound save cannot be overtaken, so
        // the bound only ends the wait.
        cv.wait_for(lock, 300ms, [&] { return second_done; });
      }
    }
    return config::Persist(cfg);
  };

  std::thread first([&] {
    {
      std::lock_guard lock(shared.mu);
      shared.cfg.ClientName = "older";
    }
    EXPECT_FALSE(shared.Persist());
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in_write; });
  }
  std::thread second([&] {
    {
      std::lock_guard lock(shared.mu);
      shared.cfg.ClientName = "newer";
    }
    EXPECT_FALSE(shared.Persist());
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  });
  first.join();
  second.join();
  EXPECT_EQ(shared.cfg.ClientName, "newer");
  EXPECT_EQ(SavedClientName(shared.cfg.ConfigPath), "newer");
}

TEST(SharedConfigTest, TheWorkerGetsTheOneSharedRecord) {
  testing::TempDir dir;
  auto shared = std::make_shared<SharedConfig>();
  shared->cfg = config::Defaults(dir.Join("conf/client.json"));
  shared->cfg.ServerBaseURL = "http://127.0.0.1:1";
  shared->cfg.DownloadDir = dir.Join("dl");
  auto boot = Bootstrap(shared, buildinfo::Current());
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  std::unique_ptr<worker::Runner> runner;
  {
    std::lock_guard lock(shared->mu);
    runner = boot->factory(boot->state);
  }
  EXPECT_EQ(runner->Options().IRCConfig.get(), &shared->cfg);
  EXPECT_EQ(runner->Options().ConfigMu.get(), &shared->mu);
  ASSERT_TRUE(runner->Options().PersistConfig);
  {
    // The worker saves while it holds the shared lock.
    std::lock_guard lock(*runner->Options().ConfigMu);
    shared->cfg.ClientName = "from-worker";
    EXPECT_FALSE(runner->Options().PersistConfig());
  }
  EXPECT_EQ(SavedClientName(shared->cfg.ConfigPath), "from-worker");
}

}  // namespace
}  // namespace pellomira::app
