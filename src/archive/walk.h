// Directory listings and tree walks in lexical order, never following symbolic links.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellomira::archive {

// The entry names of `dir` ("." and ".." left out), sorted by byte order.
// Errors: "open DIR: ..." as the platform reports it.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Visits `root` and everything below it, parents before children and names in byte order.
// `rel` is the path relative to root ("." for root itself); `st` is from lstat, so links are
// reported as links and never followed. An error from `visit` ends the walk and is returned;
// so are lstat and listing errors.
using WalkFunc =
    std::function<Error(const std::string& path, const std::string& rel, const struct stat& st)>;
Error WalkTree(const std::string& root, const WalkFunc& visit);

}  // namespace pellomira::archive
