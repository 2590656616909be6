/*
 * Finds the legacy IRC nick, letting each later source override the earlier: empty text, then
 * clients.json, then the IRC_NICK environment variable.
 */
#include "config/clients.h"

#include "base/files.h"
#include "config/json_decode.h"

namespace pellomira::config {

std::string LoadClientsConfig(const Environment& env) {
  std::string nick;
  if (auto text = ReadFile(ClientsConfigPath(env), {.regular_only = true}); text.ok()) {
    if (auto parsed = ParseConfigJSON(*text); parsed.ok()) {
      JsonFields d(*parsed, "clients.json", kConfigJson);
      d.String("irc_nick", nick);
      // A decoding error counts as no file at all.
      if (d.err()) nick.clear();
    }
  }
  if (std::string env_nick = env("IRC_NICK"); !env_nick.empty()) nick = env_nick;
  return nick;
}

}  // namespace pellomira::config
