// A service with only the operations every service has: no password, history or NickServ
// capability, and every action succeeds without doing anything.
#pragma once

#include "webui/service.h"

namespace pellomira::webui {

class MinimalService : public Service {
 public:
  std::string DownloadDir() override { return ""; }
  config::IRCConfig IRCConfig() override { return {}; }
  Error Start() override { return {}; }
  Error StartRePair() override { return {}; }
  Error Stop() override { return {}; }
  Error TestConnection(const Context&) override { return {}; }
  Error UpdateLocalSettings(std::string, config::IRCConfig, bool, std::string) override {
    return {};
  }
};

}  // namespace pellomira::webui
