#pragma once

#include <httplib.h>

#include <thread>

namespace pellomira::testing {

// Runs server.listen_after_bind() on a thread of its own and returns once the accept loop runs:
// a stop() before that is lost, and the join would then wait forever.
std::thread ListenInBackground(httplib::Server& server);

}  // namespace pellomira::testing
