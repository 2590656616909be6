/*
 * Checks the pairing banner, the pairing page address and the console pairing flow. The flow runs
 * in-process against a stub server whose answers are scripted beforehand, with standard output and
 * waits captured through PairingIO. Time stands still, so waits cost nothing and the saved
 * timestamp is exact. After a run the tests compare the output, the waits, the requests the stub
 * received, the configuration in memory and the file on disk.
 */
#include "app/pairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/pairing_banner.h"
#include "base/files.h"
#include "support/api_stub_server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace pellomira::app {
namespace {

using namespace std::chrono_literals;

// Needs parentheses: with braces the initializer-list constructor would win and give the two
// characters "F=" instead of 70 equals signs.
const std::string kLine(70, '=');

// Whitespace around the code is trimmed, so "  ABCD-EFGH \t" appears as ABCD-EFGH. A null
// localizer gives the English text, and a code of nothing but whitespace gives no banner at all.
TEST(PairingBannerTest, ByteForByte) {
  localization::Localizer en("en"), de("de");
  EXPECT_EQ(PairingBanner(&en, "  ABCD-EFGH \t", "http://h:1/clients/new"),
            "\n" + kLine + "\n  PELLOMIRA - PAIR CLIENT\n" + kLine +
                "\n\n  Enter this code on the pairing page:\n\n"
                "          >>>  ABCD-EFGH  <<<\n\n"
                "  Open: http://h:1/clients/new\n\n" +
                kLine + "\n\n");
  EXPECT_EQ(PairingBanner(&de, "X", "u"),
            "\n" + kLine + "\n  PELLOMIRA - CLIENT KOPPELN\n" + kLine +
                "\n\n  Diesen Code auf der Pairing-Seite eingeben:\n\n"
                "          >>>  X  <<<\n\n"
                "  Öffnen: u\n\n" +
                kLine + "\n\n");
  EXPECT_EQ(PairingBanner(nullptr, "X", "u"), PairingBanner(&en, "X", "u"));
  EXPECT_EQ(PairingBanner(&en, " \t ", "u"), "");
}

TEST(PairingBannerTest, WrittenInOnePieceAndNothingForABlankCode) {
  testing::TempDir dir;
  std::string path = dir.Join("out");
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // If the blank code wrote even a line feed, the file would no longer equal the single banner
  // expected below.
  WritePairingBanner(f, nullptr, "  ", "u");
  WritePairingBanner(f, nullptr, "CODE", "u");
  // Closing flushes the buffered output, which must happen before the file is read back.
  std::fclose(f);
  EXPECT_EQ(testing::ReadFileOrEmpty(path), PairingBanner(nullptr, "CODE", "u"));
}

// All trailing slashes are dropped before the route is added, while a base path such as /base is
// kept.
TEST(PairingPageTest, SingleSlashBeforeTheRoute) {
  EXPECT_EQ(PairingPageURL("http://h:8787"), "http://h:8787/clients/new");
  EXPECT_EQ(PairingPageURL("http://h:8787//"), "http://h:8787/clients/new");
  EXPECT_EQ(PairingPageURL("https://h/base/"), "https://h/base/clients/new");
}

constexpr const char* kStart = "/api/client/v1/register/start";
constexpr const char* kPoll = "/api/client/v1/register/poll";

// The code is pasted into the JSON unescaped, so it must not contain quotes or backslashes. The
// expiry is the very instant at which the fixture's clock stands, and the flow still goes on
// polling as long as the server answers PENDING.
std::string StartAnswer(const std::string& code, int poll_after) {
  return R"({"pairing_id":"pid-1","pairing_code":")" + code +
         R"(","expires_at":"2026-03-07T17:04:05Z","poll_after_seconds":)" +
         std::to_string(poll_after) + "}";
}

// An empty id or token leaves its key out of the answer altogether, which is how the "no id" case
// is made. An interval of 0 names no new interval, so the flow keeps the one it has.
std::string PollAnswer(const std::string& status, int poll_after = 0, const std::string& id = "",
                       const std::string& token = "") {
  Json j = {{"status", status}, {"poll_after_seconds", poll_after}};
  if (!id.empty()) j["client_id"] = id;
  if (!token.empty()) j["client_token"] = token;
  return WriteJson(j);
}

