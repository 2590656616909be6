// Redirects that lead from the outside into the user's own network or this machine, shown with
// real servers on "public", private, link-local and loopback addresses inside a network
// namespace of the test's own (root or CAP_SYS_ADMIN needed; skipped otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/http.h"
#include "support/http_listen.h"

namespace pellomira::net {
namespace {

// Where each server listens inside the namespace (port 80 on every address).
const std::map<std::string, std::string> kHosts = {
    {"public", "203.0.113.10"},   {"public2", "198.51.100.20"},  {"private", "10.99.0.2"},
    {"private2", "192.168.77.2"}, {"linklocal", "169.254.10.2"}, {"loopback", "127.0.0.1"},
    {"public6", "2001:db8::10"},  {"private6", "fd00::2"},       {"loopback6", "::1"},
};

// Has a bare listening socket instead of a server, to see whether anything connected at all.
constexpr const char* kSilentHost = "10.99.0.3";

bool isV6(const std::string& name) { return name.back() == '6'; }

// Opens a new network namespace on a thread of its own (so no other thread moves), puts the
// addresses on its loopback device and keeps a descriptor that holds it open.
struct Namespace {
  int fd = -1;
  bool v6 = false;
  std::string failure;

  Namespace() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failure = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return;
      }
      // Children started from this thread run inside the new namespace.
      if (std::system("ip link set lo up") != 0) {
        failure = "\"ip link set lo up\" failed (is iproute2 installed?)";
        return;
      }
      for (const auto& [name, ip] : kHosts) {
        if (name.rfind("loopback", 0) == 0) continue;
        std::string cmd = std::string("ip ") + (isV6(name) ? "-6 " : "") + "addr add " + ip +
                          (isV6(name) ? "/128" : "/32") + " dev lo 2>/dev/null";
        if (std::system(cmd.c_str()) != 0 && !isV6(name)) {
          failure = "\"" + cmd + "\" failed";
          return;
        }
      }
      if (std::system((std::string("ip addr add ") + kSilentHost + "/32 dev lo").c_str()) != 0) {
        failure = "cannot add " + std::string(kSilentHost);
        return;
      }
      v6 = std::system("ip -6 addr show dev lo | grep -q fd00::2") == 0;
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) failure = "cannot open the namespace";
    }).join();
  }
  ~Namespace() {
    if (fd >= 0) ::close(fd);
  }
};

// Percent-encodes everything but unreserved characters, for an address inside a query.
std::string queryEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One keep-alive server per address: "/file" answers with its name, "/to?u=URL" redirects.
class Servers {
 public:
  explicit Servers(bool v6) {
    for (const auto& [name, ip] : kHosts) {
      if (isV6(name) && !v6) continue;
      auto s = std::make_unique<Server>();
      s->http.new_task_queue = [] { return new httplib::ThreadPool(2); };
      Server* raw = s.get();
      s->http.Get("/file", [raw, name = name](const httplib::Request&, httplib::Response& res) {
        ++raw->file_hits;
        res.set_content("file from " + name, "text/plain");
      });
      s->http.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("u"));
      });
      if (!s->http.bind_to_port(ip, 80)) {
        failure_ = "cannot listen on " + ip;
        return;
      }
      s->thread = testing::ListenInBackground(raw->http);
      servers_[name] = std::move(s);
    }
  }
  ~Servers() {
    for (auto& [name, s] : servers_) {
      s->http.stop();
      s->thread.join();
    }
  }
  const std::string& failure() const { return failure_; }
  int FileHits(const std::string& name) const { return servers_.at(name)->file_hits; }

 private:
  struct Server {
    httplib::Server http;
    std::thread thread;
    std::atomic<int> file_hits{0};
  };
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::string failure_;
};

std::string base(const std::string& name) {
  if (name == "localhost") return "http://localhost";
  const std::string& ip = kHosts.at(name);
  return isV6(name) ? "http://[" + ip + "]" : "http://" + ip;
}

// The URL that starts at hops[0] and is redirected through each later hop to the last's file.
std::vector<std::string> chainURLs(const std::vector<std::string>& hops) {
  std::vector<std::string> urls(hops.size());
  urls.back() = base(hops.back()) + "/file";
  for (size_t i = hops.size() - 1; i-- > 0;) {
    urls[i] = base(hops[i]) + "/to?u=" + queryEscape(urls[i + 1]);
  }
  return urls;
}

class RedirectInwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new Namespace();
    if (!ns_->failure.empty()) return;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }
  static void TearDownTestSuite() {
    if (original_ >= 0) ::close(original_);
    original_ = -1;
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ns_->failure.empty()) GTEST_SKIP() << "network namespace unavailable: " << ns_->failure;
    // This thread, and the server threads it starts, work inside the namespace.
    ASSERT_EQ(::setns(ns_->fd, CLONE_NEWNET), 0) << std::strerror(errno);
    entered_ = true;
    servers_ = std::make_unique<Servers>(ns_->v6);
    ASSERT_EQ(servers_->failure(), "");
  }
  void TearDown() override {
    servers_.reset();
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
  }

  static Namespace* ns_;
  static int original_;
  bool entered_ = false;
  std::unique_ptr<Servers> servers_;
};

Namespace* RedirectInwardTest::ns_ = nullptr;
int RedirectInwardTest::original_ = -1;

