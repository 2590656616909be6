/*
 * Turns an admin's JSON job description into a JobRecord, or into an error that says what to
 * correct. JobFromDescription first runs CheckKeys over the whole object, so the code after it
 * reads values without testing their types again. It then fills the job fields, and
 * PayloadFromDescription picks the single payload source: a payload passes through unchanged,
 * while an instruction, given or built by HttpInstruction from a url, is wrapped by BuildPayload.
 * The first failed check ends the work, and no state is kept between calls.
 */
#include "jobserver/job_description.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace pellomira::jobserver {
namespace {

// The JSON shape a key's value must have. A new enumerator needs a case in both HasKind and
// KindName.
enum class Kind { kString, kInt, kObject, kArray, kStringOrNull };

struct KeyRule {
  std::string_view key;
  Kind kind;
};

// The complete set of accepted top-level keys. A new key must be entered here or CheckKeys refuses
// it, and also in kPayloadKeys or kUrlKeys if it only makes sense with some of the payload
// sources.
constexpr std::array kKeyRules = {
    KeyRule{"job_id", Kind::kString},
    KeyRule{"type", Kind::kString},
    KeyRule{"client_id", Kind::kString},
    KeyRule{"max_attempts", Kind::kInt},
    KeyRule{"retry_delay_seconds", Kind::kInt},
    KeyRule{"payload", Kind::kObject},
    KeyRule{"instruction", Kind::kObject},
    KeyRule{"url", Kind::kString},
    KeyRule{"filename", Kind::kString},
    KeyRule{"dir", Kind::kString},
    KeyRule{"expected_size", Kind::kInt},
    KeyRule{"schema_version", Kind::kInt},
    KeyRule{"irc_source_selection", Kind::kObject},
    KeyRule{"archive_processing", Kind::kObject},
    KeyRule{"query", Kind::kObject},
    KeyRule{"dedupe_key", Kind::kString},
    KeyRule{"download_path", Kind::kStringOrNull},
    KeyRule{"filename_template", Kind::kStringOrNull},
    KeyRule{"effective_search", Kind::kObject},
    KeyRule{"candidates", Kind::kArray},
};

// Keys that build a payload; meaningless next to a complete "payload".
constexpr std::array<std::string_view, 9> kPayloadKeys = {
    "schema_version", "irc_source_selection", "archive_processing", "query",     "dedupe_key",
    "download_path",  "filename_template",    "effective_search",   "candidates"};

// Read by HttpInstruction alone, so without a url they would be silently ignored;
// PayloadFromDescription refuses them instead.
constexpr std::array<std::string_view, 3> kUrlKeys = {"filename", "dir", "expected_size"};

// An integer must be written as one: 5 passes for kInt, while 5.0 and "5" do not.
bool HasKind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return v.is_string();
    case Kind::kInt:
      return v.is_number_integer();
    case Kind::kObject:
      return v.is_object();
    case Kind::kArray:
      return v.is_array();
    case Kind::kStringOrNull:
      return v.is_string() || v.is_null();
  }
  return false;
}

// Worded to complete the sentence "{key} must be ..." in CheckKeys.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "a string";
    case Kind::kInt:
      return "an integer";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "a list";
    case Kind::kStringOrNull:
      return "a string or null";
  }
  return "";
}

Error CheckKeys(const Json& description) {
  for (const auto& [key, value] : description.items()) {
    // The lambda captures through a named reference because structured bindings cannot be captured
    // directly before C++20.
    auto rule = std::find_if(kKeyRules.begin(), kKeyRules.end(),
                             [&k = key](const KeyRule& r) { return r.key == k; });
    if (rule == kKeyRules.end()) return Errorf("unknown job key {}", Quote(key));
    if (!HasKind(value, rule->kind)) return Errorf("{} must be {}", key, KindName(rule->kind));
  }
  return {};
}

// Accepts 1 to 128 bytes. The explicit ASCII ranges keep the answer independent of the locale, and
// a slash or space is refused.
bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each '%' that two hex digits follow and copies everything else as it is, so malformed
// input never fails: "a%20b" gives 2 * 16 + 0 = 32, a space, while "100%" stays "100%".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded last segment of the URL's path: the file name a plain download would get.
std::string LastPathSegment(std::string_view url) {
  // Query and fragment go first, since either may contain slashes that would mislead the search
  // for the last one.
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  return PercentDecode(url.substr(url.rfind('/') + 1));
}

