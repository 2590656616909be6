// The admin API under /admin/: JSON over HTTP for tests, demos and people trying the client.
// Only local requests are served (IsLocalRequest); others get 403.
#pragma once

#include <httplib.h>

#include "jobserver/forced_responses.h"
#include "jobserver/store.h"

namespace pellomira::jobserver {

// Adds the admin routes to `http`; `store` and `forced` must outlive it. The routes:
//   GET  /admin/pairings                          pairings with their codes and status
//   POST /admin/pairings/{approve|reject|expire}  {"code"} or {"pairing_id"}
//   GET  /admin/clients                           paired clients (never their tokens)
//   POST /admin/clients/{id}/revoke               refuse the client from now on
//   GET  /admin/jobs, POST /admin/jobs            list jobs; queue one (see JobFromDescription)
//   GET  /admin/jobs/{id}                         one job with its heartbeats and completions
//   POST /admin/jobs/{id}/{cancel|pause|resume}
//   GET  /admin/dedupe                            dedupe claims
//   GET|PUT|DELETE /admin/config                  the runtime configuration (404 when unset)
//   GET|PUT|DELETE /admin/release                 the release answer and the update checks seen
//   GET|POST|DELETE /admin/force                  forced answers (ForcedResponses::Add)
void RegisterAdminApi(httplib::Server& http, Store& store, ForcedResponses& forced);

}  // namespace pellomira::jobserver
