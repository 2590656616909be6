/*
 * Runs the real client as a child process and gives tests a fixture that joins it to a job server
 * inside one temporary directory. A test starts the job server first, since the client needs its
 * URL and the admin calls go to it. Jobs and runtime settings pass through the admin API, and
 * results are read back from there by polling. What the client keeps on disk is found through its
 * configuration file. The client's output collects in a locked buffer, which TearDown prints when
 * the test has failed.
 */
#include "client_fixture.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/sha256.h"
#include "support/log_capture.h"

namespace pellomira::testing {

std::unique_ptr<ClientProcess> ClientProcess::Start(const std::string& home,
                                                    const std::string& server,
                                                    const std::string& download_dir,
                                                    const std::vector<std::string>& extra_args) {
  auto client = std::unique_ptr<ClientProcess>(new ClientProcess());
  // `env` execs the client in place, so the pid is the client's.
  std::vector<std::string> argv = {"env"};
  // Removes inherited variables so that the environment of the test run cannot reach the client's
  // settings. env takes its -u options first, then the assignments, then the command, so this loop
  // has to come before the next insert.
  for (const char* name : {"SERVER_BASE_URL", "CLIENT_ID", "CLIENT_TOKEN", "DOWNLOAD_DIR",
                           "CLIENT_NAME", "PELLOMIRA_WEBUI", "LOG_LEVEL", "PELLOMIRA_DEBUG"}) {
    argv.insert(argv.end(), {"-u", name});
  }
  argv.insert(argv.end(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", PELLOMIRA_BIN,
                           "--headless", "--server", server, "--dir", download_dir});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // The callback holds its own reference to the sink, so output that arrives late still has a
  // place to go, whatever happens to the ClientProcess.
  std::shared_ptr<Sink> log = client->log_;
  auto started = Process::Start(Context::Background(), argv, [log](std::string_view chunk) {
    std::lock_guard lock(log->mu);
    log->text.append(chunk);
    return Error{};
  });
  if (!started.ok()) {
    ADD_FAILURE() << "client start: " << started.error().message();
    return nullptr;
  }
  client->process_ = std::move(started).value();
  return client;
}

void ClientProcess::Signal(int sig) const { ::kill(process_->Pid(), sig); }

// A clean exit gives 0, a failing one its code, and an end by signal the negated number, so
// SIGKILL gives -9. The -1000 for a failed wait collides with neither. waited_ is set first, so
// Running answers false from here on.
int ClientProcess::Wait() {
  waited_ = true;
  Error err = process_->Wait();
  if (!err) return 0;
  if (auto status = As<ExitStatus>(err)) return status->signal ? -status->signal : status->code;
  ADD_FAILURE() << "wait: " << err.message();
  return -1000;
}

// After the wait the pid may belong to another process, so waited_ is checked before /proc.
bool ClientProcess::Running() const {
  if (waited_) return false;
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(process_->Pid()) + "/stat");
  // The line reads like "1234 (name) S 1 ...", with the state two characters after the closing
  // parenthesis. The name may contain parentheses itself, hence the search from the end. Z is a
  // process that has exited but is not reaped. A missing file reads as empty and counts as not
  // running.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string ClientProcess::Log() const {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

int ClientProcess::LogCount(const std::string& text) const {
  return pellomira::testing::CountOccurrences(Log(), text);
}

void EndToEndTest::SetUp() {
  std::filesystem::create_directories(files_dir());
  std::filesystem::create_directories(download_dir());
  std::filesystem::create_directories(home());
}

void EndToEndTest::TearDown() {
  // The client is killed and reaped before its log is printed and before the server goes away.
  if (client_ && client_->Running()) {
    client_->Signal(SIGKILL);
    client_->Wait();
  }
  if (HasFailure()) {
    for (const std::string& log : old_logs_)
      std::fprintf(stderr, "--- earlier client ---\n%s", log.c_str());
    if (client_) std::fprintf(stderr, "--- client ---\n%s", client_->Log().c_str());
  }
  client_.reset();
  server_.reset();
}

void EndToEndTest::StartJobServer(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"--auto-approve", "--retry-after-seconds", "1", "--files",
                                   files_dir()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto started = JobServerProcess::Start(PELLOMIRA_JOBSERVER_BIN, args);
  ASSERT_TRUE(started.ok()) << started.error().message();
  server_ = std::move(started).value();
}

void EndToEndTest::SetRuntimeConfig(const Json& values) {
  Json config = {
      {"heartbeat_interval_sec", 1}, {"heartbeat_extend_sec", 30}, {"poll_interval_sec", 1}};
  // Given keys replace the defaults one by one and the others stay, so a test that sets only a
  // bandwidth limit keeps the one-second heartbeat and poll.
  for (const auto& [key, value] : values.items()) config[key] = value;
  AdminAnswer answer = Admin("PUT", "/admin/config", config);
  ASSERT_EQ(answer.status, 200) << WriteJson(answer.body);
}

AdminAnswer EndToEndTest::Admin(const std::string& method, const std::string& path,
                                const Json& body) const {
  return server_->Admin(method, path, body);
}

std::string EndToEndTest::Enqueue(const Json& description) {
  AdminAnswer answer = Admin("POST", "/admin/jobs", description);
  EXPECT_EQ(answer.status, 201) << WriteJson(answer.body);
  return JsonString(answer.body, "job_id");
}

Json EndToEndTest::Job(const std::string& job_id) const {
  return Admin("GET", "/admin/jobs/" + job_id).body;
}

Json EndToEndTest::LastResult(const std::string& job_id) const {
  // Needs a job that has already reported, because back() requires a non-empty array.
  return Job(job_id)["completions"].back()["body"]["result"];
}

::testing::AssertionResult EndToEndTest::WaitForJobState(const std::string& job_id,
                                                         const std::string& state) {
  // Keeps the state of the last poll for the failure message, which then fetches the whole job
  // once more.
  std::string last;
  bool reached = WaitUntil([&] {
    last = JsonString(Job(job_id), "state");
    return last == state;
  });
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "job " << job_id << " is " << last << ", not " << state
                                       << ": " << WriteJson(Job(job_id));
}

// Each start uses the same home and download directory, so a second client finds the
// configuration, receipts and partial files of the first. The earlier log is saved here because
// replacing client_ would drop it.
ClientProcess& EndToEndTest::StartClient(const std::vector<std::string>& extra_args) {
  if (client_) {
    EXPECT_FALSE(client_->Running()) << "the previous client still runs";
    old_logs_.push_back(client_->Log());
  }
  client_ = ClientProcess::Start(home(), server_->URL(), download_dir(), extra_args);
  return *client_;
}

std::string EndToEndTest::Serve(const std::string& name, size_t size, unsigned seed) {
  std::string content = RandomContent(size, seed);
  root_.WriteFile("files/" + name, content);
  return content;
}

std::string EndToEndTest::JobServerFileURL(const std::string& name) const {
  return server_->URL() + "/files/" + name;
}

Json EndToEndTest::ConfigFile() const {
  auto text = ReadFile(config_dir() + "/client.json");
  if (!text.ok()) return nullptr;
  auto parsed = ParseJson(*text);
  return parsed.ok() ? *parsed : Json();
}

void EndToEndTest::WriteConfigFile(const Json& cfg) const {
  ASSERT_FALSE(WriteFileAtomic(config_dir() + "/client.json", WriteJson(cfg, {.indent = true}),
                               {.mode = 0600}));
}

// The NUL byte separates the two ids, so "a" with "bc" and "ab" with "c" give different names. The
// client id is read from the configuration file, so call this once the client has paired.
std::string EndToEndTest::ReceiptPath(const std::string& job_id) const {
  std::string client_id = JsonString(ConfigFile(), "client_id");
  std::string key = client_id;
  key.push_back('\0');
  key += job_id;
  return config_dir() + "/download-journal/" + Sha256Hex(key) + ".json";
}

}  // namespace pellomira::testing
