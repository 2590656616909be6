// The client in web-interface mode stops on SIGTERM within its limits (8 s for the worker, 5 s
// for the web server) whatever local programs do with the web interface, and a second signal
// during the stop ends it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client_fixture.h"
#include "support/raw_socket.h"
#include "support/scripted_http_server.h"

namespace pellomira::testing {
namespace {

using namespace std::chrono_literals;

// Whether `sig` sent to the process `pid` waits to be delivered (two of the same kind that wait
// together arrive as one).
bool SignalPending(pid_t pid, int sig) {
  std::string status = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

class ShutdownTest : public EndToEndTest {
 protected:
  void TearDown() override {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
    for (int fd : fds_) ::close(fd);
    EndToEndTest::TearDown();
  }

  // A job server that answers the start's configuration request and then nothing: every later
  // request (lease, connection test, update check) waits for an answer that never comes.
  void StartSilentServer() {
    silent_ = std::make_unique<ScriptedHttpServer>([this](const RecordedRequest& req) {
      ScriptedReply reply;
      if (req.target.ends_with("/config") && !config_answered_.exchange(true)) {
        reply.headers = {{"Content-Type", "application/json"}, {"Content-Length", "2"}};
        reply.body = "{}";
        return reply;
      }
      reply.headers = {{"Content-Type", "application/json"}, {"Content-Length", "100"}};
      reply.cut_after = 0;
      reply.then = ScriptedReply::Then::kStall;
      return reply;
    });
  }

  // The paired client in web-interface mode on a free port; returns the port.
  int StartWebClient() {
    client_ = ClientProcess::Start(home(), silent_->Url(""), download_dir(),
                                   {"--webui", "--webui-addr", "127.0.0.1:0", "--client-id",
                                    "client-1", "--token", "token-1"});
    const std::string marker = "local status UI listening on http://127.0.0.1:";
    int port = 0;
    EXPECT_TRUE(WaitUntil([&] {
      std::string log = client_->Log();
      size_t at = log.find(marker);
      if (at == std::string::npos) return false;
      port = std::atoi(log.c_str() + at + marker.size());
      return port > 0;
    }));
    return port;
  }

  // A connection test in flight (its server never answers), and a client sending its header
  // block one byte every 200 ms.
  void HoldTheWebInterface(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    int test = ConnectTCP("127.0.0.1", port);
    ASSERT_GE(test, 0);
    fds_.push_back(test);
    std::string post = "POST /api/test HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                       "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(SendAll(test, post));
    // The test's own configuration request has reached the job server: the start's update
    // check is another request and must not be taken for it.
    ASSERT_TRUE(WaitUntil([&] {
      int config = 0;
      for (const RecordedRequest& r : silent_->Requests()) config += r.target.ends_with("/config");
      return config >= 2;
    }));
    int slow = ConnectTCP("127.0.0.1", port);
    ASSERT_GE(slow, 0);
    fds_.push_back(slow);
    std::string head = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    ASSERT_TRUE(SendAll(slow, head));
    trickle_ = std::thread([this, slow] {
      while (!stop_ && ::send(slow, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
    });
  }

  std::unique_ptr<ScriptedHttpServer> silent_;
  std::atomic<bool> config_answered_{false};
  std::atomic<bool> stop_{false};
  std::thread trickle_;
  std::vector<int> fds_;
};

TEST_F(ShutdownTest, StopsInTimeWithARequestInFlightAndASlowClient) {
  StartSilentServer();
  int port = StartWebClient();
  ASSERT_GT(port, 0);
  HoldTheWebInterface(port);

  auto start = SteadyClock::now();
  client().Signal(SIGTERM);
  // 8 s for the worker and 5 s for the web server at most; anything near 30 s is a hang.
  ASSERT_TRUE(WaitUntil([&] { return !client().Running(); }, 30s)) << "still running";
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(client().Wait(), 0);
  EXPECT_LT(took, 20s);
}

TEST_F(ShutdownTest, ASecondSignalEndsTheStopAtOnce) {
  StartSilentServer();
  int port = StartWebClient();
  ASSERT_GT(port, 0);
  HoldTheWebInterface(port);

  // The request in flight keeps the first stop busy for its 5 s; the second signal ends it.
  client().Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !SignalPending(client().pid(), SIGTERM); }));
  client().Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !client().Running(); }, 30s)) << "still running";
  EXPECT_EQ(client().Wait(), 128 + SIGTERM);
  EXPECT_EQ(client().LogCount("stop signal received again during shutdown; exiting at once"), 1);
}

}  // namespace
}  // namespace pellomira::testing
