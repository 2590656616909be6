// Creating a small file that must not exist yet.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::archive {

// Creates `path` exclusively with `mode`, writes `data`, flushes it to stable storage when
// `sync`, and closes it. Errors: the platform error (IsExist when the path exists); a file that
// failed after creation is removed again.
Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode, bool sync);

}  // namespace pellomira::archive
