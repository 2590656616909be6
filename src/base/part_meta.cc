/*
 * Turns the side-file record of a partial download into JSON and back. WritePartMeta serialises
 * through ToJSON and replaces the file; ReadPartMeta bounds the size, then FromJSON parses the
 * text and checks the field types. Decoding doesn't judge the content, so a caller that wants to
 * resume must ask Usable as well.
 */
#include "base/part_meta.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/state_file.h"
#include "base/strings.h"

namespace pellomira {
namespace {

// Side files are a few hundred bytes; anything far larger is not one of ours.
constexpr int64_t kMaxSideFileSize = 1 << 20;

}  // namespace

std::string PartPath(const std::string& dest) { return dest + ".part"; }
std::string PartMetaPath(const std::string& dest) { return dest + ".part.meta.json"; }

std::string PartMeta::ToJSON() const {
  Json j = Json::object();
  // `kind` alone selects the form. The HTTP form doesn't write `kind` or the other DCC fields, so
  // values set there are lost on a round trip.
  if (kind == kDCCResumeKind) {
    j["kind"] = kind;
    j["version"] = version;
    j["source_sha256"] = source_sha256;
    j["expected_bytes"] = expected_bytes;
    j["checkpoint_bytes"] = checkpoint_bytes;
    if (!checkpoint_sha256.empty()) j["checkpoint_sha256"] = checkpoint_sha256;
    return WriteJson(j);
  }
  j["url"] = url;
  if (expected_size != 0) j["expected_size"] = expected_size;
  if (!etag.empty()) j["etag"] = etag;
  if (!last_modified.empty()) j["last_modified"] = last_modified;
  j["created_at"] = created_at;
  return WriteJson(j);
}

Result<PartMeta> PartMeta::FromJSON(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (Error err = RequireObject(*parsed, "PartMeta")) return err;
  PartMeta m;
  JsonFields f(*parsed, "PartMeta");
  f.String("url", m.url);
  f.Int("expected_size", m.expected_size);
  f.String("etag", m.etag);
  f.String("last_modified", m.last_modified);
  f.String("created_at", m.created_at);
  f.String("kind", m.kind);
  f.Int("version", m.version);
  f.String("source_sha256", m.source_sha256);
  f.Int("expected_bytes", m.expected_bytes);
  f.Int("checkpoint_bytes", m.checkpoint_bytes);
  f.String("checkpoint_sha256", m.checkpoint_sha256);
  // JsonFields keeps its first error and ignores later reads, so one check covers all the fields
  // above.
  if (f.err()) return f.err();
  return m;
}

bool PartMeta::Usable() const {
  if (!TrimView(url).empty()) return true;
  // With expected_bytes 1000, a checkpoint of 0 needs no hash, 400 needs a 64-character one and
  // 1001 is refused. The hashes are checked for length only.
  return kind == kDCCResumeKind && version == 1 && source_sha256.size() == 64 &&
         expected_bytes > 0 && checkpoint_bytes >= 0 && checkpoint_bytes <= expected_bytes &&
         (checkpoint_bytes == 0 || checkpoint_sha256.size() == 64);
}

Result<PartMeta> ReadPartMeta(const std::string& path) {
  bool too_large = false;
  Result<std::string> text = ReadBoundedFile(path, kMaxSideFileSize, too_large);
  if (!text.ok()) return text.error();
  // An oversized file is reported through the flag and not as a read error, so it needs its own
  // test.
  if (too_large) return Errorf("read {}: side file larger than {} bytes", path, kMaxSideFileSize);
  return PartMeta::FromJSON(*text);
}

Error WritePartMeta(const std::string& path, const PartMeta& meta) {
  return WriteFileAtomic(path, meta.ToJSON(), {.mode = 0600});
}

}  // namespace pellomira
