// Multi-volume archive sets: finding the volumes of a RAR or split 7z set beside its first
// volume, checking the set is complete, and a signature over all volumes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

// True when the base name of `path` is the first part of a set: name.part1.rar (any number of
// leading zeros) or name.7z.001.
bool VolumeLeader(std::string_view path);

// True when the base name is any part of a new-style RAR set or any volume of a split 7z
// archive (leaders included).
bool LaterVolume(std::string_view path);

// The stem of a leader's base name: "show" for show.part01.rar, "movie" for movie.7z.001;
// false when the name is no leader.
bool LeaderStem(std::string_view base, std::string& stem);

// The volumes of the archive at `path`, the leader first; a plain archive is a set of one.
// Errors: the directory listing error, kErrVolumeNamingConflict, kErrVolumeCountLimit,
// kErrVolumeDuplicate, kErrVolumeSetInvalid, kErrVolumeMissing, kErrVolumeInvalid.
Result<std::vector<std::string>> CollectVolumes(const std::string& path);

// The old-style RAR set of a ".rar" archive: the archive followed by .r00, .r01, ... .s00, ...
// Same errors as CollectVolumes.
Result<std::vector<std::string>> CollectClassicRARVolumes(const std::string& path);

// "" for a set of one; otherwise the lower-case hex SHA-256 over, per volume i, the text
// "volume:<i>:size:<size>\0" and the volume's content. Errors: kErrVolumeInvalid for a missing
// or non-regular volume, read errors, ctx.Err() when cancelled (checked before every read).
Result<std::string> VolumeSignature(const Context& ctx, const std::vector<std::string>& volumes);

}  // namespace pellomira::archive
