// Start-up clean-up of stale partial downloads below the download root.
#pragma once

#include <set>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::journal {

// Deletes, below `root` (walked in lexical order, symbolic links not followed, "*.extracted"
// archive results and ".pellomira-extract-*" staging directories not entered), partial files
// (name ending ".part" in any case) that have a side file and are older than `ttl` (<= 0 means
// 168 h) or whose side file is unusable, together with that side file; partial files without a
// side file only when `receipt_targets` names their target (the path without ".part"), since
// anything else may belong to another program; and side files whose partial file is gone. A
// blank or missing root does nothing. Problems with single entries are logged and skipped; the
// result is an error only when the root cannot be inspected. `now` is the reference for the age.
Error CleanupPartialsTTL(const std::string& root, Duration ttl,
                         const std::set<std::string>& receipt_targets);
Error CleanupPartialsTTL(const std::string& root, Duration ttl,
                         const std::set<std::string>& receipt_targets, SysTime now);

// The target paths named by the receipts in `journal_dir` (any client's); unreadable receipts
// and a missing directory contribute nothing.
std::set<std::string> ReceiptTargets(const std::string& journal_dir);

}  // namespace pellomira::journal
