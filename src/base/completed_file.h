// Hand-over of a finished file: a plain regular file, readable by all, renamed in one step.
#pragma once

#include <string>

#include "base/error.h"

namespace pellomira {

// Makes the regular file at `path` mode 0644. The path is inspected without following a
// symbolic link: anything but a regular file fails with "completed_file_not_regular: <path>".
// Inspection ("lstat P: ...") and permission errors are returned unchanged.
Error PrepareCompletedFile(const std::string& path);

// PrepareCompletedFile(source), then renames source onto target (an existing target is
// replaced). On failure the source stays where it was; errors are returned unchanged.
Error PublishCompletedFile(const std::string& source, const std::string& target);

}  // namespace pellomira
