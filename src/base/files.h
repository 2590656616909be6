// File-system helpers with Go-style error texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira {

struct AtomicWriteOptions {
  mode_t mode = 0600;                 // exact mode of the new file, whatever the umask
  bool create_parents = false;        // create missing directories (0700) first
  bool no_follow = false;             // refuse a symbolic link in the temporary name's place
  bool sync_dir = false;              // fsync the directory after the rename
  bool sync_dir_best_effort = false;  // ignore that fsync's error: the rename is visible
  // Never replace: an existing target fails the write with EEXIST ("link P: file exists") and
  // stays untouched. The new file is linked into place, so it appears whole or not at all.
  bool no_replace = false;
  // Name of the temporary file before its random suffix; default "." + base name + ".tmp-".
  // When given, a failed rename's error names the temporary file too.
  std::string temp_prefix;
};

// Replaces `path` atomically: temporary file in the same directory with the exact mode, write,
// fsync, rename over the target (or link, with no_replace), optional directory fsync. On failure
// the target is untouched and the temporary file is removed; without secure randomness for the
// temporary name nothing is written and the error wraps kErrSecureRandom.
Error WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions opts = {});

// Writes all of `data` to `fd`, retrying short writes; "write P: ..." on failure.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Reads `fd` from its position until the end of the file or `limit` bytes (< 0: no limit),
// handing each piece to `fn`. Returns the bytes read; "read P: ..." on failure, or fn's error.
using ChunkFunc = std::function<Error(std::string_view chunk)>;
Result<int64_t> ReadChunks(int fd, int64_t limit, const ChunkFunc& fn, const std::string& path);

struct ReadOptions {
  // Refuse anything but a regular file, without blocking on a FIFO in the file's place:
  // "open P: not a regular file".
  bool regular_only = false;
  // Open without blocking, so a pipe in the file's place reads as empty.
  bool nonblocking = false;
  // More bytes than this sets `too_large` and gives an empty text; negative: no limit.
  int64_t max_size = -1;
  bool* too_large = nullptr;
};

// Reads a whole file. Errors: "open P: ..." (IsNotExist for a missing file), "read P: ...".
Result<std::string> ReadFile(const std::string& path, ReadOptions opts = {});

// Creates `dir` and its parents with `mode` (as MkdirAll); existing directories are fine.
Error MkdirAll(const std::string& dir, mode_t mode);
// fsyncs a directory so a rename inside it is durable.
Error SyncDir(const std::string& dir);
// Flushes the whole file system holding `path` (not a symbolic link), for trees written
// without flushes of their own.
Error SyncFileSystem(const std::string& path);

// Path helpers (Go's filepath on a slash-separated system).
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string CleanPath(std::string_view path);

}  // namespace pellomira