Result<Json> HttpInstruction(const Json& description) {
  std::string url = description["url"].get<std::string>();
  if (Trim(url).empty()) return Error::New("url must not be empty");
  // The url's name is used only when the key is absent. An explicit empty filename is not replaced
  // by it and fails the check below.
  std::string filename = description.contains("filename")
                             ? description["filename"].get<std::string>()
                             : LastPathSegment(url);
  if (Trim(filename).empty()) return Error::New("filename missing and the url names no file");
  Json instruction = Json::object();
  instruction["mode"] = "single";
  instruction["quality"] = Json::object();
  instruction["video_url"] = url;
  // Zero or a negative size is treated like an absent one and leaves the key out.
  if (long long size = JsonInt(description, "expected_size"); size > 0) {
    instruction["expected_size"] = size;
  }
  Json output = Json::object();
  if (std::string dir = JsonString(description, "dir"); !dir.empty()) output["dir"] = dir;
  output["filename_video"] = filename;
  instruction["output"] = std::move(output);
  return instruction;
}

// An absent key stays absent in the target instead of turning up as null.
void CopyIfPresent(const Json& from, Json& to, const char* key) {
  if (from.contains(key)) to[key] = from[key];
}

// The JobPayload in its wire key order.
Json BuildPayload(const Json& description, Json instruction) {
  Json payload = Json::object();
  // Version 0 counts as not given and is left out.
  if (long long version = JsonInt(description, "schema_version"); version != 0) {
    payload["schema_version"] = version;
  }
  CopyIfPresent(description, payload, "irc_source_selection");
  CopyIfPresent(description, payload, "archive_processing");
  CopyIfPresent(description, payload, "query");
  // The flat key moves into a nested object here; an empty key produces no "dedupe" object at all.
  if (std::string key = JsonString(description, "dedupe_key"); !key.empty()) {
    payload["dedupe"] = Json{{"dedupe_key", key}};
  }
  Json download = Json::object();
  download["instruction"] = std::move(instruction);
  // Unlike the copied keys, these two are always written, as null when the description lacks them.
  download["download_path"] = description.value("download_path", Json());
  download["filename_template"] = description.value("filename_template", Json());
  payload["download"] = std::move(download);
  CopyIfPresent(description, payload, "effective_search");
  CopyIfPresent(description, payload, "candidates");
  return payload;
}

Result<Json> PayloadFromDescription(const Json& description) {
  // Counts the sources present: none gives 0 and payload plus url gives 2, and both are refused.
  // Past this check, the absence of two sources implies the third.
  int sources = static_cast<int>(description.contains("payload")) +
                static_cast<int>(description.contains("instruction")) +
                static_cast<int>(description.contains("url"));
  if (sources != 1) return Error::New("exactly one of payload, instruction or url is required");
  if (!description.contains("url")) {
    for (auto key : kUrlKeys) {
      if (description.contains(key)) return Errorf("{} needs url", key);
    }
  }
  if (description.contains("payload")) {
    // A complete payload is not merged with anything, so extra payload keys are reported rather
    // than dropped.
    for (auto key : kPayloadKeys) {
      if (description.contains(key)) return Errorf("{} cannot be combined with payload", key);
    }
    return description["payload"];
  }
  if (description.contains("instruction"))
    return BuildPayload(description, description["instruction"]);
  // Only url is left at this point, which HttpInstruction relies on when it reads the key without
  // a check.
  auto instruction = HttpInstruction(description);
  if (!instruction.ok()) return instruction.error();
  return BuildPayload(description, std::move(instruction).value());
}

}  // namespace

Result<JobRecord> JobFromDescription(const Json& description) {
  if (!description.is_object()) return Error::New("job must be an object");
  // Must come before any field is read, because the code below relies on the types it has
  // verified.
  if (Error err = CheckKeys(description)) return err;
  JobRecord job;
  job.job_id = JsonString(description, "job_id");
  // Only an id that was given is checked, so an explicit empty string is an error while an absent
  // key is not.
  if (description.contains("job_id") && !ValidJobID(job.job_id)) {
    return Error::New("job_id may hold only letters, digits, '.', '_' and '-' (at most 128)");
  }
  // An absent key keeps the JobRecord default; a given empty string overwrites it and is refused
  // on the next line. The two numeric fields below follow the same pattern.
  if (description.contains("type")) job.type = JsonString(description, "type");
  if (job.type.empty()) return Error::New("type must not be empty");
  job.client_id = JsonString(description, "client_id");
  if (description.contains("max_attempts"))
    job.max_attempts = static_cast<int>(JsonInt(description, "max_attempts"));
  if (job.max_attempts < 1) return Error::New("max_attempts must be at least 1");
  if (description.contains("retry_delay_seconds")) {
    job.retry_delay_seconds = static_cast<int>(JsonInt(description, "retry_delay_seconds"));
  }
  if (job.retry_delay_seconds < 0) return Error::New("retry_delay_seconds must not be negative");
  auto payload = PayloadFromDescription(description);
  if (!payload.ok()) return payload.error();
  job.payload = std::move(payload).value();
  return job;
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    // The byte must be unsigned: where char is signed, 0xC3 would be negative and the shift below
    // would index kHex out of range.
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      // High digit first, always two digits: a space (0x20) becomes "%20" and '/' (0x2F) becomes
      // "%2F", so the result remains one segment.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace pellomira::jobserver
