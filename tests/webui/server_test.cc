/*
 * Checks the address and password-file rules, the detection of IRC login problems, byte
 * formatting, and above all the HTTP routes with the guards in front of them. ServerTest runs a
 * server on a free loopback port; a test calls StartServer with the service it wants, then usually
 * Send, which fills in a valid Host and Origin so that a case reaches the check it is about.
 * FakeService records calls, which shows whether a refused request got past the guards. Two tests
 * walk the table from Routes(), so they keep up with routes added there.
 */
#include "webui/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/strings.h"
#include "minimal_service.h"
#include "support/temp_dir.h"
#include "webui/handlers.h"

namespace pellomira::webui {
namespace {

TEST(AccessTest, ListenAddresses) {
  struct Case {
    std::string addr;
    bool lan_no_password;
    std::string error;  // empty: accepted
    bool lan;
  } cases[] = {
      {"localhost:8080", false, "", false},
      {"127.0.0.1:8080", false, "", false},
      {"[::1]:8080", false, "", false},
      {"192.168.1.20:8080", true, "", true},
      {"192.168.1.20:8080", false,
       "webui LAN access requires --webui-password-file or explicit --webui-lan-no-password", true},
      {"0.0.0.0:8080", true,
       R"(webui address must be localhost, loopback or an explicit private IP: "0.0.0.0")", false},
      {"203.0.113.5:8080", true,
       R"(webui address must be localhost, loopback or an explicit private IP: "203.0.113.5")",
       false},
      {"myhost:8080", true,
       R"(webui address must be localhost, loopback or an explicit private IP: "myhost")", false},
      {"127.0.0.1", false, R"(invalid webui listen address: "127.0.0.1")", false},
      {"127.0.0.1:", false, R"(invalid webui listen address: "127.0.0.1:")", false},
  };
  for (const Case& c : cases) {
    auto a = ConfigureAccess(c.addr, "", c.lan_no_password);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << c.addr << ": " << a.error().message();
      // lan is compared for accepted addresses only; in rows with an error its value has no
      // effect.
      EXPECT_EQ(a->lan, c.lan) << c.addr;
    } else {
      ASSERT_FALSE(a.ok()) << c.addr;
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

TEST(AccessTest, PasswordFiles) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& data, mode_t mode) {
    dir.WriteFile(name, data);
    ::chmod(dir.Join(name).c_str(), mode);
    return dir.Join(name);
  };
  // The CR and LF at the end are not part of the password. If they were kept, a login with the
  // visible text would fail.
  auto a = ConfigureAccess("127.0.0.1:1", write("crlf", "correct horse battery\r\n", 0600), false);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->password, "correct horse battery");

