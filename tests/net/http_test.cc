#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/ports.h"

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
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 20s, [this] { return stop_; });
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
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

  auto post = Do(Context::Background(),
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
  auto aborted = Do(Context::Background(), {.url = Url("/hello")},
                    [&](const Response&) { return kStop; });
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
