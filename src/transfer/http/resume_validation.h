// The checks that decide whether a server's answer to a range request continues the same
// bytes the partial file holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/part_meta.h"
#include "net/http.h"

namespace pellomira::transfer {

inline const Error kErrInvalidContentRange = Error::Sentinel("http_invalid_content_range");

struct ContentRange {
  int64_t end = 0;
  int64_t total = 0;
};

// Checks a 206 answer's Content-Range: the trimmed header must read "bytes START-END/TOTAL"
// with 64-bit numbers, START == offset, END >= START and TOTAL > END. Returns END and TOTAL, or
// kErrInvalidContentRange.
pellomira::Result<ContentRange> ValidateContentRange(std::string_view header, int64_t offset);

// A 416 answer's Content-Range is acceptable when it is blank or reads "bytes */N" with
// N == offset.
bool ValidUnsatisfiedRange(std::string_view header, int64_t offset);

// A strong validator: a non-empty ETag that does not begin with "W/".
bool IsStrongETag(std::string_view etag);

// The response carries the validator the side file recorded: the same strong ETag when one was
// recorded, else the same Last-Modified (byte for byte); false when neither was recorded.
bool SameHTTPValidator(const PartMeta& meta, const net::Response& response);

// The response's Content-Length, or -1 when unknown (absent, malformed or chunked).
int64_t ContentLength(const net::Response& response);

}  // namespace pellomira::transfer
