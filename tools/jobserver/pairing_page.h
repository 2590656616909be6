// The pairing page a client's banner points to (/clients/new): a form that approves a code.
// Local requests only, like the admin API.
#pragma once

#include <httplib.h>

#include "jobserver/store.h"

namespace pellomira::jobserver {

// Adds GET and POST /clients/new to `http`; `store` must outlive it.
void RegisterPairingPage(httplib::Server& http, Store& store);

}  // namespace pellomira::jobserver
