// Output paths of downloads: inside the download root, never through a symbolic link, never
// onto an existing file or another download's partial files.
#pragma once

#include <string>

#include "base/error.h"

namespace pellomira::journal {

inline const Error kErrDownloadRootMissing = Error::Sentinel("download_root_missing");
inline const Error kErrInvalidDownloadFilename = Error::Sentinel("invalid_download_filename");
inline const Error kErrInvalidDownloadDirectory = Error::Sentinel("invalid_download_directory");
inline const Error kErrDownloadPathOutsideRoot = Error::Sentinel("download_path_outside_root");
inline const Error kErrDownloadPathSymlink = Error::Sentinel("download_path_symlink");
inline const Error kErrDownloadJobIDMissing = Error::Sentinel("download_job_id_missing");
inline const Error kErrDownloadJobIDInvalid = Error::Sentinel("download_job_id_invalid");
inline const Error kErrDownloadFilenameCollision = Error::Sentinel("download_filename_collision");

// The absolute, cleaned path root/dir/name. Refuses: an empty (blank) root
// (kErrDownloadRootMissing); a name that is empty, ".", "..", absolute, contains "/", "\",
// NUL, CR or LF, ends in ".part" or ".part.meta.json" in any letter case, since those are the
// names of partial files, or fails PartialNameFits (kErrInvalidDownloadFilename); a directory that
// is absolute, contains
// "\", NUL, CR or LF, or has a ".." element (kErrInvalidDownloadDirectory); a result outside the
// root (kErrDownloadPathOutsideRoot); a symbolic link at any existing step below the root,
// including the file's own place (kErrDownloadPathSymlink). Other inspection errors and errors
// making the root absolute are returned unchanged. Reads the file system; thread-safe.
Result<std::string> SafeDownloadPath(const std::string& root, const std::string& dir,
                                     const std::string& name);

// `path` when its slot is free, else the first free one of path with the job tag (job id without
// "-", first 12 bytes) inserted before the extension (compound ones such as ".tar.gz" kept
// whole): base.TAG.ext, then base.TAG.1.ext ... base.TAG.99.ext; names that would read as
// partial files are skipped. Errors: kErrDownloadJobIDMissing for an empty tag,
// kErrDownloadJobIDInvalid for a tag with "/", "\", a control character or broken UTF-8 (the
// cut may split a character), kErrDownloadFilenameCollision when all 100 names are taken.
Result<std::string> ChooseNewJobOutput(const std::string& path, const std::string& job_id);

// True only when none of path, path.part and path.part.meta.json exists (inspected without
// following links); an inspection error other than "not found" counts as occupied.
bool AvailableOutputSlot(const std::string& path);

// Refuses a download whose partial file, the name plus ".part", would be longer than the file
// system holding it allows (asked of the nearest existing directory; 255 bytes when it cannot be
// asked): such a transfer could never start. Error: kErrInvalidDownloadFilename. Thread-safe.
Error PartialNameFits(const std::string& path);

}  // namespace pellomira::journal