  // Each file fails one check: 4097 bytes are too many, a directory is not a regular file, 0644
  // lets others read it, and the last one has an accepted mode, 0400, but a password of just 5
  // bytes.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {write("big", std::string(4097, 'x'), 0600), "webui password file is too large"},
      {dir.Path(), "webui password file must be regular and private (0600 or 0400)"},
      {write("shared", "correct horse battery", 0644),
       "webui password file must be regular and private (0600 or 0400)"},
      {write("short", "short", 0400), "WebUI password must be 12 to 256 bytes"},
  };
  for (const Case& c : cases) {
    auto r = ConfigureAccess("127.0.0.1:1", c.path, false);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = ConfigureAccess("127.0.0.1:1", dir.Join("none"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(StartsWith(missing.error().message(), "webui password file: lstat "))
      << missing.error().message();
}

TEST(IRCAuthProblemTest, NetworkChannelAndLink) {
  // Network and channel are cut out at the semicolons. The link puts channel before network
  // although the message names the network first, and # is escaped as %23, since a bare one would
  // start the URL fragment.
  IRCAuthProblem p = DetectIRCAuthProblem("network=N; channel=#C; irc_registered_nick_required");
  EXPECT_TRUE(p.required);
  EXPECT_EQ(p.network, "N");
  EXPECT_EQ(p.channel, "#C");
  EXPECT_EQ(p.link, "/irc/setup?channel=%23C&network=N");
  // Free text works as well: the value ends at the blank after irc.x.org, and without a channel
  // the link has no channel parameter.
  IRCAuthProblem loose = DetectIRCAuthProblem("NickServ identify failed on network=irc.x.org now");
  EXPECT_TRUE(loose.required);
  EXPECT_EQ(loose.network, "irc.x.org");
  EXPECT_EQ(loose.link, "/irc/setup?network=irc.x.org");
  EXPECT_FALSE(DetectIRCAuthProblem("http_404").required);
  EXPECT_EQ(DetectIRCAuthProblem("").link, "/irc/setup");
}

// A service with every capability; records the calls and answers with the configured errors.
class FakeService : public Service,
                    public UpdateStatusProvider,
                    public DownloadHistoryProvider,
                    public FinishedDownloadsProvider,
                    public ArchiveHistoryProvider {
 public:
  std::string DownloadDir() override { return "/dl"; }
  journal::FinishedPage FinishedDownloads(size_t offset, size_t limit) override {
    calls.push_back("finished " + std::to_string(offset) + " " + std::to_string(limit));
    // The total is 42 with a single item, so a reply that counted its items instead of passing the
    // total on would be noticed.
    journal::FinishedPage page{.Total = 42};
    page.Items.push_back({.JobID = "f1", .FileName = "a.bin", .Bytes = 5, .Source = "http"});
    return page;
  }
  config::IRCConfig IRCConfig() override { return {}; }
  Error Start() override { return Record("start", start_err); }
  Error StartRePair() override { return Record("repair", {}); }
  Error Stop() override { return Record("stop", {}); }
  Error TestConnection(const Context&) override { return Record("test", test_err); }
  Error UpdateLocalSettings(std::string, config::IRCConfig, bool, std::string) override {
    return {};
  }
  update::Status UpdateStatus() override {
    update::Status s;
    s.Installed = "1.0.0";
    return s;
  }
  Result<std::vector<journal::DownloadHistoryItem>> DownloadHistory(const Context&,
                                                                    int limit) override {
    calls.push_back("history " + std::to_string(limit));
    return std::vector<journal::DownloadHistoryItem>{{.JobID = "j1", .Filename = "<b>.bin"}};
  }
  Error HideDownloadHistory(const Context&, const std::string& id, bool all) override {
    // A request to hide everything comes with an empty id, so its record has two blanks: one from
    // the prefix and one before all.
    return Record("hide " + id + (all ? " all" : ""), {});
  }
  Result<std::vector<archive::Item>> ArchiveHistory(const Context&, int) override {
    return std::vector<archive::Item>{};
  }
  Error RetryArchive(const Context&, const std::string& id) override {
    return Record("retry " + id, Error::New("archive_queue_not_failed"));
  }

  Error Record(std::string call, Error err) {
    calls.push_back(std::move(call));
    return err;
  }
  std::vector<std::string> calls;
  Error start_err, test_err;
};

struct Req {
  std::string method, path;
  httplib::Headers headers;
  std::string body;
  std::string content_type = "application/json";
};

class ServerTest : public ::testing::Test {
 protected:
  // The test calls this itself, because the service and the password file differ from test to
  // test. A failed ASSERT in here ends this function but not the test that called it.
  void StartServer(std::shared_ptr<Service> service, const std::string& password_file = "") {
    auto s = Server::NewWithOptions("127.0.0.1:0", state_, std::move(service), nullptr,
                                    password_file, false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(
          server_->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first));
    }
  }
  // Sends with the server's own Host and, for POST, its Origin unless the case sets them.
  httplib::Result Send(Req r) {
    httplib::Client c("127.0.0.1", server_->Port());
    if (r.headers.find("Host") == r.headers.end()) r.headers.emplace("Host", host_);
    // An Origin set to an empty text counts as present and is left alone. That is how a case keeps
    // the valid default from being filled in.
    if (r.method == "POST" && r.headers.find("Origin") == r.headers.end()) {
      r.headers.emplace("Origin", "http://" + host_);
    }
    if (r.method == "GET") return c.Get(r.path, r.headers);
    if (r.method == "POST") return c.Post(r.path, r.headers, r.body, r.content_type);
    if (r.method == "PUT") return c.Put(r.path, r.headers, r.body, r.content_type);
    return c.Delete(r.path, r.headers);
  }

  std::shared_ptr<observe::State> state_ =
      std::make_shared<observe::State>("http://srv", "", "pc", 10);
  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(ServerTest, GuardRefusals) {
  StartServer(std::make_shared<FakeService>());
  struct Case {
    Req req;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "/api/status", {{"Host", "evil.example:80"}}}, 403, "invalid host\n"},
      {{"GET", "/api/status", {{"Host", "127.0.0.1"}}}, 403, "invalid host\n"},
      {{"GET", "/api/status", {{"Host", "LOCALHOST:1"}}}, 200, ""},
      {{"POST", "/api/start", {{"Origin", "http://evil.example"}}},
       403,
       "same-origin POST required\n"},
      {{"POST", "/api/start", {{"Origin", ""}}}, 403, "same-origin POST required\n"},
      {{"GET", "/api/update", {}}, 200, ""},
  };
  for (const Case& c : cases) {
    auto res = Send(c.req);
    ASSERT_TRUE(res) << c.req.path;
    EXPECT_EQ(res->status, c.status) << c.req.method << " " << c.req.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    // Refused replies must carry the same headers as good ones, so these checks run for both.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

TEST_F(ServerTest, BasicAuthentication) {
  testing::TempDir dir;
  dir.WriteFile("pw", "correct horse battery\n");
  ::chmod(dir.Join("pw").c_str(), 0600);
  StartServer(std::make_shared<FakeService>(), dir.Join("pw"));
  // Base64 of the user:password pairs below.
  auto basic = [](const std::string& b64) {
    return httplib::Headers{{"Authorization", "Basic " + b64}};
  };
  // Only the last header is accepted. A missing one and the two that don't match get the same
  // status and text, so the reply doesn't tell which part was wrong.
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {basic("YWRtaW46Y29ycmVjdCBob3JzZSBiYXR0ZXJ5"), 401},
      {basic("cGVsbG9taXJhOmNvcnJlY3QgaG9yc2UgYmF0dGVy"), 401},
      {basic("cGVsbG9taXJhOmNvcnJlY3QgaG9yc2UgYmF0dGVyeQ=="), 200},
  };
  for (const Case& c : cases) {
    auto res = Send({"GET", "/api/status", c.headers});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      // Without this header a browser would not show its login prompt.
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
                R"(Basic realm="pellomira local UI", charset="UTF-8")");
      EXPECT_EQ(res->body, "authentication required\n");
    }
  }
}

