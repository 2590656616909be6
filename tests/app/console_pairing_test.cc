// The real program in console mode pairing against the real reference job server.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "localization/localizer.h"
#include "support/jobserver_process.h"
#include "support/temp_dir.h"

namespace pellomira::app {
namespace {

#if defined(JOBSERVER_BINARY) && defined(PELLOMIRA_BINARY)

using testing::JobServerProcess;

// Collects a child's standard error and lets the test wait for a text to appear in it.
class StderrWatch {
 public:
  // The sink captures this, so the watch has to outlive the child writing to it. Returning an
  // empty Error accepts the chunk.
  OutputSink Sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk);
      cv_.notify_all();
      return Error{};
    };
  }
  // Blocks until `needle` has been written (true) or MarkEnded() was called (false).
  bool WaitFor(const std::string& needle) {
    // There is no timeout: if the text never comes, only MarkEnded() releases the caller, so some
    // thread must notice the end of the child.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || text_.find(needle) != std::string::npos; });
    // Searched again because the wait also ends through `ended_`, and a text that arrived before
    // the end still counts as found.
    return text_.find(needle) != std::string::npos;
  }
  // The child's output has ended (it exited or closed it).
  void MarkEnded() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards `text_` and `ended_`, which are written by the output callback and a reader thread
  // while the test thread waits.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

