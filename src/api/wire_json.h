// Field readers and writers shared by the wire records: typed reads that keep the first error,
// the zero-time convention and the encoding of free-form values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/types.h"

namespace pellomira::api::wire {

// Text of a wire time; the zero time is "0001-01-01T00:00:00Z".
std::string TimeText(const Time& t);
// Parses a wire time; "0001-01-01T00:00:00Z" gives the zero time.
Result<Time> ParseTime(std::string_view text);

// A free-form value as written: object keys sorted at every level.
Json SortKeys(const Json& v);
// A free-form value as read: numbers become doubles, object keys sorted at every level.
Json NormalizeAny(const Json& v);

// Reads the fields of one JSON object into a record. Missing keys and nulls leave the zero
// value; the first value of the wrong kind becomes `err` and later reads do nothing.
class Reader {
 public:
  // `record` names the record in error texts.
  Reader(const Json& j, const char* record);

  void Str(const char* key, std::string& out);
  void Int(const char* key, int& out);
  void Int64(const char* key, int64_t& out);
  void OptInt64(const char* key, std::optional<int64_t>& out);
  void Bool(const char* key, bool& out);
  void TimeAt(const char* key, Time& out);
  void StrList(const char* key, std::vector<std::string>& out);
  void IntList(const char* key, std::vector<int>& out);
  void Any(const char* key, Json& out);     // kept as NormalizeAny; null stays null
  void Object(const char* key, Json& out);  // an object of free-form values

  template <typename T>
  void Rec(const char* key, T& out) {
    const Json* v = Find(key);
    if (!v) return;
    auto r = T::FromJSON(*v);
    if (!r.ok()) return Fail(r.error());
    out = std::move(r).value();
  }
  template <typename T>
  void OptRec(const char* key, std::optional<T>& out) {
    const Json* v = Find(key);
    if (!v) return;
    auto r = T::FromJSON(*v);
    if (!r.ok()) return Fail(r.error());
    out = std::move(r).value();
  }
  template <typename T>
  void RecList(const char* key, std::vector<T>& out) {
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

  // The error of the first failed read, or of a top-level value that is not an object.
  const Error& err() const { return err_; }

 private:
  // The value under `key`, or null when the key is missing, null, or an error is pending.
  const Json* Find(const char* key);
  void Mismatch(const char* key, const Json& v, const char* want);
  void Fail(Error err);

  const Json& j_;
  const char* record_;
  Error err_;
};

// The zero-value check of the whole value: null or an object.
Error CheckObject(const Json& j, const char* record);

}  // namespace pellomira::api::wire
