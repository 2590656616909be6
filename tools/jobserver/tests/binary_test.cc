// The real pellomira-jobserver binary: flags, the first stdout line, a demo run, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace pellomira::jobserver {
namespace {

// The server binary as a child process with its standard output on a pipe; killed when dropped.
class ServerProcess {
 public:
  // Connects the child's standard output to a pipe of which the parent keeps only the read end. If
  // no pipe can be made, both pid_ and out_ stay at -1 and the destructor has nothing to do.
  explicit ServerProcess(std::vector<std::string> args) {
    // Everything the child needs is prepared before fork: it may only exec.
    std::string binary = JOBSERVER_BINARY;
    // The entries point into binary and args and copy nothing, so neither may be changed or go
    // away before execv has run.
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(out[0]);
      execv(binary.c_str(), argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test process, and 127 is the shell's code for a command that
      // could not be run.
      _exit(127);
    }
    // If the parent kept this write end open, reading would not report the end of the output after
    // the child has gone.
    close(out[1]);
    out_ = out[0];
  }
  ~ServerProcess() {
    // Once a child has been waited for, its pid may belong to another process, so only a child not
    // yet waited for is killed.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }

  // The first line of standard output; empty if the process closed it or took over 30 s.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      // Reading single bytes leaves whatever follows the newline in the pipe. The 30 seconds apply
      // to each byte anew, and on a timeout or the end of the output the text read so far is
      // returned.
      if (poll(&p, 1, 30000) <= 0 || read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (or 128 + signal).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells the destructor that this pid must not be signalled or waited for again.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

// A failed request and an unreadable body both give a default Json, and the HTTP status is not
// looked at, so callers have to check the fields they need.
Json PostJson(httplib::Client& client, const std::string& path, const Json& body,
              const std::string& authorization = "") {
  httplib::Headers headers;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  auto res = client.Post(path, headers, WriteJson(body), "application/json");
  if (!res) return Json();
  auto parsed = ParseJson(res->body);
  return parsed.ok() ? *parsed : Json();
}

// Plays the client against the real binary: pair, lease each demo job, fetch its file, then stop
// the server. With port 0 the system picks a free port, so the test must learn it from the first
// output line before it can connect.
TEST(BinaryTest, DemoRunFromPairingToDownload) {
  pellomira::testing::TempDir dir;
  dir.WriteFile("files/b file.txt", "second");
  dir.WriteFile("files/a.txt", "first");
  dir.WriteFile("files/c.zip", "third");
  ServerProcess server({"--listen", "127.0.0.1:0", "--auto-approve", "--files", dir.Join("files"),
                        "--demo-jobs", "--state", dir.Join("state.json")});
  std::string line = server.FirstLine();
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // stoi stops at the first character that is not a digit, so text after the port would do no
  // harm.
  int port = std::stoi(line.substr(prefix.size()));

  httplib::Client client("127.0.0.1", port);
  Json start = PostJson(client, "/api/client/v1/register/start", {{"client_name", "demo"}});
  Json poll = PostJson(client, "/api/client/v1/register/poll",
                       {{"pairing_id", start.value("pairing_id", "")}});
  ASSERT_EQ(poll.value("status", ""), "APPROVED") << poll;
  std::string auth = "Client " + poll.value("client_id", "") + ":" + poll.value("client_token", "");

  std::vector<std::string> fetched;
  std::vector<Json> archive_policies;
  for (int i = 0; i < 3; ++i) {
    Json lease = PostJson(client, "/api/client/v1/jobs/lease", Json::object(), auth);
    ASSERT_TRUE(lease["job"].is_object()) << lease;
    // A job without the key adds a default Json, which is what the first two entries of the
    // expected list hold.
    archive_policies.push_back(lease["job"]["payload"].value("archive_processing", Json()));
    std::string url = lease["job"]["payload"]["download"]["instruction"].value("video_url", "");
    // The url must carry the port really in use and not the 0 from the command line.
    ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/files/", 0), 0u) << url;
    auto file = client.Get(url.substr(url.find("/files/")));
    ASSERT_TRUE(file);
    fetched.push_back(file->body);
  }
  // The files were written as b, a, c, so this order shows that the jobs are handed out by file
  // name.
  EXPECT_EQ(fetched, (std::vector<std::string>{"first", "second", "third"}));
  // Only the archive asks for extraction.
  EXPECT_EQ(archive_policies,
            (std::vector<Json>{Json(), Json(), {{"enabled", true}, {"layout", "separate"}}}));

  server.Signal(SIGTERM);
  // The server must catch the signal and exit normally; dying from SIGTERM would give 128 + 15 =
  // 143.
  EXPECT_EQ(server.Wait(), 0);
  std::string state = pellomira::testing::ReadFileOrEmpty(dir.Join("state.json"));
  EXPECT_NE(state.find("demo-2"), std::string::npos);
}

// Code 2 means the flags themselves are refused, including --demo-jobs without --files. Code 1
// means the flags are well formed but the start fails, here because the directory does not exist.
TEST(BinaryTest, BadInvocationsFail) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--no-such-flag"}, 2},
      {{"--listen", "nowhere"}, 2},
      {{"--demo-jobs"}, 2},
      {{"--lease-seconds", "0"}, 2},
      {{"--listen", "127.0.0.1:0", "--files", "/nonexistent/dir"}, 1},
  };
  for (auto& c : cases) {
    ServerProcess server(c.args);
    // A refused start must not announce an address on standard output.
    EXPECT_EQ(server.FirstLine(), "");
    EXPECT_EQ(server.Wait(), c.exit_code) << c.args[0];
  }
}

}  // namespace
}  // namespace pellomira::jobserver
