// The job server: the client API, the admin API, the pairing page and optionally a directory of
// files, over HTTP on one address. Tests run it in-process on port 0.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "jobserver/forced_responses.h"
#include "jobserver/store.h"

namespace pellomira::jobserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8787;        // 0: a free port
  std::string files_dir;  // served under /files/ when set
  StoreOptions store;
  Clock* clock = nullptr;  // the store's clock; null: SystemClock()
};

// Reads "ADDR:PORT" ("[::1]:PORT" for IPv6) into options.host and options.port.
// Errors: "invalid listen address ...".
Error ParseListenAddress(std::string_view text, ServerOptions& options);

class JobServer {
 public:
  explicit JobServer(ServerOptions options);
  ~JobServer();  // Stop()
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  // Loads the state file, binds the address and serves on a background thread. Call once.
  // Errors: the state file or the files directory cannot be read; the address cannot be bound
  // ("listen HOST:PORT: cannot bind").
  Error Start();
  // Stops serving and waits for the requests in flight. Safe to call more than once.
  void Stop();

  // The bound port (after Start).
  int Port() const { return port_; }
  // "http://HOST:PORT" (IPv6 literals in brackets).
  std::string BaseURL() const;
  Store& StateStore() { return store_; }

 private:
  ServerOptions options_;
  Store store_;
  ForcedResponses forced_;
  httplib::Server http_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = 0;
};

}  // namespace pellomira::jobserver