// A fake clock whose waits return at once without moving it, each shown to `on_sleep`.
class StillClock : public testing::FakeClock {
 public:
  using FakeClock::FakeClock;
  // Calls `on_sleep` unconditionally, so it must be set before the first wait; an empty
  // std::function would throw. Returning the context's error lets a cancelled context still end a
  // wait.
  Error Sleep(const Context& ctx, duration d) override {
    on_sleep(d);
    return ctx.Err();
  }
  std::function<void(duration)> on_sleep;
};

// The console flow against a scripted server, with its output, waits and clock captured.
class ConsoleFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ConfigPath = dir_.Join("conf/client.json");
    cfg_.ServerBaseURL = server_.URL() + "/";
    cfg_.ClientName = "my-pc";
    cfg_.InstanceID = "11111111-2222-4333-8444-555555555555";
    cfg_.DownloadDir = dir_.Join("dl");
    io_.write_stdout = [this](std::string_view s) { out_ += s; };
    // Notes the polls already received at each wait, which shows the order of polling and waiting
    // and not just how long the waits were.
    clock_.on_sleep = [this](Clock::duration d) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      polls_before_sleep_.push_back(PollCount());
    };
    io_.clock = &clock_;
  }
  size_t PollCount() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == kPoll;
    return n;
  }
  // The flow gets `cfg_` by pointer and changes it in place, so tests read the outcome there.
  Error Run(const localization::Localizer* l = nullptr) {
    return RunPairingFlow(&cfg_, info_, l, io_);
  }
  // A missing file and one that does not parse both give null, so a null result means no usable
  // configuration was saved.
  Json SavedFile() {
    auto text = ReadFile(cfg_.ConfigPath);
    if (!text.ok()) return nullptr;
    auto j = ParseJson(*text);
    return j.ok() ? *j : Json(nullptr);
  }

  testing::ApiStubServer server_;
  testing::TempDir dir_;
  config::Config cfg_;
  buildinfo::Info info_{.Version = "1.2.3",
                        .Platform = "windows",
                        .Arch = "386",
                        .Variant = "headless",
                        .Language = "en",
                        .BuildCommit = "abc123",
                        .BuildDate = "2026-01-02"};
  // Never advanced by the waits, so `paired_at` must come out as exactly this instant.
  StillClock clock_{*ParseRFC3339("2026-03-07T17:04:05Z")};
  PairingIO io_;
  std::string out_;
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<size_t> polls_before_sleep_;
};