TEST_F(ServerTest, Endpoints) {
  auto service = std::make_shared<FakeService>();
  service->test_err = Error::New("dial tcp: connection refused");
  StartServer(service);
  const httplib::Headers hide{{"X-Pellomira-Local-Action", "history-hide"}};
  const httplib::Headers retry{{"X-Pellomira-Local-Action", "retry"}};
  // The rows also fix what a local action accepts: hiding takes either a job_id or all, not both,
  // and no unknown field, and an id of 129 characters is too long. For a retry, an id of nothing
  // but blanks is invalid. The retry of j2 is well formed and gets 409, because the fake service
  // refuses it.
  struct Case {
    Req req;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {{"POST", "/api/start"}, 200, "{\"ok\":true}\n"},
      {{"GET", "/api/start"}, 405, "method not allowed\n"},
      {{"POST", "/api/update"}, 405, "method not allowed\n"},
      {{"PUT", "/api/archive-settings"}, 410, "managed in pellomira portal\n"},
      {{"GET", "/api/archive-settings"}, 410, "managed in pellomira portal\n"},
      {{"GET", "/api/history"}, 200, "[{\"job_id\":\"j1\",\"filename\":\"\\u003cb\\u003e.bin\""},
      {{"POST", "/api/history/hide", hide, R"({"job_id":"j1"})"}, 200, "{\"ok\":true}\n"},
      {{"POST", "/api/history/hide", {}, R"({"job_id":"j1"})"}, 403, "local access only\n"},
      {{"POST", "/api/history/hide", hide, R"({"job_id":"j1"})", "text/plain"},
       415,
       "JSON required\n"},
      {{"POST", "/api/history/hide", hide, R"({"job_id":"j1","all":true})"},
       400,
       "invalid request\n"},
      {{"POST", "/api/history/hide", hide, R"({"job_id":"j1","x":1})"}, 400, "invalid request\n"},
      {{"POST", "/api/history/hide", hide, R"({"job_id":")" + std::string(129, 'a') + "\"}"},
       400,
       "invalid request\n"},
      {{"POST", "/api/history/hide", hide, R"({"all":true})"}, 200, ""},
      {{"POST", "/api/archives/retry", retry, R"({"job_id":"  "})"}, 400, "invalid job id\n"},
      {{"POST", "/api/archives/retry", retry, R"({"job_id":"j2"})"}, 409, ""},
      {{"POST", "/api/test"}, 502, ""},
      {{"GET", "/anything/else"}, 200, "<!doctype html>"},
  };
  for (const Case& c : cases) {
    auto res = Send(c.req);
    ASSERT_TRUE(res) << c.req.path;
    EXPECT_EQ(res->status, c.status) << c.req.method << " " << c.req.path << " " << c.req.body;
    if (!c.body.empty()) {
      // Compares just the start, so a long reply such as the history list or the page needs only
      // its first characters in the table.
      EXPECT_EQ(res->body.substr(0, c.body.size()), c.body) << c.req.path;
    }
  }
  auto conflict = Send({"POST", "/api/archives/retry", retry, R"({"job_id":"j2"})"});
  auto body = ParseJson(conflict->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["ok"], false);
  EXPECT_FALSE((*body)["error"].get<std::string>().empty());
  EXPECT_EQ(conflict->get_header_value("Content-Type"), "application/json");
  // calls has grown over all the rows without being cleared; the start request is the first row
  // and so the first entry.
  EXPECT_EQ(service->calls[0], "start");
  EXPECT_NE(std::find(service->calls.begin(), service->calls.end(), "hide j1"),
            service->calls.end());
  EXPECT_NE(std::find(service->calls.begin(), service->calls.end(), "hide  all"),
            service->calls.end());
}