TEST_F(RedirectInwardTest, InwardHopsAreRefusedOthersFollowed) {
  struct Case {
    std::vector<std::string> hops;
    const char* refused;  // the address the last hop is refused at; null: followed
  };
  const Case cases[] = {
      {{"public", "private"}, "10.99.0.2"},
      {{"public", "private2"}, "192.168.77.2"},
      {{"public", "linklocal"}, "169.254.10.2"},
      {{"public", "loopback"}, "127.0.0.1"},
      {{"private", "loopback"}, "127.0.0.1"},
      {{"linklocal", "loopback"}, "127.0.0.1"},
      {{"public", "public2", "private"}, "10.99.0.2"},
      // Back inward after an outside hop; the first host's kept connection is refused too.
      {{"private", "public", "private"}, "10.99.0.2"},
      {{"private", "public", "private2"}, "192.168.77.2"},
      {{"public6", "private6"}, "fd00::2"},
      {{"public6", "loopback6"}, "::1"},
      {{"public", "loopback6"}, "::1"},
      // A URL on the user's own network, and redirects that stay at the same depth or go out.
      {{"private"}, nullptr},
      {{"loopback"}, nullptr},
      {{"loopback", "loopback"}, nullptr},
      {{"private", "private2"}, nullptr},
      {{"private", "linklocal"}, nullptr},
      {{"private", "public"}, nullptr},
      {{"loopback", "private", "public"}, nullptr},
      {{"public", "public2"}, nullptr},
      {{"private6", "public"}, nullptr},
  };
  for (const Case& c : cases) {
    bool needs_v6 = false;
    for (const std::string& h : c.hops) needs_v6 = needs_v6 || isV6(h);
    std::vector<std::string> urls = chainURLs(c.hops);
    SCOPED_TRACE(urls.front());
    if (needs_v6 && !ns_->v6) {
      std::cout << "IPv6 unavailable in the namespace; case skipped: " << urls.front() << "\n";
      continue;
    }
    const std::string& last = c.hops.back();
    int hits_before = servers_->FileHits(last);
    auto res =
        Do(Context::Background(), {.url = urls.front(), .timeout = std::chrono::seconds(10)});
    if (c.refused == nullptr) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "file from " + last);
      continue;
    }
    ASSERT_FALSE(res.ok()) << "followed to " << res->body;
    EXPECT_TRUE(Is(res.error(), kErrRedirectPrivateAddressRejected));
    EXPECT_EQ(res.error().message(),
              "Get \"" + urls.back() + "\": http_redirect_private_address_rejected: " + c.refused);
    EXPECT_EQ(servers_->FileHits(last), hits_before) << "no request reached the inward host";
  }
}

// The check follows the resolved address, not the text of the redirect's host name.
TEST_F(RedirectInwardTest, NamesAreJudgedByTheirAddress) {
  const std::string named = base("public") + "/to?u=" + queryEscape("http://localhost/file");
  int hits = servers_->FileHits("loopback") + (ns_->v6 ? servers_->FileHits("loopback6") : 0);
  auto res = Do(Context::Background(), {.url = named, .timeout = std::chrono::seconds(10)});
  ASSERT_FALSE(res.ok()) << "followed to " << res->body;
  EXPECT_TRUE(Is(res.error(), kErrRedirectPrivateAddressRejected)) << res.error().message();
  EXPECT_EQ(servers_->FileHits("loopback") + (ns_->v6 ? servers_->FileHits("loopback6") : 0), hits);
  // Without redirects nothing is judged: the same host is reached directly.
  auto direct = Do(Context::Background(), {.url = "http://localhost/file"});
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->status, 200);
}

// The inward address is refused before a connection is opened, not only before the request.
TEST_F(RedirectInwardTest, NoConnectionIsOpenedToTheInwardHost) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  ASSERT_EQ(::inet_pton(AF_INET, kSilentHost, &addr.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string url =
      base("public") + "/to?u=" + queryEscape("http://" + std::string(kSilentHost) + "/file");
  auto res = Do(Context::Background(), {.url = url, .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(!res.ok() && Is(res.error(), kErrRedirectPrivateAddressRejected));
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(conn, -1) << "a connection reached " << kSilentHost;
  if (conn >= 0) ::close(conn);
  ::close(fd);
}

TEST(AddressScopeTest, Kinds) {
  struct Case {
    const char* ip;
    AddressScope scope;
  };
  const Case cases[] = {
      {"0.0.0.0", AddressScope::kUnspecified},
      {"::", AddressScope::kUnspecified},
      {"127.0.0.1", AddressScope::kLoopback},
      {"127.255.0.9", AddressScope::kLoopback},
      {"::1", AddressScope::kLoopback},
      {"::ffff:127.0.0.1", AddressScope::kLoopback},
      {"169.254.169.254", AddressScope::kLinkLocal},
      {"fe80::1", AddressScope::kLinkLocal},
      {"10.255.255.1", AddressScope::kPrivate},
      {"172.31.0.1", AddressScope::kPrivate},
      {"192.168.1.1", AddressScope::kPrivate},
      {"fd12::1", AddressScope::kPrivate},
      {"::ffff:10.0.0.1", AddressScope::kPrivate},
      {"224.0.0.1", AddressScope::kMulticast},
      {"255.255.255.255", AddressScope::kMulticast},
      {"ff02::1", AddressScope::kMulticast},
      {"172.32.0.1", AddressScope::kGlobal},
      {"8.8.8.8", AddressScope::kGlobal},
      {"203.0.113.10", AddressScope::kGlobal},
      {"2001:db8::1", AddressScope::kGlobal},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ip = ParseIP(c.ip);
    ASSERT_FALSE(ip.empty()) << c.ip;
    EXPECT_EQ(ScopeOf(ip), c.scope) << c.ip;
  }
  EXPECT_TRUE(ParseIP("example.org").empty());
  EXPECT_EQ(IPText(ParseIP("::ffff:10.0.0.1")), "::ffff:10.0.0.1");
  EXPECT_EQ(IPText(Unmapped(ParseIP("::ffff:10.0.0.1"))), "10.0.0.1");
}

}  // namespace
}  // namespace pellomira::net
