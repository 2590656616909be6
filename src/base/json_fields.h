// Strict typed reading of JSON objects: a missing key or a null keeps the zero value, a value of
// another type is an error (as a typed decoder would report it). The state files, the wire
// records and the configuration files share this reader; each family words its object and time
// errors in its own way (a JsonDialect), so their texts stay what their readers expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira {

// How one family of records reads objects and times and words the errors of both.
struct JsonDialect {
  // A null where an object is expected reads as an empty object.
  bool null_is_object = false;
  // The error for a value that is not an object: {0} is its kind, {1} the record's name.
  const char* not_object = "json: cannot unmarshal {0} into value of type {1}";
  // The type named when a value does not fit a 32-bit integer.
  const char* int32_name = "int32";
  // Parses the time text under `key` of record `name`: the time, nullopt for a text that means
  // "no time", or the error in the family's wording.
  Result<std::optional<SysTime>> (*parse_time)(std::string_view text, std::string_view name,
                                               std::string_view key) = nullptr;
};

// State files: an object is required and "0001-01-01T00:00:00Z" reads as kZeroTime.
extern const JsonDialect kStateJson;

// The JSON kind of a value as decoders name it: object, array, string, number, bool, null.
const char* JsonKind(const Json& v);

// The dialect's error when `v` is not an object (or null, where null counts as one).
Error RequireObject(const Json& v, std::string_view name, const JsonDialect& dialect = kStateJson);

class JsonFields {
 public:
  // `obj` must outlive the reader. `name` names the record in error texts. A value that is not
  // an object is the first error.
  JsonFields(const Json& obj, std::string name, const JsonDialect& dialect = kStateJson);

  void String(const char* key, std::string& out);
  void Int(const char* key, int& out);
  void Int(const char* key, int64_t& out);
  void OptionalInt(const char* key, std::optional<int64_t>& out);
  void Bool(const char* key, bool& out);
  // A time; a text meaning "no time" gives kZeroTime.
  void Time(const char* key, SysTime& out);
  // A time; null or a text meaning "no time" leaves it absent.
  void OptionalTime(const char* key, std::optional<SysTime>& out);
  // Lists whose null items read as the zero value.
  void StringList(const char* key, std::vector<std::string>& out);
  void IntList(const char* key, std::vector<int>& out);
  // A free-form value as NormalizeAny leaves it; Object requires an object.
  void Any(const char* key, Json& out);
  void Object(const char* key, Json& out);
  // Any value exactly as read.
  void Raw(const char* key, Json& out);

  template <typename T>
  void Record(const char* key, T& out) {
    const Json* v = Find(key);
    if (!v) return;
    auto r = T::FromJSON(*v);
    if (!r.ok()) return Fail(r.error());
    out = std::move(r).value();
  }
  // Stays absent when the key is missing or null.
  template <typename T>
  void OptionalRecord(const char* key, std::optional<T>& out) {
    if (Find(key)) Record(key, out.emplace());
  }
  template <typename T>
  void RecordList(const char* key, std::vector<T>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(key, *v, "array");
    out.clear();
    for (const auto& item : *v) {
      auto r = T::FromJSON(item);
      if (!r.ok()) return Fail(r.error());
      out.push_back(std::move(r).value());
    }
  }

  // The raw value for nested decoding; nullptr when missing, null, or after an error.
  const Json* Value(const char* key) { return Find(key); }
  // Records `err` unless an error is already recorded.
  void Fail(Error err);

  // The first error met; later reads do nothing once an error is recorded.
  const Error& err() const { return err_; }
  const std::string& name() const { return name_; }

 private:
  const Json* Find(const char* key);
  void Mismatch(const char* key, const Json& value, const char* want);

  const Json& obj_;
  std::string name_;
  const JsonDialect& dialect_;
  Error err_;
};

}  // namespace pellomira