// The routes that change something refuse a GET, a foreign page's POST and a POST without
// Origin; the two local actions also need their own header. Every POST-only route must be listed
// here, so a new one cannot be added without saying what guards it.
TEST_F(ServerTest, ChangingRoutesKeepTheirGuards) {
  auto service = std::make_shared<FakeService>();
  StartServer(service);
  struct Case {
    const char* path;
    bool post_only;      // false: GET shows the form
    const char* action;  // the X-Pellomira-Local-Action it needs, if any
  } cases[] = {
      {"/api/start", true, nullptr},
      {"/api/stop", true, nullptr},
      {"/api/test", true, nullptr},
      {"/api/repair", true, nullptr},
      {"/api/history/hide", true, "history-hide"},
      {"/api/archives/retry", true, "retry"},
      {"/settings", false, nullptr},
      {"/settings/webui-password", true, nullptr},
      {"/irc/setup", false, nullptr},
      {"/irc/setup/register", true, nullptr},
      {"/irc/setup/register-retry", true, nullptr},
      {"/irc/setup/verify", true, nullptr},
      {"/irc/setup/reset", true, nullptr},
      {"/irc/setup/unregistered", true, nullptr},
  };
  const httplib::Headers evil{{"Origin", "http://evil.example"}};
  const httplib::Headers no_origin{{"Origin", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.post_only) {
      auto get = Send({"GET", c.path});
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status, 405);
      EXPECT_EQ(get->body, "method not allowed\n");
    }
    for (const httplib::Headers& origin : {evil, no_origin}) {
      // The JSON body fits the two local actions but not the form routes. They all get the same
      // 403, so the origin check comes before a route looks at the body or its type.
      auto res = Send({"POST", c.path, origin, R"({"job_id":"j1"})"});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, "same-origin POST required\n");
    }
    if (c.action != nullptr) {
      // Takes the value that belongs to the other action, because a header that is merely present
      // must not be enough. Send adds the right Origin here, so the refusal comes from this check
      // alone.
      const char* other = std::string_view(c.action) == "retry" ? "history-hide" : "retry";
      for (const httplib::Headers& h :
           {httplib::Headers{}, httplib::Headers{{"X-Pellomira-Local-Action", other}}}) {
        auto res = Send({"POST", c.path, h, R"({"job_id":"j1"})"});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, "local access only\n");
      }
    }
  }
  EXPECT_EQ(service->calls, std::vector<std::string>{});
  // Fails for a route that takes only POST and is missing above. Routes with another methods
  // value, such as /settings, aren't reported here, so a new one of that kind has to be added by
  // hand.
  for (const Route& r : Routes()) {
    if (r.methods != RouteMethods::kPost) continue;
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                            [&](const Case& c) { return c.path == r.path; }))
        << r.path << " takes POST but is not listed";
  }
}

