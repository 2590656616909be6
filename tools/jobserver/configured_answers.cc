/*
 * Checks the JSON objects an admin sends and builds new answers from them. Both functions first
 * walk the keys and stop at the first unknown or mistyped one, then fill a fresh object with the
 * known fields and their defaults. The request itself is never passed on, and nothing is stored
 * here.
 */
#include "jobserver/configured_answers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"

namespace pellomira::jobserver {
namespace {

// Serves as the list of accepted integer keys and as the order in which they are copied, so a key
// added here is both allowed and written out.
constexpr std::array<const char*, 6> kRuntimeIntegers = {
    "poll_interval_sec",      "max_parallel_downloads", "bandwidth_limit_kib_per_sec",
    "heartbeat_interval_sec", "heartbeat_extend_sec",   "dedupe_claim_ttl_sec"};

bool IsRuntimeInteger(std::string_view key) {
  return std::any_of(kRuntimeIntegers.begin(), kRuntimeIntegers.end(),
                     [&](const char* k) { return key == k; });
}

}  // namespace

Result<Json> RuntimeConfigFromAdmin(const Json& request) {
  if (!request.is_object()) return Error::New("runtime configuration must be an object");
  for (const auto& [key, value] : request.items()) {
    if (key == "client_name") {
      if (!value.is_string()) return Error::New("client_name must be a string");
    } else if (!IsRuntimeInteger(key)) {
      return Errorf("unknown runtime configuration key {}", Quote(key));
    } else if (!value.is_number_integer()) {
      return Errorf("{} must be an integer", key);
    }
  }
  Json config = Json::object();
  if (std::string name = JsonString(request, "client_name"); !name.empty()) {
    config["client_name"] = name;
  }
  // Absent keys are written too, so the result is complete by itself; nothing is merged from an
  // earlier configuration.
  for (const char* key : kRuntimeIntegers) config[key] = JsonInt(request, key);
  return config;
}

Result<Json> ReleaseFromAdmin(const Json& request) {
  if (!request.is_object()) return Error::New("release must be an object");
  for (const auto& [key, value] : request.items()) {
    bool text = key == "version" || key == "download_url" || key == "content_type";
    if (!text && key != "status") return Errorf("unknown release key {}", Quote(key));
    if (text && !value.is_string()) return Errorf("{} must be a string", key);
  }
  if (!request.contains("version") || !request.contains("download_url")) {
    return Error::New("version and download_url are required");
  }
  // Presence is tested instead of the value: leaving status out means 200, while an explicit 0
  // fails the range check below.
  long long status = request.contains("status") ? JsonInt(request, "status") : 200;
  if (status < 100 || status > 599) return Error::New("status must be an HTTP status code");
  Json answer = Json::object();
  answer["status"] = status;
  answer["content_type"] = request.value("content_type", "application/json");
  answer["body"] = Json{{"version", request["version"]}, {"download_url", request["download_url"]}};
  return answer;
}

}  // namespace pellomira::jobserver
