// The identity of this installation, sent to the server with every lease and pairing request.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace pellomira::config {

// Makes sure cfg->InstanceID holds a version-4 UUID in lower case.
// - A stored id is accepted in any letter case and lower-cased in memory only; anything that
//   is not a version-4 UUID with the RFC 4122 variant fails with "invalid persisted
//   instance_id".
// - Without an id, a new random one is generated and persisted; when persisting fails the id
//   is cleared again and the error is "persist instance_id: <cause>". When the secure random
//   source fails nothing is changed and the error, "create instance_id: secure random source
//   failed", wraps kErrSecureRandom.
// Null: "client configuration missing".
Error EnsureInstanceID(Config* cfg);

}  // namespace pellomira::config
