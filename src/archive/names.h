// Names: which files are archives, which entry names are safe to create, and the reserved
// names of the engine's own marker files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::archive {

inline constexpr std::string_view kMarkerName = ".pellomira-extraction-state.json";
inline constexpr std::string_view kIntentName = ".pellomira-publish-intent.json";
inline constexpr std::string_view kPublishingName = ".pellomira-publishing.json";

// True when the file name (not the content) is an archive the engine takes: a volume-set
// leader, or a name ending in .zip, .tar, .tar.gz, .tgz, .rar or .7z (any letter case) that is
// not a later part of a volume set.
bool Supported(std::string_view path);

// Checks one entry name of any archive format. Returns the name without leading "./" and one
// trailing "/" ("" for the top directory itself), or kErrUnsafePath for empty names, absolute
// names, backslashes, zero bytes, "." or ".." components, components ending in "." or " " or
// holding ":", over-long names, Windows device names and names not in clean form.
Result<std::string> ValidName(std::string_view name);

// The key under which two names count as the same path on a case-insensitive file system:
// the name with every letter lower-cased (Unicode-aware for UTF-8; other bytes kept).
std::string FoldKey(std::string_view name);

}  // namespace pellomira::archive
