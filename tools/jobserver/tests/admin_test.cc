// The admin surface: who may use it, job descriptions, and the state file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "jobserver/job_description.h"
#include "jobserver/local_access.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace pellomira::jobserver::testing {
namespace {

TEST(LocalAccessTest, LoopbackPeersHostsAndOrigins) {
  struct Case {
    const char* peer;
    const char* host;
    const char* origin;  // nullptr: no Origin header
    bool local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8787", nullptr, true},
      {"127.0.0.2", "localhost:8787", nullptr, true},
      {"::1", "[::1]:8787", nullptr, true},
      {"::ffff:127.0.0.1", "LOCALHOST", "http://localhost:8787", true},
      {"127.0.0.1", "127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"10.1.2.3", "127.0.0.1:8787", nullptr, false},
      {"::ffff:10.1.2.3", "127.0.0.1:8787", nullptr, false},
      {"127.0.0.1", "rebound.example:8787", nullptr, false},
      {"127.0.0.1", "", nullptr, false},
      {"127.0.0.1", "127.0.0.1:8787", "https://evil.example", false},
      {"127.0.0.1", "127.0.0.1:8787", "null", false},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.remote_addr = c.peer;
    // An empty host leaves the header out, so that row stands for a request with no Host at all.
    if (*c.host) req.set_header("Host", c.host);
    if (c.origin) req.set_header("Origin", c.origin);
    EXPECT_EQ(IsLocalRequest(req), c.local)
        << c.peer << " " << c.host << " " << (c.origin ? c.origin : "");
  }
}

class AdminTest : public ServerTest {};

TEST_F(AdminTest, ForeignHostsAndOriginsAreRefused) {
  // Built from the port the running server reports, so this origin names the server itself and
  // must be let through.
  std::string local_origin = "http://127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "rebound.example"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", local_origin}}, 200},
  };
  Json job = {{"url", "http://h/a"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Call("GET", "/admin/jobs", nullptr, "", c.headers).status, c.status);
    // Creating a job answers 201 where reading answers 200, so one status column serves both
    // methods.
    EXPECT_EQ(Call("POST", "/admin/jobs", &job, "", c.headers).status, c.status == 200 ? 201 : 403);
  }
  EXPECT_EQ(Get("/admin/jobs").body.size(), 1u) << "the refused posts queued nothing";
  // The client API does not care which name a client uses for the server.
  Answer start =
      Call("POST", "/api/client/v1/register/start", &job, "", {{"Host", "jobs.example"}});
  // The job description is merely some body to send here; what counts is that a foreign Host gets
  // 200 on this path, unlike under /admin.
  EXPECT_EQ(start.status, 200);
}

