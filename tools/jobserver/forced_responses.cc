/*
 * Keeps a queue of prepared responses per endpoint, filled by the admin and drained by the request
 * handlers. Add checks a request completely before it queues copies of the answer, and Take hands
 * them out in the order they were added. The mutex guards pending_; PendingJsonLocked expects its
 * caller to hold it.
 */
#include "jobserver/forced_responses.h"

#include <algorithm>
#include <array>

namespace pellomira::jobserver {
namespace {

// These must equal the endpoint names given to the routes: Add refuses a name that is missing
// here, so its route could not be forced.
constexpr std::array<std::string_view, 8> kEndpoints = {
    "register_start", "register_poll", "config",   "lease",
    "dedupe_claim",   "heartbeat",     "complete", "release"};

constexpr int kMaxCount = 1000;

// A body the client recognises for the usual forced statuses.
Json DefaultBody(int status) {
  // Just the body is borrowed from these replies. The status sent stays the requested one, so a
  // forced 403 carries the body of the credentials refusal.
  switch (status) {
    case 401:
    case 403:
      return InvalidCredentials().body;
    case 404:
      return NotFound("forced answer").body;
    case 409:
      return ApiError(409, "attempt_not_open", "forced answer").body;
    default:
      return ApiError(status, "forced", "forced answer").body;
  }
}

}  // namespace

bool ForcedResponses::KnownEndpoint(std::string_view endpoint) {
  return std::find(kEndpoints.begin(), kEndpoints.end(), endpoint) != kEndpoints.end();
}

Reply ForcedResponses::Add(const Json& request) {
  std::string endpoint = JsonString(request, "endpoint");
  if (!KnownEndpoint(endpoint)) return BadRequest("unknown endpoint " + endpoint);
  auto status = request.find("status");
  if (status == request.end() || !status->is_number_integer() || *status < 100 || *status > 599) {
    return BadRequest("status must be an HTTP status code");
  }
  long long count = request.contains("count") ? JsonInt(request, "count") : 1;
  if (count < 1 || count > kMaxCount) return BadRequest("count must be from 1 to 1000");
  if (request.contains("body") && request.contains("raw_body")) {
    return BadRequest("body and raw_body exclude each other");
  }
  ForcedAnswer answer;
  answer.status = status->get<int>();
  if (request.contains("raw_body")) {
    if (!request["raw_body"].is_string()) return BadRequest("raw_body must be a string");
    answer.body = request["raw_body"].get<std::string>();
    answer.content_type = "text/plain";
  } else {
    // "body" is serialised as JSON, so a string keeps its quotes, whereas raw_body goes out
    // unchanged.
    answer.body = WriteJson(request.value("body", DefaultBody(answer.status))) + "\n";
  }
  std::lock_guard lock(mu_);
  auto& queue = pending_[endpoint];
  // Copies join the end of the queue: 500 with count 2 followed by 401 with count 1 is served as
  // 500, 500, 401.
  queue.insert(queue.end(), static_cast<size_t>(count), answer);
  // PendingJson would lock mu_ a second time, which a std::mutex does not allow.
  return {200, PendingJsonLocked()};
}

std::optional<ForcedAnswer> ForcedResponses::Take(std::string_view endpoint) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(endpoint);
  if (it == pending_.end() || it->second.empty()) return std::nullopt;
  ForcedAnswer answer = std::move(it->second.front());
  it->second.pop_front();
  // Removing the drained queue leaves entries just for endpoints that still have answers waiting.
  if (it->second.empty()) pending_.erase(it);
  return answer;
}

Json ForcedResponses::PendingJson() const {
  std::lock_guard lock(mu_);
  return PendingJsonLocked();
}

Json ForcedResponses::PendingJsonLocked() const {
  Json list = Json::array();
  for (const auto& [endpoint, queue] : pending_) {
    for (const ForcedAnswer& answer : queue) {
      list.push_back(
          Json{{"endpoint", endpoint}, {"status", answer.status}, {"body", answer.body}});
    }
  }
  return list;
}

void ForcedResponses::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

}  // namespace pellomira::jobserver
