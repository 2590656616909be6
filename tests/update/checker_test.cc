/*
 * Tests the version comparison and the update check built on a published JSON answer. Check is run
 * against a stub that listens on a URL, against a scripted server whose answer never finishes, and
 * with a function passed as its last argument that produces the response in-process. Refusals are
 * matched by their exact error text, so rewording a message in the checker breaks these tables.
 * Build supplies the installed client for every Check call, with the version as its one parameter.
 */
#include "update/checker.h"

#include <gtest/gtest.h>

#include "support/api_stub_server.h"
#include "support/scripted_http_server.h"

namespace pellomira::update {
namespace {

// Parts compare as numbers: 1.2.10 is newer than 1.2.9, though as text it would sort first. A
// leading v and surrounding blanks are accepted, while two parts, a word or a suffix such as -rc1
// give ok = false.
TEST(CompareStableTest, Table) {
  struct Case {
    const char *a, *b;
    int cmp;
    bool ok;
  } cases[] = {
      {"v1.2.10", "1.2.9", 1, true},    {"1.2.3", "1.2.3", 0, true}, {"1.2.3", "v2.0.0", -1, true},
      {" 1.2.3 ", "1.2.3", 0, true},    {"1.2", "1.2.3", 0, false},  {"dev", "1.0.0", 0, false},
      {"1.2.3-rc1", "1.2.3", 0, false},
  };
  for (const Case& c : cases) {
    Comparison r = CompareStable(c.a, c.b);
    EXPECT_EQ(r.ok, c.ok) << c.a << " " << c.b;
    // The 0 in the rejected rows is only a filler, so cmp is compared just for pairs expected to
    // parse.
    if (c.ok) {
      EXPECT_EQ(r.cmp, c.cmp) << c.a << " " << c.b;
    }
  }
}

// Platform and Arch are deliberately untidy in case and spacing: StrictAnswers expects them to
// reach the query as macos and armv7.
buildinfo::Info Build(std::string version) {
  buildinfo::Info info;
  info.Version = std::move(version);
  info.Platform = " Darwin ";
  info.Arch = "ARM";
  info.Variant = "std";
  info.Language = "de";
  return info;
}

TEST(CheckTest, AgainstARealServer) {
  testing::ApiStubServer server;
  server.Answer("/api/client-release/latest", 200,
                R"({"version":"v1.3.0","download_url":"/downloads/client.zip","extra":1})");
  // The base URL ends in a slash here, and the expected DownloadURL still has a single slash
  // before downloads. The unknown key "extra" in the answer must not make the check fail.
  auto st = Check(Context::Background(), server.URL() + "/", Build("1.2.0"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->Available);
  EXPECT_EQ(st->Latest, "1.3.0");
  EXPECT_EQ(st->DownloadURL, server.URL() + "/downloads/client.zip");
  EXPECT_EQ(st->Installed, "1.2.0");
  EXPECT_FALSE(st->DevelopmentBuild);
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests().back().method, "GET");

  // The stub still offers 1.3.0, but a version that is not a number triple has nothing to be
  // compared with: the check succeeds, flags the build and offers no update.
  auto dev = Check(Context::Background(), server.URL(), Build("dev"));
  ASSERT_TRUE(dev.ok());
  EXPECT_TRUE(dev->DevelopmentBuild);
  EXPECT_FALSE(dev->Available);
}

// Only the first 4096 bytes of the answer are decoded, so only they are read: an answer that
// goes on without end (or stalls after them) must not hold the check until its time limit.
TEST(CheckTest, ReadsNoMoreOfTheAnswerThanItDecodes) {
  const std::string object = R"({"version":"v1.3.0","download_url":"/downloads/client.zip"})";
  for (bool stall : {false, true}) {
    testing::ScriptedHttpServer server([&](const testing::RecordedRequest&) {
      testing::ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      // The object, then blanks without end; or 8 KiB of it, then nothing.
      reply.body = object + std::string(4096, ' ');
      reply.endless = !stall;
      // Content-Length promises 1000000 bytes, but the server stalls after the object and 8192
      // blanks. The first 4096 bytes hold the complete object in both rounds, and trailing blanks
      // are valid JSON whitespace.
      if (stall) {
        reply.body += std::string(4096, ' ');
        reply.headers.emplace_back("Content-Length", "1000000");
        reply.then = testing::ScriptedReply::Then::kStall;
        reply.cut_after = reply.body.size();
      }
      return reply;
    });
    // Reading on would end in the default client's 8 s limit, an error.
    auto st = Check(Context::Background(), server.Url(""), Build("1.2.0"));
    ASSERT_TRUE(st.ok()) << "stall=" << stall << ": " << st.error().message();
    EXPECT_TRUE(st->Available);
    EXPECT_EQ(st->Latest, "1.3.0");
  }
}

// The first three rows use a loopback host with a path, a user and a query, so the refusal comes
// from that extra part. The last row shows that loopback does not excuse a scheme such as ftp.
TEST(CheckTest, ServerURLs) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://127.0.0.1:9/app", "invalid update server URL"},
      {"http://user:pw@127.0.0.1:9", "invalid update server URL"},
      {"http://127.0.0.1:9?x=1", "invalid update server URL"},
      {"not a url", "invalid update server URL"},
      {"http://example.com", "update server must use HTTPS"},
      {"ftp://127.0.0.1", "update server must use HTTPS"},
  };
  for (const Case& c : cases) {
    auto st = Check(Context::Background(), c.url, Build("1.0.0"));
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_EQ(st.error().message(), c.error) << c.url;
  }
}

