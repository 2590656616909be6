/*
 * Builds the job server's JSON answers and reads JSON request bodies. The error helpers all go
 * through ApiError, so their bodies share the keys "message" and "error". A Reply is a plain value
 * until WriteReply puts it into an HTTP response.
 */
#include "jobserver/reply.h"

namespace pellomira::jobserver {

Reply ApiError(int status, std::string code, std::string message) {
  Json body = Json::object();
  body["message"] = std::move(message);
  body["error"] = std::move(code);
  return {status, std::move(body)};
}

Reply InvalidCredentials() { return ApiError(401, "forbidden", "invalid client credentials"); }

Reply ClientRevoked() {
  return ApiError(403, "CLIENT_REVOKED_OR_MISSING", "client revoked or missing");
}

Reply BadRequest(std::string why) { return ApiError(400, "bad_request", std::move(why)); }

Reply NotFound(std::string what) { return ApiError(404, "not_found", std::move(what)); }

Reply InternalError(const Error& err) { return ApiError(500, "internal_error", err.message()); }

void WriteReply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_content(WriteJson(reply.body) + "\n", "application/json");
}

// Valid JSON that is not an object, such as [] or 3, is an error too, so callers can look up keys
// without checking the type.
Result<Json> ParseObjectBody(const httplib::Request& req) {
  auto parsed = ParseJson(req.body);
  if (!parsed.ok()) return Wrapf(parsed.error(), "invalid JSON body: {}");
  if (!parsed->is_object()) return Error::New("JSON body must be an object");
  return std::move(parsed).value();
}

}  // namespace pellomira::jobserver
