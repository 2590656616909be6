// The server's refusals that callers tell apart by type, and their classification.
#pragma once

#include <string>

#include "api/types.h"
#include "base/error.h"

namespace pellomira::api {

// Operations that need a client id fail with this before anything is sent.
inline const Error kErrClientIDMissing = Error::Sentinel("client_id missing");

// The server rejected the credentials ("invalid client credentials"). Found with
// As<AuthDeniedError>(err).
struct AuthDeniedError {
  int Status = 0;
};

// The server revoked or deleted this client. The message is Msg, or "client revoked or missing"
// when Msg is empty. Found with As<RevokedError>(err).
struct RevokedError {
  int Status = 0;
  std::string Msg;
};

Error NewAuthDeniedError(int status);
Error NewRevokedError(int status, std::string msg);

// Classifies a non-success answer: 403 with error "CLIENT_REVOKED_OR_MISSING" (any case) is a
// RevokedError; 401/403 with error "forbidden" and message "invalid client credentials" (both
// trimmed, any case) is an AuthDeniedError; anything else gives the empty error.
Error ClassifyRefusal(int status, const APIErrorResponse& body);

}  // namespace pellomira::api
