// Resumable download of one URL into one file over HTTP(S).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/disk_space.h"
#include "base/error.h"
#include "base/part_meta.h"
#include "base/timefmt.h"
#include "transfer/http/progress.h"
#include "transfer/http/resume_validation.h"

namespace pellomira::transfer {

inline const Error kErrEmptyURL = Error::Sentinel("empty_url");
inline const Error kErrEmptyDestPath = Error::Sentinel("empty_dest_path");
inline const Error kErrHTTP404 = Error::Sentinel("http_404");
inline const Error kErrHTTP416UnverifiedPartial = Error::Sentinel("http_416_unverified_partial");
inline const Error kErrHTTP416PartialChanged = Error::Sentinel("http_416_partial_changed");
inline const Error kErrUnexpectedPartialResponse =
    Error::Sentinel("http_unexpected_partial_response");
inline const Error kErrResumeValidatorChanged = Error::Sentinel("http_resume_validator_changed");
inline const Error kErrZeroLengthResponse = Error::Sentinel("http_zero_length_response");
inline const Error kErrIncompletePartialResponse =
    Error::Sentinel("http_incomplete_partial_response");
// Wrapped as "http_size_mismatch: received=N expected=M".
inline const Error kErrSizeMismatch = Error::Sentinel("http_size_mismatch");
// kErrInvalidContentRange ("http_invalid_content_range") lives in resume_validation.h.

// The HTTP client settings a download uses.
struct HTTPClient {
  Duration timeout{0};  // limit for each whole request, body included; 0 = none
};

// What DownloadToFile hands back. `progress` is the caller's record, or the one created for this
// call once the response was accepted; it comes back on failures too, so the caller can report
// the bytes reached.
struct [[nodiscard]] DownloadOutcome {
  std::optional<DownloadResult> result;
  std::shared_ptr<Progress> progress;
  Error err;
};

// Downloads `url` to `dest` through dest + ".part" and its side file dest + ".part.meta.json".
// A partial file left by an earlier attempt for the same URL and expected size is continued
// with a range request only when the server proves the resource unchanged (strong ETag, else
// Last-Modified, in If-Range); otherwise it is discarded or truncated. The finished partial file
// is flushed to stable storage and published onto `dest` (mode 0644, one rename); before that
// `dest` is never touched. The side file is written once an answer is accepted, so an attempt
// refused at its headers leaves none without a partial file; validators longer than 4 KiB are
// not kept. The result carries the SHA-256 of the bytes written (kept bytes of a resume
// included) and the file's stamp at publication.
//
// client: null means no time limit. bytes_per_sec <= 0: unlimited. expected_size <= 0: unknown.
// progress: may be null; its `Downloaded` grows atomically while bytes arrive.
//
// Errors: kErrEmptyURL, kErrEmptyDestPath, kErrHTTP404, kErrHTTP416UnverifiedPartial,
// kErrHTTP416PartialChanged, "http_<status>" for other statuses outside 200-299,
// kErrUnexpectedPartialResponse, kErrInvalidContentRange, kErrResumeValidatorChanged,
// kErrZeroLengthResponse, kErrIncompletePartialResponse, kErrSizeMismatch; directory, transport,
// file, flush, close and publish errors unchanged. When `ctx` ends the transfer stops within
// milliseconds with ctx.Err() (wrapped as `Get "URL": context canceled` before the body began).
// On every failure the partial and side files stay for a later resume.
//
// The body is written by the receiving thread only; the SHA-256 is computed on a thread of its
// own and the written bytes are pushed to the disk continuously by another (ReceivePipeline), so
// the final flush before publishing finds little to do. Disk space: once the response announces
// its size, `budget` must fit the rest of the file (else InsufficientDiskSpaceError, before a
// byte is written); a full disk during the transfer (ENOSPC, EDQUOT) ends it with the same error,
// keeping the partial file (cut to its flushed bytes when a flush failed) and the side file.
DownloadOutcome DownloadToFile(const Context& ctx, const HTTPClient* client, std::string url,
                               std::string dest, int64_t expected_size, int64_t bytes_per_sec,
                               std::shared_ptr<Progress> progress, const DiskBudget& budget = {});

// Whether the server proves that the resource has exactly `offset` bytes and the validator
// recorded in `meta`: a HEAD answered 200 with that length, or else a "bytes=0-0" probe answered
// 206 with total `offset`, each with the same validator. Transport errors read as false.
bool RemotePartComplete(const Context& ctx, const HTTPClient* client, const std::string& url,
                        const PartMeta& meta, int64_t offset);

}  // namespace pellomira::transfer