// With a password, no route answers without it.
TEST_F(ServerTest, EveryRouteNeedsThePassword) {
  testing::TempDir dir;
  dir.WriteFile("pw", "correct horse battery\n");
  ::chmod(dir.Join("pw").c_str(), 0600);
  auto service = std::make_shared<FakeService>();
  StartServer(service, dir.Join("pw"));
  for (const Route& r : Routes()) {
    const char* method = r.methods == RouteMethods::kPost ? "POST" : "GET";
    // Send fills in a good Host and Origin, so the missing password is the one thing left to
    // refuse. A bad Host or Origin could give 403 instead and leave the password check untested.
    auto res = Send({method, std::string(r.path), {}, "{}"});
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, 401) << method << " " << r.path;
  }
  EXPECT_EQ(service->calls, std::vector<std::string>{});
}

// The record of finished downloads pages with a total; offset and limit are bounded, and a
// value that is not a number falls back to the default.
TEST_F(ServerTest, FinishedDownloadsPage) {
  auto service = std::make_shared<FakeService>();
  StartServer(service);
  // call is what the service must receive once the bounds are applied: limit 1000 is cut to 100
  // and offset 99999 to 500, while limits of 0 and -3 and an offset of x fall back to the
  // defaults, 20 and 0.
  struct Case {
    const char* path;
    const char* call;
  } cases[] = {
      {"/api/history/finished", "finished 0 20"},
      {"/api/history/finished?offset=40&limit=20", "finished 40 20"},
      {"/api/history/finished?offset=x&limit=1000", "finished 0 100"},
      {"/api/history/finished?offset=99999&limit=0", "finished 500 20"},
      {"/api/history/finished?limit=-3", "finished 0 20"},
  };
  for (const Case& c : cases) {
    service->calls.clear();
    auto res = Send({"GET", c.path});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(service->calls, std::vector<std::string>{c.call}) << c.path;
    auto j = ParseJson(res->body);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["total"], 42);
    EXPECT_EQ((*j)["items"][0]["filename"], "a.bin");
  }
  EXPECT_EQ(Send({"POST", "/api/history/finished"})->status, 405);
}

