#include "api/wire_json.h"

#include <cmath>
#include <limits>
#include <map>

#include "base/strings.h"

namespace pellomira::api::wire {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// An integral JSON number within [lo, hi]; floats such as 1.0 are refused like a typed decoder
// refuses them.
bool IntegralIn(const Json& v, long long lo, long long hi, long long& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<long long>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    out = static_cast<long long>(u);
  } else {
    return false;
  }
  return out >= lo && out <= hi;
}

}  // namespace

std::string TimeText(const Time& t) { return t ? FormatRFC3339UTC(*t) : std::string(kZeroTime); }

Result<Time> ParseTime(std::string_view text) {
  if (text == kZeroTime) return Time{};
  // Years far from now do not fit the nanosecond clock; refuse them instead of wrapping.
  long long year = 0;
  bool year_ok = text.size() >= 4 && ParseInt64(text.substr(0, 4), year);
  if (!year_ok || year < 1700 || year > 2250) {
    return Error::New("parsing time " + Quote(text) + ": year out of range or malformed");
  }
  auto t = ParseRFC3339(text);
  if (!t) return Error::New("parsing time " + Quote(text) + ": not an RFC 3339 time");
  return Time{*t};
}

Json SortKeys(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, item] : v.items()) sorted[k] = &item;
    Json out = Json::object();
    for (const auto& [k, item] : sorted) out[k] = SortKeys(*item);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(SortKeys(item));
    return out;
  }
  return v;
}

Json NormalizeAny(const Json& v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_object()) {
    Json out = SortKeys(v);
    for (auto& [k, item] : out.items()) item = NormalizeAny(item);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(NormalizeAny(item));
    return out;
  }
  return v;
}

Reader::Reader(const Json& j, const char* record) : j_(j), record_(record) {
  err_ = CheckObject(j, record);
}

const Json* Reader::Find(const char* key) {
  if (err_ || !j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Reader::Mismatch(const char* key, const Json& v, const char* want) {
  Fail(Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(v), record_, key,
              want));
}

void Reader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Reader::Str(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void Reader::Int(const char* key, int& out) {
  const Json* v = Find(key);
  if (!v) return;
  long long n = 0;
  if (!IntegralIn(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
    return Mismatch(key, *v, "int32");
  }
  out = static_cast<int>(n);
}

void Reader::Int64(const char* key, int64_t& out) {
  const Json* v = Find(key);
  if (!v) return;
  long long n = 0;
  if (!IntegralIn(*v, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
                  n)) {
    return Mismatch(key, *v, "int64");
  }
  out = n;
}

void Reader::OptInt64(const char* key, std::optional<int64_t>& out) {
  const Json* v = Find(key);
  if (!v) return;
  int64_t n = 0;
  Int64(key, n);
  if (!err_) out = n;
}

void Reader::Bool(const char* key, bool& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void Reader::TimeAt(const char* key, Time& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, *v, "time");
  auto t = ParseTime(v->get_ref<const std::string&>());
  if (!t.ok()) return Fail(t.error());
  out = *t;
}

void Reader::StrList(const char* key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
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

void Reader::IntList(const char* key, std::vector<int>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]int32");
  std::vector<int> list;
  for (const auto& item : *v) {
    long long n = 0;
    if (item.is_null()) {
      list.push_back(0);
      continue;
    }
    if (!IntegralIn(item, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
      return Mismatch(key, item, "int32");
    }
    list.push_back(static_cast<int>(n));
  }
  out = std::move(list);
}

void Reader::Any(const char* key, Json& out) {
  const Json* v = Find(key);
  if (!v) return;
  out = NormalizeAny(*v);
}

void Reader::Object(const char* key, Json& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Mismatch(key, *v, "object");
  out = NormalizeAny(*v);
}

Error CheckObject(const Json& j, const char* record) {
  if (j.is_null() || j.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into value of type {}", KindOf(j), record);
}

}  // namespace pellomira::api::wire
