// Moving a finished directory into place without ever replacing what is there.
#pragma once

#include <string>

#include "base/error.h"

namespace pellomira::archive {

// Renames `from` to `to` unless `to` exists. File systems that refuse RENAME_NOREPLACE
// (NFS, older ZFS) get a check followed by a plain rename. Errors: kErrDestinationExists when
// `to` exists; the platform error otherwise.
Error RenameNoReplace(const std::string& from, const std::string& to);

// The system call behind RenameNoReplace, with renameat2's arguments and errno convention.
using RenameAt2Func = int (*)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                              unsigned int flags);
// Replaces that call (tests play file systems without RENAME_NOREPLACE); null restores the
// system's. Returns the previous one. Not for use while extractions run.
RenameAt2Func SetRenameAt2ForTesting(RenameAt2Func call);

}  // namespace pellomira::archive
