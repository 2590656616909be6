/*
 * Judges response headers against the offset already held and the validator kept in PartMeta.
 * Numbers must match as plain digits before they are parsed into 64 bits, so a sign or a failed
 * parse rejects the value. The patterns are compiled once, on first use.
 */
#include "transfer/http/resume_validation.h"

#include <re2/re2.h>

#include <string>

#include "base/strings.h"

namespace pellomira::transfer {
namespace {

bool parseInt64(const std::string& s, int64_t& out) {
  long long v = 0;
  if (!ParseInt64(s, v)) return false;
  out = v;
  return true;
}

}  // namespace

pellomira::Result<ContentRange> ValidateContentRange(std::string_view header, int64_t offset) {
  static const RE2 kPattern("^bytes ([0-9]+)-([0-9]+)/([0-9]+)$");
  std::string start_text, end_text, total_text;
  if (!RE2::FullMatch(TrimView(header), kPattern, &start_text, &end_text, &total_text)) {
    return kErrInvalidContentRange;
  }
  int64_t start = 0;
  ContentRange r;
  if (!parseInt64(start_text, start) || !parseInt64(end_text, r.end) ||
      !parseInt64(total_text, r.total)) {
    return kErrInvalidContentRange;
  }
  // END is inclusive: at offset 100, "bytes 100-199/200" passes, while a total of 199 fails.
  if (start != offset || r.end < start || r.total <= r.end) return kErrInvalidContentRange;
  return r;
}

bool ValidUnsatisfiedRange(std::string_view header, int64_t offset) {
  static const RE2 kPattern(R"(^bytes \*/([0-9]+)$)");
  std::string_view trimmed = TrimView(header);
  if (trimmed.empty()) return true;
  std::string total_text;
  int64_t total = 0;
  return RE2::FullMatch(trimmed, kPattern, &total_text) && parseInt64(total_text, total) &&
         total == offset;
}

bool IsStrongETag(std::string_view etag) { return !etag.empty() && !StartsWith(etag, "W/"); }

bool SameHTTPValidator(const PartMeta& meta, const net::Response& response) {
  // A recorded strong ETag decides alone; Last-Modified is not consulted when it differs.
  if (IsStrongETag(meta.etag)) return response.Header("ETag") == meta.etag;
  if (!meta.last_modified.empty()) return response.Header("Last-Modified") == meta.last_modified;
  return false;
}

int64_t ContentLength(const net::Response& response) {
  // In HTTP a Transfer-Encoding overrides Content-Length, so the latter is ignored even when
  // present.
  if (!TrimView(response.Header("Transfer-Encoding")).empty()) return -1;
  std::string text = Trim(response.Header("Content-Length"));
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int64_t n = -1;
  return parseInt64(text, n) ? n : -1;
}

}  // namespace pellomira::transfer