TEST(FormatBytesTest, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1000, "1000 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {33 * 1024, "33.0 KiB"},
      {1536 * 1024, "1.50 MiB"},
      {uint64_t{5} << 30, "5.00 GiB"},
      {uint64_t{3} << 40, "3.00 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST_F(ServerTest, MissingCapabilitiesAre501) {
  StartServer(std::make_shared<MinimalService>());
  // The retry row sends its local action header, or a 403 would come first. Its empty JSON object
  // has no job_id, yet the answer is 501, so the capability is checked before the body.
  struct Case {
    Req req;
    std::string body;
  } cases[] = {
      {{"GET", "/api/update"}, "unavailable\n"},
      {{"GET", "/api/history"}, "history unavailable\n"},
      {{"GET", "/api/archives"}, "archive history unavailable\n"},
      {{"POST", "/api/archives/retry", {{"X-Pellomira-Local-Action", "retry"}}, "{}"},
       "retry unavailable\n"},
  };
  for (const Case& c : cases) {
    auto res = Send(c.req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501) << c.req.path;
    EXPECT_EQ(res->body, c.body);
  }
}

// A polling page keeps its connection: closing after a few requests made every poller
// reconnect all the time, and under load some connects waited a second in the listen queue.
TEST_F(ServerTest, KeptAliveConnectionServesManyRequests) {
  StartServer(std::make_shared<FakeService>());
  // One client for all requests, unlike Send, which opens a new one per call and so could not show
  // a dropped connection.
  httplib::Client c("127.0.0.1", server_->Port());
  c.set_keep_alive(true);
  for (int i = 0; i < 50; ++i) {
    auto res = c.Get("/api/status", {{"Host", host_}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // httplib reconnects by itself after a close and the next request would still succeed, so the
    // reply header is what gives the closing away.
    ASSERT_NE(res->get_header_value("Connection"), "close") << "closed after request " << i + 1;
  }
}

// A second program on the same port must fail to start, not silently share the traffic.
TEST_F(ServerTest, ASecondServerOnTheSamePortFails) {
  StartServer(std::make_shared<FakeService>());
  // host_ holds the port the first server was given. Building the second server succeeds; the
  // address is taken in Start, which is where the failure has to appear.
  auto second =
      Server::NewWithOptions(host_, state_, std::make_shared<FakeService>(), nullptr, "", false);
  ASSERT_TRUE(second.ok()) << second.error().message();
  Error err = (*second)->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "listen tcp " + host_ + ": bind: address already in use or not available");
}

TEST_F(ServerTest, StatusCarriesTheIRCKeysAndThePageEscapesValues) {
  StartServer(std::make_shared<FakeService>());
  // The test writes to the state it shares with the server, and the status route derives the IRC
  // keys and the link from this error text.
  state_->Error(Error::New("network=N; channel=#C; irc_registered_nick_required"));
  auto res = Send({"GET", "/api/status"});
  ASSERT_TRUE(res);
  auto j = ParseJson(res->body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["irc_auth_required"], true);
  EXPECT_EQ((*j)["irc_auth_setup_link"], "/irc/setup?channel=%23C&network=N");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The log lines keep their place among the snapshot's keys, ahead of the IRC keys.
  state_->AppendLog("first line");
  state_->AppendLog("second <line>");
  res = Send({"GET", "/api/status"});
  ASSERT_TRUE(res);
  j = ParseJson(res->body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["logs"], Json::array({"first line", "second <line>"}));
  std::vector<std::string> keys;
  // Collects the keys in the order of the reply, which needs a Json type that keeps that order
  // when parsing.
  for (const auto& item : j->items()) keys.push_back(item.key());
  auto logs_at = std::find(keys.begin(), keys.end(), "logs");
  ASSERT_TRUE(logs_at != keys.begin() && logs_at + 1 < keys.end());
  EXPECT_EQ(*(logs_at - 1), "pairing_expiry");
  EXPECT_EQ(std::vector<std::string>(logs_at + 1, logs_at + 5),
            (std::vector<std::string>{"last_error_at", "last_error_file", "throughput",
                                      "irc_auth_required"}));

  state_->Error(Error::New("network=<script>; irc_registered_nick_required"));
  auto page = Send({"GET", "/"});
  ASSERT_TRUE(page);
  // Looks for the tag together with the semicolon that follows it in the error, as a plain script
  // tag may be part of the page itself.
  EXPECT_EQ(page->body.find("<script>;"), std::string::npos);
  EXPECT_LT(page->body.size(), 100u * 1024);
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace pellomira::webui
