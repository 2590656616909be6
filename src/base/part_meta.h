// The side file of a partial download (target + ".part.meta.json"): what the partial file
// (target + ".part") belongs to, so that a later attempt resumes only proven bytes. One record
// for both formats: the HTTP transfer's ("url" and validators) and the DCC receiver's ("kind"
// "dcc_resume" with a checkpoint); the partial-file clean-up reads either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellomira {

// Partial file and side file beside a destination D: D + ".part", D + ".part.meta.json".
std::string PartPath(const std::string& dest);
std::string PartMetaPath(const std::string& dest);

inline constexpr std::string_view kDCCResumeKind = "dcc_resume";

struct PartMeta {
  // HTTP form.
  std::string url;
  int64_t expected_size = 0;  // omitted from the file when 0
  std::string etag;           // omitted when empty
  std::string last_modified;  // omitted when empty
  std::string created_at;     // RFC 3339 UTC, whole seconds; kept across resumes
  // DCC form.
  std::string kind;  // kDCCResumeKind
  int64_t version = 0;
  std::string source_sha256;
  int64_t expected_bytes = 0;
  int64_t checkpoint_bytes = 0;
  std::string checkpoint_sha256;  // omitted when empty

  // Compact JSON: the DCC form (kind, version, source_sha256, expected_bytes, checkpoint_bytes,
  // checkpoint_sha256) when `kind` is kDCCResumeKind, else the HTTP form (url, expected_size,
  // etag, last_modified, created_at), keys in that order.
  std::string ToJSON() const;
  // Decodes either form. Anything but an object, or a field of the wrong type, is an error;
  // unknown keys are ignored, missing ones read as empty or zero.
  static Result<PartMeta> FromJSON(std::string_view text);

  // Whether a transfer could resume from it: a non-blank URL, or a consistent DCC checkpoint
  // (version 1, 64-character source fingerprint, positive expected size, checkpoint within it
  // and, when not 0, a 64-character checkpoint hash).
  bool Usable() const;
};

// Reads and decodes a side file of at most 1 MiB. Open, read and decode errors are returned; a
// larger file is an error too.
Result<PartMeta> ReadPartMeta(const std::string& path);

// Replaces the side file atomically with mode 0600.
Error WritePartMeta(const std::string& path, const PartMeta& meta);

}  // namespace pellomira
