// The per-client file that hides rows of the download history without deleting receipts.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "journal/receipt.h"

namespace pellomira::journal {

inline const Error kErrHistoryVisibilityMissingIdentity =
    Error::Sentinel("history_visibility_missing_identity");
inline const Error kErrHistoryVisibilityInvalid = Error::Sentinel("history_visibility_invalid");

inline constexpr int64_t kMaxVisibilityFileSize = 2 << 20;

struct HistoryVisibility {
  int64_t Version = 1;
  SysTime ClearedBefore = kZeroTime;      // kZeroTime: never cleared
  std::map<std::string, SysTime> Hidden;  // job id -> hidden while updated at or before

  // False when the list was cleared at or after the receipt's last update, or its row was
  // hidden at or after it.
  bool Shows(const DownloadReceipt& r) const;

  Json ToJSON() const;
};

// The visibility file's path: `dir`/.history-view-<hex SHA-256 of client id>.json.
// kErrHistoryVisibilityMissingIdentity for an empty directory or client id.
Result<std::string> HistoryVisibilityPath(const std::string& dir, const std::string& client_id);

// Reads the client's visibility file; a missing file gives the defaults. A file over 2 MiB, one
// that does not decode or of another version gives kErrHistoryVisibilityInvalid; other read
// errors are returned unchanged.
Result<HistoryVisibility> ReadHistoryVisibility(const std::string& dir,
                                                const std::string& client_id);

// Replaces the client's visibility file like a receipt (0600, atomic). Caller holds the lock.
Error WriteHistoryVisibility(const std::string& dir, const std::string& client_id,
                             const HistoryVisibility& v);

}  // namespace pellomira::journal
