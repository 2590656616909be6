// Errors with which the worker tells its caller to pause the client, and the lost-lease error.
#pragma once

#include "base/error.h"

namespace pellomira::worker {

inline const Error kErrClientRevoked = Error::Sentinel("client revoked or deleted by server");
inline const Error kErrAuthSuspended = Error::Sentinel(
    "authentication suspended after repeated invalid credentials; re-pair required");
inline const Error kErrCompletionLeaseLost = Error::Sentinel("completion_lease_lost");

}  // namespace pellomira::worker
