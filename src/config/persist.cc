/*
 * Saves a configuration as a secrets part and a public part; clearing credentials edits the
 * caller's object and then runs the same save, so a write error leaves the object already cleared.
 */
#include "config/persist.h"

#include "base/files.h"
#include "config/config_file.h"
#include "config/irc_secrets.h"
#include "config/preserve.h"

namespace pellomira::config {

Error Persist(const Config& cfg) {
  if (cfg.ConfigPath.empty()) return Error::New("config path missing");
  if (Error err = MkdirAll(DirName(cfg.ConfigPath), 0755)) return err;
  auto [pub, secrets] = SplitIRCSecrets(cfg.IRC);
  if (Error err = PersistIRCSecrets(cfg.ConfigPath, secrets)) return err;
  Config out = cfg;
  out.IRC = std::move(pub);
  // Decoding the old file is the test for keeping it aside; an error here stops the save after the
  // secrets were written.
  if (Error err = PreserveUnreadable(
          cfg.ConfigPath, [](std::string_view text) { return DecodeConfigFile(text).ok(); })) {
    return err;
  }
  return WriteFileAtomic(cfg.ConfigPath, EncodeConfigFile(out), {.mode = 0600, .sync_dir = true});
}

Error ClearCredentials(Config* cfg) {
  if (!cfg) return Error::New("client configuration missing");
  cfg->ClientID.clear();
  cfg->ClientToken.clear();
  cfg->PairedAt.reset();
  cfg->RevokedAt.reset();
  cfg->AuthPausedAt.reset();
  if (cfg->ConfigPath.empty()) return {};
  return Persist(*cfg);
}

}  // namespace pellomira::config
