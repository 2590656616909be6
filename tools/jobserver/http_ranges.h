// The rules of range requests for one file: the Range header (a single byte range), If-Range
// validators and HTTP dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace pellomira::jobserver {

enum class RangeOutcome { kWhole, kPartial, kUnsatisfiable };

struct RangeDecision {
  RangeOutcome outcome = RangeOutcome::kWhole;
  uint64_t first = 0;   // for kPartial
  uint64_t length = 0;  // for kPartial
};

// Evaluates a Range header value for a file of `size` bytes. "bytes=F-L", "bytes=F-" and
// "bytes=-N" give kPartial (L is capped at the last byte); a range starting at or past the end,
// or a suffix of zero bytes, is kUnsatisfiable. A malformed value or several ranges give kWhole:
// the header is ignored and the whole file sent.
RangeDecision EvaluateRange(std::string_view header, uint64_t size);

// The If-Range test: true when `validator` is a strong entity tag equal to `etag`, or an HTTP
// date equal to `last_modified` (whole seconds) that is strong, i.e. the file was last modified
// at least one second before `now`. Weak tags and anything unreadable never match.
bool IfRangeMatches(std::string_view validator, std::string_view etag, SysTime last_modified,
                    SysTime now);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(SysTime t);
// Reads an IMF-fixdate; nullopt for anything else.
std::optional<SysTime> ParseHttpDate(std::string_view text);

}  // namespace pellomira::jobserver
