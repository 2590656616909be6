// The side file of an HTTP partial download: which URL and size the partial file belongs to and
// the validators that let a later attempt prove the resource unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira::transfer {

// Partial file and side file beside a destination D: D + ".part", D + ".part.meta.json".
std::string partPath(const std::string& dest);
std::string partMetaPath(const std::string& dest);

struct partMeta {
  std::string url;
  int64_t expected_size = 0;  // omitted from the file when 0
  std::string etag;           // omitted when empty
  std::string last_modified;  // omitted when empty
  std::string created_at;     // RFC 3339 UTC, whole seconds; kept across resumes

  // Compact JSON, keys in the order above.
  std::string Encode() const;
  // Decodes a side file. A top-level value other than an object (or null), or a field of the
  // wrong type, is an error; unknown keys are ignored, missing ones read as empty or zero.
  static pellomira::Result<partMeta> Decode(std::string_view text);
};

// A strong validator: a non-empty ETag that does not begin with "W/".
bool isStrongETag(std::string_view etag);

// Writes the side file with mode 0600, replacing it atomically. Errors are ignored: a missing
// side file only costs a later resume.
void writePartMeta(const std::string& path, const partMeta& meta);

}  // namespace pellomira::transfer
