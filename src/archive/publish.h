// The "same" layout: the payload of a finished extraction directory is published beside the
// archive as hard links (no data is copied), in steps that a crash can interrupt and a later
// run resumes: intent written, target created with a publishing marker, links made, verified,
// marker removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pellomira::archive {

struct PublishPlan {
  int version = 2;
  std::string kind;    // "file" or "directory"
  std::string target;  // one path component in the archive's directory
  std::string root;    // payload path relative to the extraction directory; "." for all of it

  bool operator==(const PublishPlan&) const = default;
};

// The archive's name without its archive suffix: "show" for show.part1.rar, "movie" for
// movie.7z.001, "album" for album.tar.gz; the name itself when no suffix applies.
std::string ArchiveBaseName(const std::string& archive);

// Flushes a directory to stable storage; only the open error is reported (some file systems
// cannot flush directories).
Error SyncDirectory(const std::string& dir);

// The plan for an extraction directory: one file is published as that file, one top-level
// directory as that directory, anything else inside a directory named after the archive.
// Errors: kErrSpecialEntry, kErrReservedPath, kErrNoPayloadFiles, kErrInvalidDestination,
// kErrUnsafePath, walk errors.
Result<PublishPlan> DeterminePublishPlan(const std::string& archive, const std::string& extraction);

// Publishes the extraction directory of `archive` into the archive's directory and returns the
// published path. Resumes an interrupted publication; never replaces anything it did not
// create. Errors: kErrStagingInvalid, kErrPublishIntentInvalid, kErrDestinationExists (also
// as "archive_destination_exists: <cause>"), kErrSpecialEntry, kErrPublishedFileMissing,
// kErrPublishedFileChanged, kErrPublishedDirectoryChanged, plan and file-system errors,
// ctx.Err().
Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& archive,
                                         const std::string& extraction);

// Checks that the publication of the extraction directory is still intact: every payload file
// published is the same file on disk. Errors as PublishSameDirectory.
Error VerifyPublishedSameDirectory(const Context& ctx, const std::string& archive,
                                   const std::string& extraction);

// Called after each durable step of a publication ("intent", "target", "marker", "link",
// "verified", "permissions", "unmarked"); an error stops the publication there, as a crash
// would. For crash tests.
using PublishStepHook = std::function<Error(std::string_view step)>;
Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& archive,
                                         const std::string& extraction,
                                         const PublishStepHook& hook);

}  // namespace pellomira::archive
