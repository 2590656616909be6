// Answers of the job server: an HTTP status with a JSON body, and the refusal bodies clients
// tell apart (credentials rejected, client revoked, attempt lost).
#pragma once

#include <httplib.h>

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace pellomira::jobserver {

struct Reply {
  int status = 200;
  Json body = Json::object();
};

// {"message": message, "error": code} with `status`.
Reply ApiError(int status, std::string code, std::string message);

// 401 "invalid client credentials" with error "forbidden": the client retries and counts these.
Reply InvalidCredentials();
// 403 "CLIENT_REVOKED_OR_MISSING": final for the client until it is paired again.
Reply ClientRevoked();
// 400 "bad_request" carrying `why`.
Reply BadRequest(std::string why);
// 404 "not_found" carrying `what`.
Reply NotFound(std::string what);
// 500 "internal_error" carrying the error's text.
Reply InternalError(const Error& err);

// Writes `reply` as compact JSON with a trailing line feed.
void WriteReply(const Reply& reply, httplib::Response& res);

// The request body as a JSON object; "invalid JSON body: ..." or "JSON body must be an object".
Result<Json> ParseObjectBody(const httplib::Request& req);

}  // namespace pellomira::jobserver