// Starts the server first, then one or more clients against it. Clients started within one test
// share the configuration file and `watch_`, so the standard error of an earlier client stays in
// the collected text.
class ConsolePairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No configuration of the machine's user may leak into the run.
    setenv("HOME", home_.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.Join("config").c_str(), 1);
    for (const char* name : {"SERVER_BASE_URL", "CLIENT_ID", "CLIENT_TOKEN", "DOWNLOAD_DIR",
                             "PELLOMIRA_WEBUI", "CLIENT_NAME"}) {
      unsetenv(name);
    }
  }
  // Returns void because ASSERT_TRUE needs that. It must run before StartClient(), which
  // dereferences `server_`.
  void StartServer(const std::vector<std::string>& args) {
    auto started = JobServerProcess::Start(JOBSERVER_BINARY, args);
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(started).value();
  }
  // Extra flags go after the common ones. The slash added to the server URL checks that the
  // printed pairing page still has a single slash before its route. A failed start is recorded
  // with EXPECT and gives null, since ASSERT cannot be used in a function returning a value;
  // callers check for null.
  std::unique_ptr<Process> StartClient(std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        PELLOMIRA_BINARY, "--headless", "--server", server_->URL() + "/",
        "--config",       config_path_, "--dir",    home_.Join("downloads")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::Start(Context::Background(), argv, watch_.Sink());
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  // Reads one line of the child's standard output.
  static std::string ReadLine(Process& p) {
    // Reads byte by byte so that nothing after the line feed is consumed and a later ReadAll()
    // sees all the rest. At the end of output or on an error the partial line comes back without a
    // line feed.
    std::string line;
    char c = 0;
    while (true) {
      auto n = p.Read(&c, 1);
      if (!n.ok() || *n == 0) return line;
      line += c;
      if (c == '\n') return line;
    }
  }
  static std::string ReadAll(Process& p) {
    std::string out;
    char buf[4096];
    while (true) {
      auto n = p.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // The token stored in client.json; empty when there is none (or no file).
  std::string SavedToken() const {
    auto saved = ParseJson(testing::ReadFileOrEmpty(config_path_));
    return saved.ok() ? JsonString(*saved, "client_token") : "";
  }
  // An error that is not an exit status becomes -2, which cannot be confused with the 0 and 1 the
  // tests expect.
  static int ExitCode(Process& p) {
    Error err = p.Wait();
    if (!err) return 0;
    const auto* status = As<ExitStatus>(err);
    return status ? status->code : -2;
  }

  // Declared before `config_path_`, whose initializer uses it; being first, it is also destroyed
  // after the server.
  testing::TempDir home_;
  std::string config_path_ = home_.Join("conf/client.json");
  std::unique_ptr<JobServerProcess> server_;
  StderrWatch watch_;
};

TEST_F(ConsolePairingTest, PairsFromAFreshConfigurationAndPersists) {
  StartServer({"--auto-approve"});
  // A job for whoever leases first: the worker leasing it proves pairing has finished.
  ASSERT_EQ(server_
                ->Admin("POST", "/admin/jobs",
                        {{"job_id", "after-pairing"}, {"url", server_->URL() + "/files/x.bin"}})
                .status,
            201);
  auto client = StartClient({});
  ASSERT_NE(client, nullptr);
  std::string out;
  // Drains standard output while the test thread waits on standard error. Its end marks the watch
  // as ended, so a client that exits early fails the test instead of hanging it.
  std::thread reader([&] {
    out = ReadAll(*client);
    watch_.MarkEnded();
  });
  bool leased = watch_.WaitFor("leased job=after-pairing");
  // A client that has finished pairing runs on as a worker, so it has to be told to end before the
  // reader can be joined.
  if (leased) kill(client->Pid(), SIGTERM);
  // Joined before the ASSERT below: returning from the test with a joinable thread would terminate
  // the whole test program.
  reader.join();
  ASSERT_TRUE(leased) << watch_.Text();
  EXPECT_EQ(ExitCode(*client), 0) << watch_.Text();
  EXPECT_TRUE(out.starts_with("\n" + std::string(70, '=') + "\n")) << out;
  EXPECT_NE(out.find("          >>>  "), std::string::npos) << out;
  EXPECT_NE(out.find(server_->URL() + "/clients/new"), std::string::npos) << out;

  auto saved = ParseJson(testing::ReadFileOrEmpty(config_path_));
  ASSERT_TRUE(saved.ok()) << testing::ReadFileOrEmpty(config_path_);
  EXPECT_FALSE(JsonString(*saved, "client_id").empty());
  EXPECT_FALSE(JsonString(*saved, "client_token").empty());
  EXPECT_TRUE(ParseRFC3339(JsonString(*saved, "paired_at")).has_value()) << WriteJson(*saved);
  // The saved identifier must also be known to the server, not merely be present in the file.
  auto clients = server_->Admin("GET", "/admin/clients");
  EXPECT_NE(WriteJson(clients.body).find(JsonString(*saved, "client_id")), std::string::npos);
}

TEST_F(ConsolePairingTest, PrintCodeOnlyAndRefusedCodesExitOne) {
  StartServer({"--pairing-poll-seconds", "1"});
  // The expected sentences use the build's own language, so the test holds for builds in other
  // languages too.
  localization::Localizer loc(buildinfo::Current().Language);
  struct Case {
    std::string decision;
    std::string sentence;
  } cases[] = {{"reject", loc.T("error.pairing_rejected")},
               {"expire", loc.T("error.pairing_expired")}};
  // The second round reuses the first one's configuration path, which works because a refused
  // pairing leaves no token there.
  for (const auto& c : cases) {
    auto client = StartClient({"--print-code-only"});
    ASSERT_NE(client, nullptr);
    std::string code_line = ReadLine(*client);
    ASSERT_TRUE(code_line.ends_with("\n")) << code_line;
    std::string code = code_line.substr(0, code_line.size() - 1);
    ASSERT_EQ(server_->Admin("POST", "/admin/pairings/" + c.decision, {{"code", code}}).status,
              200);
    std::string rest = ReadAll(*client);
    EXPECT_EQ(ExitCode(*client), 1) << c.decision;
    // Standard output held the code and a line feed, nothing else.
    EXPECT_EQ(rest, "") << c.decision;
    EXPECT_EQ(code.size(), 9u) << code;
    std::string err = watch_.Text();
    // Only the end is compared, as the text in the second round still begins with the first
    // client's output.
    EXPECT_TRUE(err.ends_with(c.sentence + "\n")) << err;
    EXPECT_EQ(SavedToken(), "") << c.decision;
  }
}

TEST_F(ConsolePairingTest, InterruptWhilePairingExitsOneAtOnce) {
  StartServer({"--pairing-poll-seconds", "3600"});
  auto client = StartClient({"--print-code-only"});
  ASSERT_NE(client, nullptr);
  // Receiving the code proves that pairing is under way before the signal is sent.
  std::string code_line = ReadLine(*client);
  ASSERT_FALSE(code_line.empty());
  // Waiting for the one-hour poll interval: only the interrupt can end it.
  ASSERT_EQ(kill(client->Pid(), SIGINT), 0);
  EXPECT_EQ(ExitCode(*client), 1) << watch_.Text();
  EXPECT_EQ(SavedToken(), "");
}

#else

// A plain TEST can use the suite name here because the fixture of that name is compiled out in
// this branch. The skip keeps the missing coverage visible in the results.
TEST(ConsolePairingTest, NeedsTheProgramAndTheReferenceServer) {
  GTEST_SKIP() << "pellomira or pellomira-jobserver is not part of this build";
}

#endif

}  // namespace
}  // namespace pellomira::app
