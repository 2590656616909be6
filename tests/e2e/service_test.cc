// The client as a service and on a terminal: systemd's notify protocol on a datagram socket, the
// journal log form, and the console status line under a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "client_fixture.h"
#include "support/ports.h"

extern char** environ;

namespace pellomira::testing {
namespace {

using namespace std::chrono_literals;

// The client started through `env` (which execs it, so the pid is the client's) with a private
// home, no inherited systemd variables, `vars` added, and standard error on `stderr_fd`.
pid_t SpawnClient(const std::string& home, const std::vector<std::string>& vars,
                  const std::vector<std::string>& args, int stderr_fd) {
  std::vector<std::string> argv = {"env"};
  for (const char* name : {"NOTIFY_SOCKET", "JOURNAL_STREAM", "SERVER_BASE_URL", "CLIENT_ID",
                           "CLIENT_TOKEN", "DOWNLOAD_DIR", "PELLOMIRA_WEBUI", "LOG_LEVEL"}) {
    argv.insert(argv.end(), {"-u", name});
  }
  argv.insert(argv.end(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"});
  argv.insert(argv.end(), vars.begin(), vars.end());
  argv.push_back(PELLOMIRA_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "env", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The exit code, or minus the signal; waits at most `limit`, then kills.
int WaitExit(pid_t pid, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the client did not end within " << limit.count() << " s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The status line of "GET path" on 127.0.0.1:port, or "" when nothing answers.
std::string HttpStatusLine(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Datagrams on a bound socket, as systemd's notify socket receives them.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram, or "" after `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

using ServiceTest = EndToEndTest;

TEST_F(ServiceTest, NotifiesReadyOnceThePageAnswersAndStoppingOnSigterm) {
  StartJobServer();
  const std::string socket_path = root_.Join("notify.sock");
  NotifySocket notify(socket_path);
  const int port = UnusedPort();
  int log_fd = open(root_.Join("client.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_t pid = SpawnClient(home(), {"NOTIFY_SOCKET=" + socket_path},
                          {"--server", server_->URL(), "--dir", download_dir(), "--webui-addr",
                           "127.0.0.1:" + std::to_string(port), "--no-browser"},
                          log_fd);
  close(log_fd);
  ASSERT_GT(pid, 0);

  // STATUS= lines may come first; the page must already answer when systemd hears READY=1.
  std::string first = notify.Next(60s);
  while (first.starts_with("STATUS=")) first = notify.Next(60s);
  std::string page = HttpStatusLine(port, "/api/status");
  EXPECT_EQ(first, "READY=1");
  EXPECT_EQ(page, "HTTP/1.1 200 OK");

  std::vector<std::string> statuses;
  for (std::string m = notify.Next(10s); !m.empty(); m = notify.Next(3s)) {
    ASSERT_TRUE(m.starts_with("STATUS=")) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    statuses.push_back(m);
    if (m.find("idle, connected to " + server_->URL()) != std::string::npos) break;
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "STATUS=idle, connected to " + server_->URL());

  kill(pid, SIGTERM);
  std::string stopping;
  for (std::string m = notify.Next(20s); !m.empty(); m = notify.Next(20s)) {
    if (m == "STOPPING=1") {
      stopping = m;
      break;
    }
  }
  EXPECT_EQ(stopping, "STOPPING=1");
  EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(ServiceTest, JournalFormOnlyWhenJournalStreamNamesStderr) {
  root_.WriteFile("other", "");
  struct stat other {};
  ASSERT_EQ(stat(root_.Join("other").c_str(), &other), 0);
  struct Case {
    const char* name;
    bool set_own;  // JOURNAL_STREAM names the log file itself
    std::string value;
    bool journal;
  } cases[] = {
      {"matching", true, "", true},
      {"unset", false, "", false},
      {"another file", false, std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino),
       false},
      {"malformed", false, "journal", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string log_path = root_.Join("err-" + std::to_string(n++) + ".log");
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::vector<std::string> vars;
    if (c.set_own) {
      vars.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                     std::to_string(st.st_ino));
    } else if (!c.value.empty()) {
      vars.push_back("JOURNAL_STREAM=" + c.value);
    }
    // An empty server address ends the client at once with an error: start lines, the error
    // record and the user's sentence.
    pid_t pid =
        SpawnClient(home(), vars, {"--headless", "--server", "", "--dir", download_dir()}, fd);
    close(fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 1) << c.name;
    std::string log = ReadFileOrEmpty(log_path);
    std::vector<std::string> lines = SplitLines(log);
    ASSERT_GE(lines.size(), 10u) << c.name << ":\n" << log;
    if (c.journal) {
      EXPECT_EQ(lines[0], "<6>pellomira client starting") << c.name;
      EXPECT_NE(log.find("\n<3>client stopped with error: bootstrap failed: SERVER_BASE_URL"),
                std::string::npos)
          << log;
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << c.name << ": " << line;
      }
    } else {
      EXPECT_TRUE(lines[0].ends_with(" pellomira client starting")) << c.name << ": " << lines[0];
      EXPECT_EQ(lines[0][4], '/') << c.name << ": " << lines[0];
      EXPECT_EQ(log.find("<6>"), std::string::npos) << c.name;
    }
  }
}

// Reads everything from `fd` until every writer has closed it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;  // end of a pipe; EIO on a pseudo-terminal whose other side is gone
    }
  }
}

TEST_F(ServiceTest, ConsoleStatusLineOnATerminalOnly) {
  StartJobServer();
  // About six seconds per transfer: time for a dozen redraws and a few log lines.
  SetRuntimeConfig({{"bandwidth_limit_kib_per_sec", 384}});
  const std::string content = Serve("slow-file.bin", 2 * 1024 * 1024, 11);
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    const std::string job = terminal ? "job-tty" : "job-pipe";
    std::filesystem::remove(download_dir() + "/slow-file.bin");
    Enqueue({{"job_id", job},
             {"url", JobServerFileURL("slow-file.bin")},
             {"filename", std::string(terminal ? "tty-" : "pipe-") + "slow-file.bin"},
             {"expected_size", content.size()}});
    int reader = -1, writer = -1;
    if (terminal) {
      winsize ws{};
      ws.ws_col = 60;
      ws.ws_row = 24;
      ASSERT_EQ(openpty(&reader, &writer, nullptr, nullptr, &ws), 0);
      // Raw: the terminal passes the bytes as written (no line-feed translation).
      termios raw{};
      tcgetattr(writer, &raw);
      cfmakeraw(&raw);
      tcsetattr(writer, TCSANOW, &raw);
    } else {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      reader = fds[0];
      writer = fds[1];
    }
    fcntl(reader, F_SETFD, FD_CLOEXEC);
    pid_t pid = SpawnClient(
        home(), {}, {"--headless", "--server", server_->URL(), "--dir", download_dir()}, writer);
    close(writer);
    ASSERT_GT(pid, 0);
    std::string out;
    std::thread read_task([&] { out = ReadAll(reader); });
    EXPECT_TRUE(WaitForJobState(job, "succeeded"));
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    read_task.join();
    close(reader);

    const std::string name = std::string(terminal ? "tty-" : "pipe-") + "slow-file.bin";
    const std::string erase = "\x1b[K";
    if (!terminal) {
      EXPECT_EQ(out.find(erase), std::string::npos);
      EXPECT_EQ(out.find('\r'), std::string::npos);
      EXPECT_NE(out.find("pellomira client starting"), std::string::npos);
      continue;
    }
    // Drawn: "\r" + the line + erase-to-end, within 59 columns, showing name and percentage.
    int drawn = 0;
    int with_percent = 0;
    for (size_t at = out.find(erase); at != std::string::npos; at = out.find(erase, at + 1)) {
      size_t start = out.rfind('\r', at);
      ASSERT_NE(start, std::string::npos);
      std::string line = out.substr(start + 1, at - start - 1);
      if (line.empty()) continue;  // a clear
      ++drawn;
      EXPECT_NE(line.find(name.substr(0, 8)), std::string::npos) << line;
      // Before the size is known the line has no percentage.
      if (line.find(" %") != std::string::npos) ++with_percent;
      // Columns, not bytes: the shortened name ends in a three-byte ellipsis.
      size_t columns = std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      });
      EXPECT_LE(columns, 59u) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      // Whatever follows a drawn line is another draw or the clear, never a log record.
      std::string next = out.substr(at + erase.size(), 1);
      EXPECT_TRUE(next.empty() || next == "\r")
          << "after '" << line << "': " << out.substr(at + erase.size(), 40);
    }
    EXPECT_GE(drawn, 3) << out;
    EXPECT_GE(with_percent, 1) << out;
    // At exit the line is gone: the last erase is a clear.
    size_t last = out.rfind(erase);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out[last - 1], '\r');
  }
}

}  // namespace
}  // namespace pellomira::testing
