// The client API under /api/client/v1 and the release endpoint /api/client-release/latest.
#pragma once

#include <httplib.h>

#include "jobserver/forced_responses.h"
#include "jobserver/store.h"

namespace pellomira::jobserver {

// Adds the routes to `http`. Authenticated calls need "Authorization: Client ID:TOKEN"; a body
// whose client_id names another client is refused with 403 "forbidden". A pending forced answer
// for an endpoint replaces its handling entirely. `store` and `forced` must outlive `http`.
void RegisterClientApi(httplib::Server& http, Store& store, ForcedResponses& forced);

}  // namespace pellomira::jobserver
