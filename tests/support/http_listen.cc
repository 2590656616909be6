/*
 * Starts the accept loop and polls until it runs or has already returned, so a listen that fails
 * at once can't hang the caller.
 */
#include "support/http_listen.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace pellomira::testing {

std::thread ListenInBackground(httplib::Server& server) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, returned] {
    server.listen_after_bind();
    *returned = true;
  });
  while (!server.is_running() && !*returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace pellomira::testing
