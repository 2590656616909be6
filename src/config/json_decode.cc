#include "config/json_decode.h"

#include <climits>

namespace pellomira::config {
namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

}  // namespace

Result<Json> ParseConfigJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("invalid JSON at byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Error::New("invalid JSON");
  }
}

Error RequireObject(const Json& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return {};
  return Errorf("json: cannot unmarshal {} into {} of type object", TypeName(v), where);
}

FieldDecoder::FieldDecoder(const Json& value, std::string where)
    : value_(value), where_(std::move(where)) {
  err_ = RequireObject(value_, where_);
}

const Json* FieldDecoder::Find(const char* key) {
  if (err_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldDecoder::Mismatch(const char* key, const Json& v, const char* want) {
  err_ = Errorf("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(v), where_, key,
                want);
}

void FieldDecoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void FieldDecoder::String(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void FieldDecoder::Bool(const char* key, bool& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void FieldDecoder::Int(const char* key, int& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    long long n = v->get<long long>();
    if (n >= INT_MIN && n <= INT_MAX) {
      out = static_cast<int>(n);
      return;
    }
  } else if (v->is_number_unsigned()) {
    unsigned long long n = v->get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(INT_MAX)) {
      out = static_cast<int>(n);
      return;
    }
  }
  Mismatch(key, *v, "int");
}

void FieldDecoder::Time(const char* key, std::optional<SysTime>& out) {
  if (err_) return;
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end() && it->is_null()) {
      out.reset();
      return;
    }
  }
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    err_ = Errorf("parsing time of field {}.{}: not RFC 3339", where_, key);
    return;
  }
  out = *t;
}

const Json* FieldDecoder::Value(const char* key) { return Find(key); }

}  // namespace pellomira::config
