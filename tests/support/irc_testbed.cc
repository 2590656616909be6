/*
 * Starts the IRC daemons through the testbed scripts and stops them by PID. Each start attempt
 * gets its own work directory and two ports, runs the script, then loads the env file it wrote for
 * settings and PIDs. StartBot adds the bot to a running testbed. The destructor walks the PID list
 * in order, so the list's order is the stop order.
 */
#include "support/irc_testbed.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "support/ports.h"
#include "support/process.h"

namespace pellomira::testing {
namespace {

// KEY='value' lines as `start` writes them (values never contain a single quote).
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may contain more of them: KEY='a=b' gives a=b once the
    // quotes are cut.
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// Only a process that still runs from our work directory is ours to stop.
bool ownedBy(pid_t pid, const std::string& dir) {
  // The command line must mention the work directory. An exited process reads as empty here and so
  // isn't owned.
  std::string cmdline = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
  return Contains(cmdline, dir);
}

void stopPid(pid_t pid, const std::string& dir) {
  if (pid <= 0 || !ownedBy(pid, dir)) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ownership is checked again on every pass, so the wait ends for a zombie, which still accepts
  // signal 0, and a PID reused by another program is left alone.
  while (kill(pid, 0) == 0 && ownedBy(pid, dir)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string IRCTestbedScripts() { return std::string(PELLOMIRA_TESTBED_DIR) + "/irc"; }

Result<std::unique_ptr<IRCTestbed>> IRCTestbed::Start(const std::vector<std::string>& extra) {
  return StartWith("start", extra);
}

Result<std::unique_ptr<IRCTestbed>> IRCTestbed::StartNgIRCd(const std::vector<std::string>& extra) {
  return StartWith("start-ngircd", extra);
}

Result<std::unique_ptr<IRCTestbed>> IRCTestbed::StartWith(const std::string& script,
                                                          const std::vector<std::string>& extra) {
  // A free port may be taken before the ircd binds it; try a few times.
  Error last;
  // Any failure is retried, not just a port clash; the last error is the one returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started = StartOnce(script, extra);
    if (started.ok()) return started;
    last = started.error();
  }
  return last;
}

Result<std::unique_ptr<IRCTestbed>> IRCTestbed::StartOnce(const std::string& script,
                                                          const std::vector<std::string>& extra) {
  std::unique_ptr<IRCTestbed> bed(new IRCTestbed());
  bed->plain_port_ = UnusedPort();
  do {
    // The two ports are drawn independently and could be equal, so the second is redrawn until
    // they differ.
    bed->tls_port_ = UnusedPort();
  } while (bed->tls_port_ == bed->plain_port_);
  std::vector<std::string> argv = {
      IRCTestbedScripts() + "/" + script, bed->dir_.Path(), std::to_string(bed->plain_port_),
      std::to_string(bed->tls_port_),     "--no-install",   "--no-ipv6"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ProcessResult run = RunProcess(argv);
  // Read before the exit code is checked: when the script fails halfway, the PIDs it did record
  // are still stopped as bed is destroyed.
  bed->env_ = readEnvFile(bed->dir_.Join("testbed.env"));
  for (const char* key : {"IRC_INSPIRCD_PID", "IRC_ATHEME_PID", "IRC_NGIRCD_PID"}) {
    long long pid = 0;
    // A key the script didn't write gives an empty string and adds no PID, so one list serves both
    // kinds of server.
    if (ParseInt64(bed->Env(key), pid)) bed->pids_.push_back(static_cast<pid_t>(pid));
  }
  if (run.exit_code != 0) {
    return Errorf("irc testbed start failed ({}): {}{}", run.exit_code, run.out, run.err);
  }
  return bed;
}

Error IRCTestbed::StartBot(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {IRCTestbedScripts() + "/start-bot", dir_.Path(), "--no-install"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ProcessResult run = RunProcess(argv);
  long long pid = 0;
  if (ParseInt64(Trim(ReadFileOrEmpty(dir_.Join("iroffer.pid"))), pid)) {
    // Also recorded before the exit check, so a bot whose start script failed is still stopped.
    pids_.insert(pids_.begin(), static_cast<pid_t>(pid));  // the bot goes first
  }
  if (run.exit_code != 0) {
    return Errorf("irc testbed start-bot failed ({}): {}{}", run.exit_code, run.out, run.err);
  }
  // Bot values replace testbed values that have the same key.
  for (auto& [key, value] : readEnvFile(dir_.Join("bot.env"))) env_[key] = value;
  return {};
}

IRCTestbed::~IRCTestbed() {
  // Runs before the members are destroyed, so the work directory's path is still there for the
  // ownership check. Each process may take up to 10 s.
  for (pid_t pid : pids_) stopPid(pid, dir_.Path());
}

std::string IRCTestbed::Env(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? "" : it->second;
}

}  // namespace pellomira::testing
