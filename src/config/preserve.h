// Keeps a configuration file that the loader could not use from being overwritten.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::config {

// When `path` is a regular file that cannot be read or whose content `valid` rejects, renames
// it to "<path>.corrupt-<UTC time>" (never replacing an earlier copy) and logs the new name.
// A missing file or anything other than a regular file is left alone. Returns the rename error;
// the caller must then not write `path`, or the content would be lost.
Error PreserveUnreadable(const std::string& path,
                         const std::function<bool(std::string_view text)>& valid);

}  // namespace pellomira::config
