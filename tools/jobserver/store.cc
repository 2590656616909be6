/*
 * Holds the server's state in memory and mirrors it in one JSON file. Load fills the state at
 * startup, ExpireLocked ages the registry and the board together, and SaveLocked writes everything
 * out again. Without a state file Load and SaveLocked do nothing.
 */
#include "jobserver/store.h"

#include <chrono>

#include "base/files.h"
#include "base/log.h"

namespace pellomira::jobserver {

Json State::ToJSON() const {
  Json j = Json::object();
  j["registry"] = registry.ToJSON();
  j["board"] = board.ToJSON();
  j["runtime_config"] = runtime_config.value_or(Json());
  j["release"] = release.value_or(Json());
  return j;
}

Error State::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("not a JSON object");
  if (Error err = registry.FromJSON(j.value("registry", Json::object()))) return err;
  if (Error err = board.FromJSON(j.value("board", Json::object()))) return err;
  auto optional = [&](const char* key) -> std::optional<Json> {
    auto it = j.find(key);
    // ToJSON writes null for an unset value, so null and a missing key both read as unset.
    if (it == j.end() || it->is_null()) return std::nullopt;
    return *it;
  };
  runtime_config = optional("runtime_config");
  release = optional("release");
  return {};
}

Store::Store(StoreOptions options, Clock* clock)
    : options_(std::move(options)), clock_(clock ? clock : &SystemClock()), state_(options_) {}

Error Store::Load() {
  if (options_.state_file.empty()) return {};
  auto text = ReadFile(options_.state_file);
  // No file yet means a first start: the state stays as constructed.
  if (!text.ok() && IsNotExist(text.error())) return {};
  Error err = text.ok() ? Error() : text.error();
  if (!err) {
    auto parsed = ParseJson(*text);
    err = parsed.ok() ? state_.FromJSON(*parsed) : parsed.error();
  }
  // The indexes put the path, the second argument, ahead of the error text.
  if (err) return Wrapf(err, "state file {1}: {0}", options_.state_file);
  return {};
}

void Store::ExpireLocked(SysTime now) {
  state_.registry.Expire(now);
  state_.board.Expire(now);
}

void Store::SaveLocked() {
  if (options_.state_file.empty()) return;
  // Mode 0600 limits the file to its owner, as it holds the clients' token digests. A failed write
  // is only logged, and the state in memory stays in force.
  Error err = WriteFileAtomic(options_.state_file,
                              WriteJson(state_.ToJSON(), {.indent = true}) + "\n", {.mode = 0600});
  if (err) Logf("state file not saved: {}", err);
}

}  // namespace pellomira::jobserver
