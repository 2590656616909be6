/*
 * Turns a refusal's status and error body into a typed error, or into the empty error when the
 * answer matches no known refusal.
 */
#include "api/errors.h"

#include "base/strings.h"

namespace pellomira::api {

Error NewAuthDeniedError(int status) {
  return Error::Typed(AuthDeniedError{status}, "invalid client credentials");
}

Error NewRevokedError(int status, std::string msg) {
  // The text is taken before msg is moved away; Msg itself stays empty when the fallback text is
  // used.
  std::string text = msg.empty() ? "client revoked or missing" : msg;
  return Error::Typed(RevokedError{status, std::move(msg)}, std::move(text));
}

Error ClassifyRefusal(int status, const APIErrorResponse& body) {
  if (status == 403 && EqualFold(body.Error, "CLIENT_REVOKED_OR_MISSING")) {
    return NewRevokedError(403, "CLIENT_REVOKED_OR_MISSING");
  }
  if ((status == 401 || status == 403) && EqualFold(Trim(body.Error), "forbidden") &&
      EqualFold(Trim(body.Message), "invalid client credentials")) {
    return NewAuthDeniedError(status);
  }
  return {};
}

}  // namespace pellomira::api
