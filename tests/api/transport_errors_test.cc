// Transport failures of the server client reach users through the user-error mapping; their
// texts must keep the fragments that mapping looks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "localization/localizer.h"
#include "support/http_listen.h"
#include "support/ports.h"

namespace pellomira::api {
namespace {

using namespace std::chrono_literals;

// A server that accepts requests and never answers until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::ListenInBackground(server_);
  }
  ~SilentServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

std::string StartError(Client& c) {
  auto res = c.RegisterStart(Context::Background(), {.ClientName = "pc"});
  return res.ok() ? "no error" : res.error().message();
}

// Runs the request in a child process inside a new network namespace, where even loopback is
// down: connecting fails with "network is unreachable" and no packet leaves the machine.
// Empty when the namespace cannot be created here.
std::string StartErrorWithoutNetwork() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string msg;
    if (unshare(CLONE_NEWNET) == 0) {
      Client c("http://127.0.0.1:9", "", "");
      msg = StartError(c);
    }
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(TransportErrorsTest, TextsMapToTheUserSentences) {
  SilentServer silent;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  struct Case {
    std::string name;
    std::function<std::string()> provoke;
    std::string ends_with;
    std::string catalog_key;
  } cases[] = {
      {"unknown host",
       [] {
         Client c("http://no-such-host.invalid", "", "");
         return StartError(c);
       },
       "lookup no-such-host.invalid: no such host", "error.server_unreachable"},
      {"refused connection",
       [&] {
         Client c(refused_url, "", "");
         return StartError(c);
       },
       "connect: connection refused", "error.server_unreachable"},
      {"unreachable network", StartErrorWithoutNetwork, "connect: network is unreachable",
       "error.server_unreachable"},
      {"request time limit",
       [&] {
         Client c(silent.URL(), "", "");
         c.Timeout = 200ms;
         return StartError(c);
       },
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       "error.connection_timeout"},
  };
  for (const auto& lang : {"en", "de"}) {
    localization::Localizer loc(lang);
    for (const auto& c : cases) {
      std::string msg = c.provoke();
      if (msg.empty()) {
        ADD_FAILURE() << c.name << ": could not create a network namespace";
        continue;
      }
      EXPECT_TRUE(msg.starts_with("Post \"")) << c.name << ": " << msg;
      EXPECT_TRUE(msg.ends_with(c.ends_with)) << c.name << ": " << msg;
      EXPECT_EQ(loc.UserError(msg), loc.T(c.catalog_key)) << c.name << ": " << msg;
      // The console shows it wrapped by the pairing step; the sentence stays the same.
      EXPECT_EQ(loc.UserError("pairing failed: " + msg), loc.T(c.catalog_key)) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellomira::api
