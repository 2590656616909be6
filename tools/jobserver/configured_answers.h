// Answers the admin configures: the runtime configuration clients fetch, and the published
// release the update check sees.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace pellomira::jobserver {

// The RuntimeConfigResponse built from the admin's object: "client_name" (string, omitted when
// empty) and the integers "poll_interval_sec", "max_parallel_downloads",
// "bandwidth_limit_kib_per_sec", "heartbeat_interval_sec", "heartbeat_extend_sec",
// "dedupe_claim_ttl_sec" (0 when absent), in that order. Unknown keys and wrong types are
// refused.
Result<Json> RuntimeConfigFromAdmin(const Json& request);

// The release answer: {"status", "content_type", "body": {"version", "download_url"}} from the
// admin's "version" and "download_url" (strings, required), "status" (200) and "content_type"
// ("application/json"). Values are not checked further, so clients can be shown bad releases.
Result<Json> ReleaseFromAdmin(const Json& request);

}  // namespace pellomira::jobserver