TEST(CheckTest, StrictAnswers) {
  net::Request seen;
  auto answer = [&seen](long status, std::string type, std::string body) {
    // The returned function outlives this call, so status, type and body are captured by copy;
    // seen is captured by reference so that the test can inspect the request afterwards.
    return [&seen, status, type, body](const Context&,
                                       const net::Request& req) -> Result<net::Response> {
      seen = req;
      net::Response r;
      r.status = status;
      r.headers = {{"Content-Type", type}};
      r.body = body;
      return r;
    };
  };
  // The 302 and text/html rows carry an empty object that would fail later checks too, so their
  // errors also pin the order: status and content type come before the fields. The version "
  // 1.3.0" is refused here although CompareStable tolerates blanks.
  struct Case {
    long status;
    std::string type, body, error;
  } cases[] = {
      {302, "application/json", "{}", "update check status 302"},
      {200, "text/html", "{}", "invalid update response content type"},
      {200, "application/json", R"({"version":"1.3","download_url":"/downloads/a"})",
       "invalid published version"},
      {200, "application/json", R"({"version":" 1.3.0","download_url":"/downloads/a"})",
       "invalid published version"},
      {200, "application/json", R"({"version":"1.3.0","download_url":"/downloads/../x"})",
       "invalid published artifact path"},
      {200, "application/json", R"({"version":"1.3.0","download_url":"/files/client.zip"})",
       "invalid published artifact path"},
      {200, "application/json",
       R"({"version":"1.3.0","download_url":"https://evil.example/downloads/a"})",
       "invalid published artifact path"},
      {200, "application/json", R"({"version":"1.3.0","download_url":"/downloads/a b"})",
       "invalid published artifact path"},
      {200, "application/json", R"({"version":"1.3.0","download_url":"/downloads/a%20b"})",
       "invalid published artifact path"},
  };
  for (const Case& c : cases) {
    auto st = Check(Context::Background(), "https://updates.example:8443", Build("1.0.0"),
                    answer(c.status, c.type, c.body));
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message(), c.error) << c.body;
  }
  // seen now holds the request of the last row. With redirects not followed, a 302 arrives as a
  // status and is refused.
  EXPECT_FALSE(seen.follow_redirects);
  // The whole URL is compared as text, so the order of the parameters matters as well as their
  // values.
  EXPECT_EQ(seen.url,
            "https://updates.example:8443/api/client-release/latest"
            "?arch=armv7&lang=de&platform=macos&variant=std");
  // The media type matches in any letter case and with a charset after it. Equal versions mean no
  // update, yet DownloadURL is still filled in.
  auto ok = Check(Context::Background(), "https://updates.example:8443", Build("1.0.0"),
                  answer(200, "Application/JSON; charset=utf-8",
                         R"({"version":"1.0.0","download_url":"/downloads/c.zip"})"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(ok->Available);
  EXPECT_EQ(ok->DownloadURL, "https://updates.example:8443/downloads/c.zip");
}

}  // namespace
}  // namespace pellomira::update
