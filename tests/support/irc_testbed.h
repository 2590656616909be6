// The IRC testbed of tests/testbeds/irc (InspIRCd + atheme, or ngIRCd, on loopback) for one test
// program: started on free ports, stopped by its PIDs.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace pellomira::testing {

class IRCTestbed {
 public:
  // Runs the testbed's `start` with --no-install (tests never call apt) and `extra_args`, in a
  // private directory. The packages come from scripts/install-deps.
  static Result<std::unique_ptr<IRCTestbed>> Start(const std::vector<std::string>& extra_args);
  // The same with `start-ngircd`: ngIRCd on plain and TLS ports, without services.
  static Result<std::unique_ptr<IRCTestbed>> StartNgIRCd(
      const std::vector<std::string>& extra_args);
  // Runs `start-bot` (iroffer, --no-install) with `extra_args`; the bot is stopped by its PID
  // with the testbed. Its bot.env values are then readable through Env().
  Error StartBot(const std::vector<std::string>& extra_args);
  // Stops the bot, inspircd and atheme by their PIDs (SIGTERM, then SIGKILL after 10 s).
  ~IRCTestbed();
  IRCTestbed(const IRCTestbed&) = delete;
  IRCTestbed& operator=(const IRCTestbed&) = delete;

  int PlainPort() const { return plain_port_; }
  int TLSPort() const { return tls_port_; }
  // A value of testbed.env (IRC_TLS_SPKI_SHA256_B64, IRC_OPER_NAME, IRC_CHAN_KEY, ...).
  std::string Env(const std::string& key) const;
  const std::string& WorkDir() const { return dir_.Path(); }
  std::string CertPath() const { return dir_.Join("tls/cert.pem"); }

 private:
  IRCTestbed() = default;
  static Result<std::unique_ptr<IRCTestbed>> StartWith(const std::string& script,
                                                       const std::vector<std::string>& extra_args);
  static Result<std::unique_ptr<IRCTestbed>> StartOnce(const std::string& script,
                                                       const std::vector<std::string>& extra_args);
  TempDir dir_;
  int plain_port_ = 0;
  int tls_port_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> pids_;
};

// The directory of the testbed scripts.
std::string IRCTestbedScripts();

}  // namespace pellomira::testing
