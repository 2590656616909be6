// Size and SHA-256 of a finished local file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::journal {

inline const Error kErrTargetNotRegularFile = Error::Sentinel("download_target_not_regular_file");
inline const Error kErrFileModifiedDuringVerification =
    Error::Sentinel("download_file_modified_during_verification");

struct LocalFileHash {
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
};

// Called after each block with the bytes read so far (lets tests change the file mid-hash).
using HashBlockHook = std::function<void(int64_t bytes_so_far)>;

// Hashes `path` in 1 MiB blocks. The path is inspected without following a final symbolic link:
// anything but a regular file gives kErrTargetNotRegularFile; inspection and read errors are
// returned unchanged ("lstat P: ...", "open P: ..."). The context is checked before every read
// and its error returned once it has ended. A file whose size or modification time at the end
// differs from the start, or whose byte count differs from its starting size, gives
// kErrFileModifiedDuringVerification. Thread-safe.
Result<LocalFileHash> HashLocalFile(const Context& ctx, const std::string& path,
                                    const HashBlockHook& after_block = {});

}  // namespace pellomira::journal
