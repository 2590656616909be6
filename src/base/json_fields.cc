#include "base/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "base/state_time.h"
#include "base/strings.h"

namespace pellomira {

const char* jsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

Error requireObject(const Json& v, const char* type_name) {
  if (v.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into value of type {}", jsonKind(v), type_name);
}

JsonFields::JsonFields(const Json& obj, const char* type_name) : obj_(obj), type_name_(type_name) {}

const Json* JsonFields::find(const char* key) {
  if (err_) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::fail(const char* key, const Json& value, const char* want) {
  err_ = Errorf("json: cannot unmarshal {} into field {}.{} of type {}", jsonKind(value),
                type_name_, key, want);
}

void JsonFields::String(const char* key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, *v, "string");
  out = v->get<std::string>();
}

void JsonFields::Int(const char* key, int64_t& out) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(key, *v, "int64");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return fail(key, *v, "int64");
  out = v->get<int64_t>();
}

void JsonFields::Bool(const char* key, bool& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return fail(key, *v, "bool");
  out = v->get<bool>();
}

void JsonFields::Time(const char* key, SysTime& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, *v, "time");
  auto t = ParseStateTime(v->get<std::string>());
  if (!t) {
    err_ = Errorf("parsing time {} in field {}.{}: not RFC 3339", Quote(v->get<std::string>()),
                  type_name_, key);
    return;
  }
  out = *t;
}

void JsonFields::OptionalTime(const char* key, std::optional<SysTime>& out) {
  const Json* v = find(key);
  if (!v) return;
  SysTime t = kZeroTime;
  Time(key, t);
  if (!err_) out = t;
}

}  // namespace pellomira
