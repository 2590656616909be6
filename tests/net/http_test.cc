#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "buildinfo/buildinfo.h"
#include "support/http_listen.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace pellomira::net {
namespace {

using namespace std::chrono_literals;

// A real HTTP server on a free loopback port, stopped when the fixture ends.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("ETag", "\"v1\"");
      res.set_content("hello world", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    server_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    server_.Get("/redirect-away", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_header_value("X-Target"));
    });
    // An error answer whose body never comes.
    server_.Get("/stalled-404", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink&) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 20s, [this] { return stop_; });
        return false;
      });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 20s, [this] { return stop_; });
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::ListenInBackground(server_);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

TEST_F(HttpTest, GetPostRedirect) {
  auto res = Do(Context::Background(), {.url = Url("/hello")});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  EXPECT_EQ(res->Header("etag"), "\"v1\"");

  auto post =
      Do(Context::Background(),
         {.method = "POST", .url = Url("/echo"), .headers = {{"X-Test", "h"}}, .body = "b"});
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "h:b");

  auto redirected = Do(Context::Background(), {.url = Url("/redirect")});
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->body, "hello world");
  EXPECT_EQ(redirected->effective_url, Url("/hello"));

  auto missing = Do(Context::Background(), {.url = Url("/nope")});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpTest, HooksStreamAndAbort) {
  std::string got;
  long seen_status = 0;
  auto res = Do(
      Context::Background(), {.url = Url("/hello")},
      [&](const Response& r) {
        seen_status = r.status;
        return Error{};
      },
      [&](std::string_view chunk) {
        got.append(chunk);
        return Error{};
      });
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(res->body, "");

  const Error kStop = Error::Sentinel("stop here");
  auto aborted =
      Do(Context::Background(), {.url = Url("/hello")}, [&](const Response&) { return kStop; });
  ASSERT_FALSE(aborted.ok());
  EXPECT_TRUE(Is(aborted.error(), kStop));
}

TEST_F(HttpTest, CancellationAndTimeoutWhileStalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto res = Do(ctx, {.url = Url("/stall"), .timeout = 30s});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  EXPECT_EQ(res.error().message(), "Get \"" + Url("/stall") + "\": context canceled");

  auto timed = Do(Context::Background(), {.url = Url("/stall"), .timeout = 200ms});
  ASSERT_FALSE(timed.ok());
  EXPECT_NE(timed.error().message().find("context deadline exceeded"), std::string::npos);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 150ms);
  auto deadline = Do(dctx, {.url = Url("/stall")});
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(Is(deadline.error(), kErrDeadlineExceeded));
}

TEST_F(HttpTest, EveryRequestNamesTheClient) {
  auto res = Do(Context::Background(), {.url = Url("/agent")});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "pellomira/" + buildinfo::Current().Version);
  auto own = Do(Context::Background(), {.url = Url("/agent"), .headers = {{"User-Agent", "x/1"}}});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->body, "x/1");
}

// The status is known when the headers end: an error answer whose body stalls is handed over at
// once, and the hook can end the request there.
TEST_F(HttpTest, StatusIsDecidedWhenTheHeadersEnd) {
  const Error kStop = Error::Sentinel("stop at headers");
  long status = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  auto res = Do(ctx, {.url = Url("/stalled-404")}, [&](const Response& r) {
    status = r.status;
    return kStop;
  });
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kStop)) << res.error().message();
  EXPECT_EQ(status, 404);
}

TEST_F(HttpTest, TransportErrorAfterARedirectNamesTheFailedAddress) {
  const std::string gone = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/f";
  auto res =
      Do(Context::Background(), {.url = Url("/redirect-away"), .headers = {{"X-Target", gone}}});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "Get \"" + gone + "\": dial tcp 127.0.0.1: connect: connection refused");
}

TEST_F(HttpTest, CredentialsInTheAddressAreNeverPrinted) {
  const std::string host = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  const std::string refused = ": dial tcp 127.0.0.1: connect: connection refused";
  auto direct = Do(Context::Background(), {.url = "http://user:secret@" + host + "/f"});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "Get \"http://***@" + host + "/f\"" + refused);

  auto redirected =
      Do(Context::Background(), {.url = Url("/redirect-away"),
                                 .headers = {{"X-Target", "http://user:secret@" + host + "/g"}}});
  ASSERT_FALSE(redirected.ok());
  const std::string& msg = redirected.error().message();
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_NE(msg.find(host + "/g\"" + refused), std::string::npos) << msg;

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = Do(ctx, {.url = "http://a:b@127.0.0.1:1/f"});
  EXPECT_EQ(canceled.error().message(), "Get \"http://***@127.0.0.1:1/f\": context canceled");
}

TEST(RedactURLTest, ReplacesTheUserInformationOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pass@host/f", "http://***@host/f"},
      {"https://token@host:8443/a?b=c@d", "https://***@host:8443/a?b=c@d"},
      {"http://u:p@ss@host", "http://***@host"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host/f", "http://host/f"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// libcurl's own texts start in upper case; Go's in lower case, except for acronyms.
TEST(HttpErrorsTest, UntrustedCertificateKeepsItsAcronym) {
  pellomira::testing::TempDir dir;
  const std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem");
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread = testing::ListenInBackground(server);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f";
  auto res = Do(Context::Background(), {.url = url, .timeout = 20s});
  server.stop();
  thread.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message().starts_with("Get \"" + url + "\": SSL certificate problem: "))
      << res.error().message();
}

TEST(HttpErrorsTest, TransportFailuresReadLikeGo) {
  int port = testing::UnusedPort();
  struct Case {
    std::string url;
    std::string suffix;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/x", "connect: connection refused"},
      {"http://no-such-host.invalid/x", "lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    auto res = Do(Context::Background(), {.url = c.url, .timeout = 20s});
    ASSERT_FALSE(res.ok()) << c.url;
    const std::string& msg = res.error().message();
    EXPECT_TRUE(msg.starts_with("Get \"" + c.url + "\": ")) << msg;
    EXPECT_TRUE(msg.ends_with(c.suffix)) << msg;
  }
}

}  // namespace
}  // namespace pellomira::net
