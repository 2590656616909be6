// Serves the files of one directory over HTTP for demos and tests: GET and HEAD with a single
// Range, If-Range, a strong ETag and Last-Modified, streamed from disk.
#pragma once

#include <httplib.h>

#include <string>

#include "base/error.h"

namespace pellomira::jobserver {

// Serves the regular files below `dir` at `prefix` (for example "/files/") + their relative
// path. Answers: 200 or 206 (Content-Range), 416 with "Content-Range: bytes */SIZE", 404 for
// what is missing or not a regular file, 403 for a ".." segment or a path that resolves (through
// symbolic links) outside `dir`. Files are read while they are sent, never held in memory.
// Errors: `dir` cannot be resolved or is not a directory.
Error RegisterFileServer(httplib::Server& http, const std::string& prefix, const std::string& dir);

}  // namespace pellomira::jobserver
