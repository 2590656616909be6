// Shared helpers of the configuration tests: a private configuration home and a fake
// environment.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pellomira::config {

// A fake environment: every variable not in the map is unset.
inline Environment FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A temporary XDG_CONFIG_HOME, so the default configuration path is private to the test.
class ConfigHome {
 public:
  ConfigHome() : xdg_(dir_.Join("xdg")) {}
  const std::string& xdg() const { return xdg_; }
  std::string DefaultPath() const { return xdg_ + "/pellomira/client.json"; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // Writes `data` at `rel` below the temporary directory.
  void Write(const std::string& rel, const std::string& data) const { dir_.WriteFile(rel, data); }
  void WriteDefault(const std::string& data) const { Write("xdg/pellomira/client.json", data); }
  // The environment with XDG_CONFIG_HOME pointing here, plus `vars`.
  Environment Env(std::map<std::string, std::string> vars = {}) const {
    vars.emplace("XDG_CONFIG_HOME", xdg_);
    return FakeEnv(std::move(vars));
  }

 private:
  testing::TempDir dir_;
  std::string xdg_;
};

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using pellomira::testing::LogCapture;

}  // namespace pellomira::config
