// Clients that hold connections, send endless header blocks, go away in the middle of a request
// or guess the password: the interface stays responsive, bounded in memory, and stops on time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "minimal_service.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "webui/connection_server.h"
#include "webui/server.h"

namespace pellomira::webui {
namespace {

using namespace std::chrono_literals;
using pellomira::testing::ClosedByPeer;
using pellomira::testing::ConnectTCP;
using pellomira::testing::ReadToEnd;
using pellomira::testing::ReadUntil;
using pellomira::testing::SendAll;
using pellomira::testing::WaitUntil;

int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The five headers, each exactly once, in a raw answer.
void ExpectSecurityHeaders(const std::string& answer, const std::string& what) {
  for (const char* h : {"\r\nX-Content-Type-Options: nosniff\r\n", "\r\nX-Frame-Options: DENY\r\n",
                        "\r\nReferrer-Policy: same-origin\r\n", "\r\nCache-Control: no-store\r\n",
                        "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"}) {
    EXPECT_EQ(Count(answer, h), 1) << what << ": " << h << "in\n" << answer.substr(0, 600);
  }
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (StartsWith(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A connection test that lasts until its context ends, recording how it ended.
class BlockingService : public MinimalService {
 public:
  Error TestConnection(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    ctx.WaitFor(60s);
    std::lock_guard lock(mu_);
    ended_ = ctx.Err();
    done_ = true;
    return ended_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The context's error once the call has returned; nullopt before.
  std::optional<Error> Ended() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return ended_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  bool done_ = false;
  Error ended_;
};

class HostileClientsTest : public ::testing::Test {
 protected:
  void StartServer(std::shared_ptr<Service> service, const std::string& password_file = "") {
    auto s = Server::NewWithOptions("127.0.0.1:0", state_, std::move(service), nullptr,
                                    password_file, false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (server_) (void)server_->Shutdown(WithTimeout(Context::Background(), 5s).first);
  }
  int Open() {
    int fd = ConnectTCP("127.0.0.1", server_->Port());
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
  }
  std::string PostTest() {
    return "POST /api/test HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
           "\r\nContent-Length: 0\r\n\r\n";
  }

  std::shared_ptr<observe::State> state_ =
      std::make_shared<observe::State>("http://srv", "", "pc", 10);
  std::unique_ptr<Server> server_;
  std::string host_;
  std::vector<int> fds_;
};

// 200 connections that each send a request one byte at a time take no worker; the status
// endpoint answers meanwhile, every time.
TEST_F(HostileClientsTest, SlowConnectionsLeaveTheStatusAnswering) {
  StartServer(std::make_shared<MinimalService>());
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = Open();
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: "));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(2s);
    auto res = c.Get("/api/status", {{"Host", host_}});
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  stop = true;
  trickle.join();
}

// A connection that sends nothing, or a header block that never ends, is closed after its
// time limit.
TEST(ConnectionServerTest, IdleAndEndlessHeaderBlocksAreClosed) {
  ConnectionLimits limits;
  limits.idle = 200ms;
  limits.header = 400ms;
  ConnectionServer http(limits,
                        [](const Context&, const httplib::Request&, httplib::Response& res) {
                          res.set_content("ok", "text/plain");
                        },
                        {});
  auto port = http.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  http.Start();

  int idle = ConnectTCP("127.0.0.1", *port);
  int slow = ConnectTCP("127.0.0.1", *port);
  ASSERT_TRUE(SendAll(slow, "GET / HTTP/1.1\r\nX: "));
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    while (!closed && ::send(slow, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
  });
  EXPECT_TRUE(ClosedByPeer(idle));
  EXPECT_TRUE(ClosedByPeer(slow));
  closed = true;
  trickle.join();
  // A kept-alive connection serves its next request, then falls idle and is closed too.
  int kept = ConnectTCP("127.0.0.1", *port);
  ASSERT_TRUE(SendAll(kept, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  std::string answers = ReadToEnd(kept);
  EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 2) << answers;
  EXPECT_TRUE(WaitUntil([&] { return http.Connections() == 0; }, 10s));
  for (int fd : {idle, slow, kept}) ::close(fd);
  EXPECT_FALSE(http.Shutdown(WithTimeout(Context::Background(), 5s).first));
}

TEST_F(HostileClientsTest, HeaderBlocksAreBounded) {
  StartServer(std::make_shared<MinimalService>());
  auto lines = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  };
  // Lines of 1 KiB each (the library's own limit for one line is 8 KiB).
  auto kilobyteLines = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i)
      h += "X-" + std::to_string(i) + ": " + std::string(1018, 'v') + "\r\n";
    return h;
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"100 header lines", Get("/api/status", lines(99)), "HTTP/1.1 200 OK\r\n"},
      {"101 header lines", Get("/api/status", lines(100)),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"60 KiB block", Get("/api/status", kilobyteLines(60)), "HTTP/1.1 200 OK\r\n"},
      {"70 KiB block", Get("/api/status", kilobyteLines(70)),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"one 70 KiB line", Get("/api/status", "X-Big: " + std::string(70 * 1024, 'v') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    int fd = Open();
    ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
    ::shutdown(fd, SHUT_WR);
    std::string answer = ReadToEnd(fd);
    EXPECT_TRUE(StartsWith(answer, c.status_line)) << c.name << ":\n" << answer.substr(0, 300);
    ExpectSecurityHeaders(answer, c.name);
    if (Contains(c.status_line, "431")) {
      EXPECT_TRUE(Contains(answer, "\r\nConnection: close\r\n")) << c.name;
      EXPECT_TRUE(EndsWith(answer, "\r\n\r\nrequest header fields too large\n")) << c.name;
    }
  }
}

// 40 MB of header lines, and one header line of 40 MB: refused with 431 after the first 64 KiB,
// without the memory the old reader spent on them.
TEST_F(HostileClientsTest, FortyMegabyteHeaderBlocksAreRefusedWithoutTheMemory) {
  StartServer(std::make_shared<MinimalService>());
  constexpr size_t kTotal = 40 * 1000 * 1000;
  const std::string many = [] {
    std::string lines;
    while (lines.size() < 64 * 1024) lines += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    return lines;
  }();
  const std::string endless(64 * 1024, 'g');
  for (const std::string* chunk : {&many, &endless}) {
    long before = ResidentKiB();
    int fd = Open();
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Start: "));
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      while (sent < kTotal && SendAll(fd, *chunk)) sent += chunk->size();
    });
    std::string answer = ReadToEnd(fd);
    sender.join();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << answer.substr(0, 200);
    ExpectSecurityHeaders(answer, "431");
    long grown = ResidentKiB() - before;
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB; " << sent / 1024
                                << " KiB sent";
  }
  // And the interface still answers.
  httplib::Client c("127.0.0.1", server_->Port());
  auto res = c.Get("/api/status", {{"Host", host_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Answers the library writes itself, without the guard, carry the five headers; the guarded
// answers carry each of them once.
TEST_F(HostileClientsTest, EveryAnswerCarriesTheSecurityHeadersOnce) {
  StartServer(std::make_shared<MinimalService>());
  const std::string big_body(1024 * 1024 + 1, 'b');
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"unsupported method", "BREW / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "400"},
      {"long URI", Get("/" + std::string(9000, 'u')), "414"},
      {"body over the limit",
       "POST /api/start HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
           "\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body,
       "413"},
      {"bad range", Get("/api/status", "Range: bytes=x\r\n"), "416"},
      {"guard refusal", "GET / HTTP/1.1\r\nHost: evil.example:1\r\n\r\n", "403"},
      {"status page", Get("/"), "200"},
  };
  for (const Case& c : cases) {
    int fd = Open();
    std::thread sender([&] { (void)SendAll(fd, c.request); });
    // The first answer's head is enough.
    std::string answer = ReadUntil(fd, "\r\n\r\n");
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 " + c.status + " ")) << c.name << ":\n"
                                                                  << answer.substr(0, 300);
    ExpectSecurityHeaders(answer.substr(0, answer.find("\r\n\r\n") + 2), c.name);
  }
}

// A client that goes away cancels its request: the connection test stops at once instead of
// running to its own limit.
TEST_F(HostileClientsTest, AClosedConnectionCancelsItsRequest) {
  auto service = std::make_shared<BlockingService>();
  StartServer(service);
  int fd = Open();
  ASSERT_TRUE(SendAll(fd, PostTest()));
  ASSERT_TRUE(WaitUntil([&] { return service->Calls() == 1; }, 10s));
  ::close(fd);
  fds_.clear();
  ASSERT_TRUE(WaitUntil([&] { return service->Ended().has_value(); }, 10s))
      << "the request still runs after its client left";
  EXPECT_TRUE(Is(*service->Ended(), kErrCanceled)) << service->Ended()->message();
}

// Shutdown waits for a running request until its deadline, then cancels it and closes its
// connection, and returns; a client sending its header block slowly does not hold it at all.
TEST_F(HostileClientsTest, ShutdownEndsWhateverTheClientsDo) {
  auto service = std::make_shared<BlockingService>();
  StartServer(service);
  int running = Open();
  ASSERT_TRUE(SendAll(running, PostTest()));
  ASSERT_TRUE(WaitUntil([&] { return service->Calls() == 1; }, 10s));
  int slow = Open();
  ASSERT_TRUE(SendAll(slow, "GET / HTTP/1.1\r\nX: "));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && ::send(slow, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(50ms);
  });

  auto start = SteadyClock::now();
  Error err = server_->Shutdown(WithTimeout(Context::Background(), 1s).first);
  auto took = SteadyClock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.message();
  EXPECT_LT(took, 5s) << "deadline 1 s";
  ASSERT_TRUE(service->Ended().has_value()) << "the running request was not ended";
  EXPECT_TRUE(Is(*service->Ended(), kErrCanceled));
  EXPECT_TRUE(ClosedByPeer(running));
  EXPECT_TRUE(ClosedByPeer(slow));
  // Refuses new connections.
  EXPECT_EQ(ConnectTCP("127.0.0.1", server_->Port()), -1);
  server_.reset();
}

TEST_F(HostileClientsTest, ShutdownWithOnlyIdleAndSlowClientsIsImmediate) {
  StartServer(std::make_shared<MinimalService>());
  int idle = Open();
  int slow = Open();
  ASSERT_TRUE(SendAll(idle, Get("/api/status")));
  ASSERT_TRUE(SendAll(slow, "GET / HTTP/1.1\r\nX: a"));
  char buf[1024];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);  // answered, now kept alive
  EXPECT_FALSE(server_->Shutdown(WithTimeout(Context::Background(), 5s).first));
  EXPECT_TRUE(ClosedByPeer(idle));
  EXPECT_TRUE(ClosedByPeer(slow));
}

std::string Basic(const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = "pellomira:" + password, out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

std::string PasswordFile(pellomira::testing::TempDir& dir) {
  dir.WriteFile("pw", "correct horse battery\n");
  ::chmod(dir.Join("pw").c_str(), 0600);
  return dir.Join("pw");
}

// The statuses of `wrong` requests with a wrong password and then one with the right one, each
// on its own connection from `ip` to the server at ip:port.
std::vector<int> Guesses(const std::string& ip, int port, int wrong) {
  std::vector<int> statuses;
  for (int i = 0; i <= wrong; ++i) {
    httplib::Client c(ip, port);
    std::string auth = Basic(i < wrong ? "wrong horse battery" : "correct horse battery");
    auto res = c.Get("/api/status", {{"Authorization", auth}});
    statuses.push_back(res ? res->status : -1);
  }
  return statuses;
}

TEST_F(HostileClientsTest, LoopbackIsNeverLockedOut) {
  pellomira::testing::TempDir dir;
  StartServer(std::make_shared<MinimalService>(), PasswordFile(dir));
  std::vector<int> want(20, 401);
  want.push_back(200);
  EXPECT_EQ(Guesses("127.0.0.1", server_->Port(), 20), want);
}

// Brings up `lo` with 192.168.77.1 in a network namespace of this process.
bool PrivateAddressInOwnNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return false;
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.77.1", &addr->sin_addr);
  bool ok = ::ioctl(s, SIOCSIFADDR, &alias) == 0;
  ::close(s);
  return ok;
}

// From a LAN address, five wrong passwords lock that address out (429, even with the right
// password), and the lockout is logged once. Runs in a child process inside its own network
// namespace, where 192.168.77.1 is an address of this machine that is not loopback.
TEST(LANSignInTest, RepeatedWrongPasswordsLockTheAddressOut) {
  pellomira::testing::TempDir dir;
  std::string password_file = PasswordFile(dir);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    if (!PrivateAddressInOwnNamespace()) {
      report = "skip";
    } else {
      ::dup2(out[1], 2);  // the log goes to the parent
      auto state = std::make_shared<observe::State>("http://srv", "", "pc", 10);
      auto s = Server::NewWithOptions("192.168.77.1:0", state, std::make_shared<MinimalService>(),
                                      nullptr, password_file, false);
      if (s.ok() && !(*s)->Start()) {
        for (int status : Guesses("192.168.77.1", (*s)->Port(), 6)) {
          report += std::to_string(status) + " ";
        }
        (void)(*s)->Shutdown(WithTimeout(Context::Background(), 5s).first);
      }
      report = "statuses: " + report;
    }
    report += "\n";
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "skip\n") GTEST_SKIP() << "no network namespace for this test";
  EXPECT_TRUE(Contains(got, "statuses: 401 401 401 401 401 429 429 \n")) << got;
  EXPECT_EQ(Count(got,
                  "local ui sign-in from 192.168.77.1 locked for 1m0s after repeated wrong "
                  "passwords"),
            1)
      << got;
}

}  // namespace
}  // namespace pellomira::webui
