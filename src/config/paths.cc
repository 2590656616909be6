/*
 * Resolves configuration file paths through the environment lookup it is given, trying the XDG
 * directory, then the home directory, then the working directory; nothing is cached, so variables
 * are looked up anew on each call.
 */
#include "config/paths.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace pellomira::config {
namespace {

std::string InConfigDir(const Environment& env, const char* name) {
  std::string dir = UserConfigDir(env);
  if (dir.empty()) return std::string("./") + name;
  return JoinPath(JoinPath(dir, "pellomira"), name);
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Building a string from getenv's null is undefined behaviour, hence the test; unset and empty
    // variables look alike to callers.
    return v ? std::string(v) : std::string();
  };
}

std::string UserConfigDir(const Environment& env) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string xdg = env("XDG_CONFIG_HOME");
  if (StartsWith(xdg, "/")) return xdg;
  std::string home = env("HOME");
  if (home.empty()) return {};
  return JoinPath(home, ".config");
}

std::string DefaultConfigPath(const Environment& env) { return InConfigDir(env, "client.json"); }

std::string ClientsConfigPath(const Environment& env) { return InConfigDir(env, "clients.json"); }

}  // namespace pellomira::config
