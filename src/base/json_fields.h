// Strict typed reading of JSON objects in state files: a missing key or a null keeps
// the zero value, a value of another type is an error (as a typed decoder would report it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira {

class JsonFields {
 public:
  // `obj` must outlive the reader. `type_name` names the record in error texts.
  JsonFields(const Json& obj, const char* type_name);

  void String(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Bool(const char* key, bool& out);
  void Time(const char* key, SysTime& out);
  void OptionalTime(const char* key, std::optional<SysTime>& out);

  // The first error met; later reads do nothing once an error is recorded.
  const Error& err() const { return err_; }

 private:
  const Json* find(const char* key);
  void fail(const char* key, const Json& value, const char* want);

  const Json& obj_;
  const char* type_name_;
  Error err_;
};

// "json: cannot unmarshal <kind> into value of type <type_name>" when `v` is not an object.
Error requireObject(const Json& v, const char* type_name);

// The JSON kind of a value as decoders name it: object, array, string, number, bool, null.
const char* jsonKind(const Json& v);

}  // namespace pellomira
