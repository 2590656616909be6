/*
 * Reads typed fields out of one parsed JSON object and keeps a single error for the whole record.
 * The constructor checks that the value is an object; the readers then look up a key through Find,
 * check its kind and convert it into the caller's variable. The first failure stays in err_ and
 * makes Find return nullptr, so later reads have no effect and callers can test err() once at the
 * end. The JsonDialect supplies the time parser and part of the error wording.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "base/state_time.h"
#include "base/strings.h"

namespace pellomira {
namespace {

Result<std::optional<SysTime>> parseStateFileTime(std::string_view text, std::string_view name,
                                                  std::string_view key) {
  auto t = ParseStateTime(text);
  if (!t) return Errorf("parsing time {} in field {}.{}: not RFC 3339", Quote(text), name, key);
  return std::optional<SysTime>(*t);
}

// An integral JSON number within [lo, hi]; floats such as 1.0 are refused like a typed decoder
// refuses them.
bool integralIn(const Json& v, int64_t lo, int64_t hi, int64_t& out) {
  // Unsigned values are tested first because is_number_integer is also true for them.
  // 9223372036854775808 is one above the int64_t maximum and would turn negative in the cast, so
  // it is refused before `out` is written.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  } else {
    return false;
  }
  return out >= lo && out <= hi;
}

}  // namespace

const JsonDialect kStateJson{.parse_time = parseStateFileTime};

const char* JsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

Error RequireObject(const Json& v, std::string_view name, const JsonDialect& dialect) {
  if (v.is_object() || (dialect.null_is_object && v.is_null())) return {};
  // The format text is chosen at run time, so fmt can't check it at compile time: a dialect's
  // not_object may refer to {0} and {1} only.
  return Errorf(fmt::runtime(dialect.not_object), JsonKind(v), name);
}

JsonFields::JsonFields(const Json& obj, std::string name, const JsonDialect& dialect)
    : obj_(obj), name_(std::move(name)), dialect_(dialect) {
  err_ = RequireObject(obj_, name_, dialect_);
}

const Json* JsonFields::Find(const char* key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Mismatch(const char* key, const Json& value, const char* want) {
  Fail(Errorf("json: cannot unmarshal {} into field {}.{} of type {}", JsonKind(value), name_, key,
              want));
}

void JsonFields::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void JsonFields::String(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void JsonFields::Int(const char* key, int& out) {
  const Json* v = Find(key);
  if (!v) return;
  int64_t n = 0;
  if (!integralIn(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
    return Mismatch(key, *v, dialect_.int32_name);
  }
  out = static_cast<int>(n);
}

void JsonFields::Int(const char* key, int64_t& out) {
  const Json* v = Find(key);
  if (!v) return;
  // The bounds admit every int64_t, so a refusal happens before `out` is assigned and the caller's
  // value survives.
  if (!integralIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  out)) {
    return Mismatch(key, *v, "int64");
  }
}

void JsonFields::OptionalInt(const char* key, std::optional<int64_t>& out) {
  if (!Find(key)) return;
  int64_t n = 0;
  Int(key, n);
  if (!err_) out = n;
}

void JsonFields::Bool(const char* key, bool& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void JsonFields::Time(const char* key, SysTime& out) {
  std::optional<SysTime> t;
  OptionalTime(key, t);
  // The second lookup tells a missing key or null, which leave `out` alone, from a text that
  // parsed to nullopt, which gives kZeroTime.
  if (!err_ && Find(key)) out = t.value_or(kZeroTime);
}

void JsonFields::OptionalTime(const char* key, std::optional<SysTime>& out) {
  if (err_) return;
  auto it = obj_.is_object() ? obj_.find(key) : obj_.end();
  // Find treats null like a missing key, so null is handled here first: it clears a value `out`
  // already had, while a missing key keeps it.
  if (it != obj_.end() && it->is_null()) out.reset();
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "time");
  auto t = dialect_.parse_time(v->get_ref<const std::string&>(), name_, key);
  if (!t.ok()) return Fail(t.error());
  out = *t;
}

void JsonFields::StringList(const char* key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Items gather in a local list, so a bad item leaves `out` untouched: ["a", null] gives "a" and
  // an empty string, while ["a", 1] is an error.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Mismatch(key, item, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
}

void JsonFields::IntList(const char* key, std::vector<int>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]int32");
  std::vector<int> list;
  for (const auto& item : *v) {
    int64_t n = 0;
    // A null item skips the range test and n stays 0, so [1, null] reads as 1, 0.
    if (!item.is_null() &&
        !integralIn(item, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
      return Mismatch(key, item, "int32");
    }
    list.push_back(static_cast<int>(n));
  }
  out = std::move(list);
}

void JsonFields::Any(const char* key, Json& out) {
  const Json* v = Find(key);
  if (!v) return;
  out = NormalizeAny(*v);
}

void JsonFields::Object(const char* key, Json& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Mismatch(key, *v, "object");
  out = NormalizeAny(*v);
}

void JsonFields::Raw(const char* key, Json& out) {
  // Copies without NormalizeAny, so integers stay integers and keys keep their order.
  if (const Json* v = Find(key)) out = *v;
}

}  // namespace pellomira