TEST_F(ConsoleFlowTest, ApprovalStoresAndPersistsTheCredentials) {
  server_.Answer(kStart, 200, StartAnswer("ABCD-EFGH", 0));
  server_.AnswerInTurn(kPoll, {{200, PollAnswer("PENDING")},
                               {200, PollAnswer("PENDING", 10)},
                               {200, PollAnswer("PENDING")},
                               {200, PollAnswer("APPROVED", 0, " id-1", "tok ")}});
  // Both marks are set beforehand to show that approval clears only the revocation.
  cfg_.RevokedAt = *ParseRFC3339("2026-01-01T00:00:00Z");
  cfg_.AuthPausedAt = *ParseRFC3339("2026-01-02T00:00:00Z");
  localization::Localizer de("de");
  ASSERT_FALSE(Run(&de));

  // The first poll goes out at once; 3 s until the server names 10 s, which then stays.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{3s, 10s, 10s}));
  // The first wait follows poll 1, the second poll 2 and the third poll 3; poll 4 brings the
  // approval and ends the flow without another wait.
  EXPECT_EQ(polls_before_sleep_, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(out_, PairingBanner(&de, "ABCD-EFGH", server_.URL() + "/clients/new"));

  EXPECT_EQ(cfg_.ClientID, " id-1");  // stored as received
  EXPECT_EQ(cfg_.ClientToken, "tok ");
  EXPECT_FALSE(cfg_.RevokedAt.has_value());
  EXPECT_TRUE(cfg_.AuthPausedAt.has_value());  // the console flow leaves the pause to the caller
  Json saved = SavedFile();
  EXPECT_EQ(JsonString(saved, "client_id"), " id-1") << WriteJson(saved);
  EXPECT_EQ(JsonString(saved, "client_token"), "tok ");
  EXPECT_EQ(JsonString(saved, "paired_at"), "2026-03-07T17:04:05Z");

  // What the server was told, without any Authorization header.
  auto seen = server_.Requests();
  // One start and four polls.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, kStart);
  // Compared as text, so the order of the keys and the final line feed count as well as the
  // values.
  EXPECT_EQ(seen[0].body,
            R"({"client_name":"my-pc","platform":"windows","arch":"386","version":"1.2.3",)"
            R"("variant":"headless","build_commit":"abc123","build_date":"2026-01-02",)"
            R"("instance_id":"11111111-2222-4333-8444-555555555555","protocol_versions":[1,2,3],)"
            R"("capabilities":["http_download","xdcc_pack","irc_command","irc_tls_policy",)"
            R"("job_pause","archive_extract"]})"
            "\n");
  for (const auto& r : seen) EXPECT_EQ(r.authorization, "");
  EXPECT_EQ(seen[1].body, "{\"pairing_id\":\"pid-1\"}\n");
}

TEST_F(ConsoleFlowTest, PrintCodeOnlyWritesTheBareCode) {
  server_.Answer(kStart, 200, StartAnswer(" CODE-1 ", 4));
  server_.AnswerInTurn(kPoll,
                       {{200, PollAnswer("PENDING")}, {200, PollAnswer("APPROVED", 0, "i", "t")}});
  cfg_.PrintCodeOnly = true;
  ASSERT_FALSE(Run());
  // Unlike the banner, this mode keeps the spaces around the code and adds only a line feed.
  EXPECT_EQ(out_, " CODE-1 \n");
  // The 4 s come from the start answer, since the PENDING poll names no interval.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{4s}));
}

// Each row scripts the start status, the polls and the exact error text. Statuses are matched with
// their case, so "approved" is unknown even with credentials attached. A token of only spaces
// counts as missing, although a token with a trailing space is accepted and stored as received.
TEST_F(ConsoleFlowTest, FinalAnswersOtherThanApproval) {
  struct Case {
    std::string name;
    int start_status;
    std::vector<std::pair<int, std::string>> polls;
    std::string error;
  } cases[] = {
      {"expired",
       200,
       {{200, PollAnswer("PENDING")}, {200, PollAnswer("EXPIRED")}},
       "pairing expired"},
      {"rejected", 200, {{200, PollAnswer("REJECTED")}}, "pairing rejected"},
      {"unknown status", 200, {{200, PollAnswer("DENIED")}}, "unknown pairing status: DENIED"},
      {"status in lower case",
       200,
       {{200, PollAnswer("approved", 0, "i", "t")}},
       "unknown pairing status: approved"},
      {"blank token",
       200,
       {{200, PollAnswer("APPROVED", 0, "id", "   ")}},
       "pairing approved but credentials missing"},
      {"no id",
       200,
       {{200, PollAnswer("APPROVED", 0, "", "t")}},
       "pairing approved but credentials missing"},
      {"poll refused",
       200,
       {{404, R"({"message":"unknown pairing","error":"pairing_not_found"})"}},
       "POST /api/client/v1/register/poll failed: status=404 body={unknown pairing "
       "pairing_not_found <nil>}"},
      {"start refused",
       503,
       {},
       "POST /api/client/v1/register/start failed: status=503 body={  <nil>}"},
  };
  for (const auto& c : cases) {
    // A refused start gets an empty body, which is why its error shows empty fields; that row
    // scripts no polls.
    server_.Answer(kStart, c.start_status, c.start_status == 200 ? StartAnswer("C", 1) : "");
    if (!c.polls.empty()) server_.AnswerInTurn(kPoll, c.polls);
    // The copy proves that a failed pairing leaves every compared field of the configuration as it
    // was.
    config::Config before = cfg_;
    Error err = Run();
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(cfg_, before) << c.name;
    EXPECT_TRUE(SavedFile().is_null()) << c.name;
  }
}

TEST_F(ConsoleFlowTest, TransportFailureOfTheStartIsReturnedUnchanged) {
  // The .invalid domain is reserved and never resolves, so the start fails before any server is
  // reached.
  cfg_.ServerBaseURL = "http://no-such-host.invalid";
  Error err = Run();
  EXPECT_EQ(err.message(),
            "Post \"http://no-such-host.invalid/api/client/v1/register/start\": dial tcp: lookup "
            "no-such-host.invalid: no such host");
  // Without a code from the server there is nothing to show, so no banner may appear.
  EXPECT_EQ(out_, "");
}

TEST_F(ConsoleFlowTest, PersistenceFailureIsReturned) {
  server_.Answer(kStart, 200, StartAnswer("C", 1));
  server_.Answer(kPoll, 200, PollAnswer("APPROVED", 0, "id", "tok"));
  // A regular file stands where the configuration's directory should be, so saving fails even
  // though the server has approved the pairing.
  dir_.WriteFile("blocker", "a file where a directory should be");
  cfg_.ConfigPath = dir_.Join("blocker/client.json");
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace pellomira::app
