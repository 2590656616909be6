// What the web interface needs from the service controller. The optional capabilities are
// separate interfaces, looked up at request time; an endpoint whose capability is missing
// answers 501.
#pragma once

#include <string>
#include <vector>

#include "archive/queue.h"
#include "base/context.h"
#include "base/error.h"
#include "config/irc_config.h"
#include "journal/finished_record.h"
#include "journal/history.h"
#include "update/checker.h"

namespace pellomira::webui {

// The capability interfaces below do not derive from this class. The handlers find them with a
// dynamic_cast from a Service, so an implementation offers one by inheriting it next to Service in
// the same object; a separate helper object would not be found.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string DownloadDir() = 0;
  virtual config::IRCConfig IRCConfig() = 0;
  virtual Error Start() = 0;
  virtual Error StartRePair() = 0;
  virtual Error Stop() = 0;
  virtual Error TestConnection(const Context& ctx) = 0;
  // Takes the full IRC settings along with the directory. The settings page edits just the
  // directory and passes the current IRC values back in, so that saving does not reset them.
  virtual Error UpdateLocalSettings(std::string dir, config::IRCConfig irc, bool auto_register,
                                    std::string email) = 0;
};

class UpdateStatusProvider {
 public:
  virtual ~UpdateStatusProvider() = default;
  virtual update::Status UpdateStatus() = 0;
};

class DownloadHistoryProvider {
 public:
  virtual ~DownloadHistoryProvider() = default;
  virtual Result<std::vector<journal::DownloadHistoryItem>> DownloadHistory(const Context& ctx,
                                                                            int limit) = 0;
  virtual Error HideDownloadHistory(const Context& ctx, const std::string& job_id, bool all) = 0;
};

// The record of finished downloads, newest first.
class FinishedDownloadsProvider {
 public:
  virtual ~FinishedDownloadsProvider() = default;
  virtual journal::FinishedPage FinishedDownloads(size_t offset, size_t limit) = 0;
};

class ArchiveHistoryProvider {
 public:
  virtual ~ArchiveHistoryProvider() = default;
  virtual Result<std::vector<archive::Item>> ArchiveHistory(const Context& ctx, int limit) = 0;
  virtual Error RetryArchive(const Context& ctx, const std::string& job_id) = 0;
};

// Set is called while no password is configured, Change once there is one. The handlers hold the
// password mutex exclusively during both calls, so an implementation must not lock it again. They
// update the password in memory themselves, after a call without error.
class PasswordSetter {
 public:
  virtual ~PasswordSetter() = default;
  virtual Error SetWebUIPassword(const std::string& password) = 0;
  virtual Error ChangeWebUIPassword(const std::string& password) = 0;
};

}  // namespace pellomira::webui
