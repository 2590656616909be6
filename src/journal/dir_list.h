// Directory listing in name order, as the journal and the clean-up walk need it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pellomira::journal {

enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string Name;
  EntryType Type = EntryType::kOther;
};

// The entries of `dir` except "." and "..", sorted by name (byte order). The type is the entry's
// own (a symbolic link is kSymlink). Errors: "open DIR: ..." (IsNotExist for a missing one).
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

}  // namespace pellomira::journal