// Takes the three forms of a description through the server: an instruction that gets wrapped into
// a payload, a payload that must come back untouched, and a bare url, which is used to look at job
// ids.
TEST_F(AdminTest, JobDescriptions) {
  Json irc_instruction = {{"download_method", "irc_command"},
                          {"mode", "xdcc"},
                          {"quality", Json::object()},
                          {"irc", {{"host", "irc.example"}}},
                          {"output", {{"filename_video", "a.mkv"}}}};
  std::string irc = Enqueue({{"job_id", "irc.1"},
                             {"type", "xdcc"},
                             {"instruction", irc_instruction},
                             {"candidates", Json::array({{{"title", "t"}}})},
                             {"schema_version", 2},
                             {"dedupe_key", "k"},
                             {"download_path", "series"},
                             {"archive_processing", {{"enabled", true}}}});
  EXPECT_EQ(irc, "irc.1");
  Json payload = Get("/admin/jobs/irc.1").body["payload"];
  // Comparing the written text and not the Json values also pins the key order, which is not
  // alphabetical. The flat keys move into groups: dedupe_key goes under dedupe and download_path
  // under download. A filename_template that was not given appears as null, while job_id and type
  // stay out of the payload.
  EXPECT_EQ(WriteJson(payload),
            "{\"schema_version\":2,\"archive_processing\":{\"enabled\":true},"
            "\"dedupe\":{\"dedupe_key\":\"k\"},\"download\":{\"instruction\":" +
                WriteJson(irc_instruction) +
                ",\"download_path\":\"series\",\"filename_template\":null},"
                "\"candidates\":[{\"title\":\"t\"}]}");

  // The odd shape, with a null download, shows that a ready-made payload is neither checked for
  // the usual parts nor filled in.
  Json verbatim = {{"whatever", {1, 2}}, {"download", nullptr}};
  Enqueue({{"job_id", "raw"}, {"payload", verbatim}});
  EXPECT_EQ(Get("/admin/jobs/raw").body["payload"], verbatim);

  Enqueue({{"job_id", "job-1"}, {"url", "http://h/x"}});
  // Three jobs exist by now, yet the expected id is job-2, so the number is not simply the count
  // of jobs.
  EXPECT_EQ(Enqueue({{"url", "http://h/y"}}), "job-2") << "generated ids skip taken ones";
  // An id chosen by the caller is not replaced when it is taken; the request is answered with a
  // conflict.
  Answer taken = Post("/admin/jobs", {{"job_id", "raw"}, {"url", "http://h/z"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(JsonString(taken.body, "error"), "job_exists");
  EXPECT_EQ(Get("/admin/jobs/nope").status, 404);
}

// Calls JobFromDescription without a server. The messages are compared in full, so a change of
// wording there has to be repeated here.
TEST(JobDescriptionTest, RefusesBadDescriptions) {
  struct Case {
    Json description;
    const char* error;
  } cases[] = {
      {Json::object(), "exactly one of payload, instruction or url is required"},
      {{{"url", "http://h/a"}, {"payload", Json::object()}},
       "exactly one of payload, instruction or url is required"},
      {{{"url", "http://h/a"}, {"colour", "red"}}, "unknown job key \"colour\""},
      {{{"url", 5}}, "url must be a string"},
      {{{"url", "http://h/a"}, {"max_attempts", 0}}, "max_attempts must be at least 1"},
      {{{"url", "http://h/a"}, {"job_id", "a/b"}},
       "job_id may hold only letters, digits, '.', '_' and '-' (at most 128)"},
      {{{"url", "http://h/"}}, "filename missing and the url names no file"},
      {{{"url", " "}}, "url must not be empty"},
      {{{"instruction", Json::object()}, {"filename", "x"}}, "filename needs url"},
      {{{"payload", Json::object()}, {"dedupe_key", "k"}},
       "dedupe_key cannot be combined with payload"},
      {{{"url", "http://h/a"}, {"type", ""}}, "type must not be empty"},
  };
  for (const auto& c : cases) {
    auto job = JobFromDescription(c.description);
    // Must stop the test on success, because error() is read from the result right after.
    ASSERT_FALSE(job.ok()) << c.description;
    EXPECT_EQ(job.error().message(), c.error) << c.description;
  }
  // The slash is escaped so that it stays part of one segment, and the letter ü becomes its two
  // UTF-8 bytes, C3 and BC.
  EXPECT_EQ(EscapePathSegment("a b/ü.bin"), "a%20b%2F%C3%BC.bin");
}

// Follows one state file through several servers: one writes it, the next must honour the
// credentials, lease and configuration found in it, and the last meets broken JSON and must refuse
// to start.
TEST_F(AdminTest, StateSurvivesARestart) {
  pellomira::testing::TempDir dir;
  // The path has to be in options_ before the start, as a store receives its options when it is
  // constructed.
  options_.store.state_file = dir.Join("state.json");
  StartServer();
  Credentials creds = Pair();
  Enqueue({{"url", "http://h/a"}});
  Json job = Lease(creds);
  ASSERT_EQ(Post("/admin/config", {{"poll_interval_sec", 7}}).status, 200);
  // Destroying the server drops everything it held in memory, so whatever the next one knows must
  // come from the file.
  server_.reset();

  std::string saved = pellomira::testing::ReadFileOrEmpty(options_.store.state_file);
  // Finding the client id proves that the pairing was saved; without this check an empty file
  // would pass the token check below.
  EXPECT_NE(saved.find(creds.client_id), std::string::npos);
  EXPECT_EQ(saved.find(creds.token), std::string::npos) << "tokens are never stored";
  struct stat st {};
  ASSERT_EQ(stat(options_.store.state_file.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 lets the owner read and write and gives group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StartServer();
  // The old token still has to authenticate, although the file does not contain its text.
  EXPECT_EQ(JsonInt(Get("/api/client/v1/config", creds.Header()).body, "poll_interval_sec"), 7);
  // The attempt id comes from the lease granted before the restart, so the heartbeat succeeds only
  // if that lease was restored with it.
  Json beat = {{"attempt_id", job["lease"]["attempt_id"]}, {"extend_seconds", 30}};
  EXPECT_EQ(Api("/jobs/job-1/heartbeat", beat, creds).status, 200);
  EXPECT_EQ(Enqueue({{"url", "http://h/b"}}), "job-2");
  server_.reset();

  dir.WriteFile("state.json", "{not json");
  // Built by hand because this start is meant to fail and the test needs the error that Start
  // returns.
  JobServer broken(options_);
  Error err = broken.Start();
  ASSERT_FALSE(err.ok());
  // Searching backwards from position 0 tests for a prefix, which leaves the wording of the parse
  // failure open.
  EXPECT_EQ(err.message().rfind("state file " + options_.store.state_file + ": ", 0), 0u)
      << err.message();
}

// An IPv6 host needs brackets, which are stripped from the result; in "::1:9000" the port could
// not be told from the address. Port 0 is accepted, 65536 is one above the largest port, and
// neither the host nor the port may be left out.
TEST(ListenAddressTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:8787", true, "127.0.0.1", 8787},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:9000", true, "::1", 9000},
      {"::1:9000", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {":8787", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:x", false, "", 0},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    Error err = ParseListenAddress(c.text, options);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    // In the refused rows the host and port columns are only fillers, so they are not compared.
    if (c.ok) {
      EXPECT_EQ(options.host, c.host);
      EXPECT_EQ(options.port, c.port);
    }
  }
}

}  // namespace
}  // namespace pellomira::jobserver::testing
