/*
 * Turns the record kept beside a partial download into JSON text and back. Encode leaves out a
 * zero size and empty validators, and Decode starts from a default record that absent keys leave
 * as it is, so those values survive the round trip. Decode hands type errors to its caller, while
 * writePartMeta drops write errors.
 */
#include "transfer/http/part_meta.h"

#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace pellomira::transfer {
namespace {

Error stringField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing key and an explicit null both leave `out` untouched, so the caller's default stands.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("json: cannot unmarshal into field {} of type string", key);
  out = it->get<std::string>();
  return {};
}

Error int64Field(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The range is checked before the signed conversion: 9223372036854775808, one above the
    // int64_t maximum, is refused instead of turning negative.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Errorf("json: cannot unmarshal number into field {} of type int64", key);
    }
    out = it->get<int64_t>();
    return {};
  }
  return Errorf("json: cannot unmarshal into field {} of type int64", key);
}

}  // namespace

std::string partPath(const std::string& dest) { return dest + ".part"; }
std::string partMetaPath(const std::string& dest) { return dest + ".part.meta.json"; }

std::string partMeta::Encode() const {
  Json j = Json::object();
  j["url"] = url;
  if (expected_size != 0) j["expected_size"] = expected_size;
  if (!etag.empty()) j["etag"] = etag;
  if (!last_modified.empty()) j["last_modified"] = last_modified;
  j["created_at"] = created_at;
  return WriteJson(j);
}

pellomira::Result<partMeta> partMeta::Decode(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  partMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Error::New("json: cannot unmarshal into a side-file record");
  // The braced list runs all five field readers before the loop tests the first result; the
  // earliest error in this order is returned and the partly filled record is dropped.
  for (Error err :
       {stringField(j, "url", m.url), int64Field(j, "expected_size", m.expected_size),
        stringField(j, "etag", m.etag), stringField(j, "last_modified", m.last_modified),
        stringField(j, "created_at", m.created_at)}) {
    if (err) return err;
  }
  return m;
}

bool isStrongETag(std::string_view etag) { return !etag.empty() && !StartsWith(etag, "W/"); }

void writePartMeta(const std::string& path, const partMeta& meta) {
  (void)WriteFileAtomic(path, meta.Encode(), {.mode = 0600});
}

}  // namespace pellomira::transfer
