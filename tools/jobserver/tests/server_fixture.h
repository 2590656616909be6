// A job server on a free loopback port with a clock the test moves, and a plain HTTP client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "jobserver/server.h"
#include "support/fake_clock.h"

namespace pellomira::jobserver::testing {

// An answer: status and body (parsed when it is JSON, else null).
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

struct Credentials {
  std::string client_id;
  std::string token;
  std::string Header() const { return "Client " + client_id + ":" + token; }
};

class ServerTest : public ::testing::Test {
 protected:
  // Starts the server; tests that need other options change options_ first and call it again.
  void SetUp() override;
  void StartServer();
  void TearDown() override { server_.reset(); }

  Answer Call(const std::string& method, const std::string& path, const Json* body = nullptr,
              const std::string& authorization = "", const httplib::Headers& extra = {});
  Answer Get(const std::string& path, const std::string& authorization = "") {
    return Call("GET", path, nullptr, authorization);
  }
  Answer Post(const std::string& path, const Json& body, const std::string& authorization = "") {
    return Call("POST", path, &body, authorization);
  }
  // A client call under /api/client/v1.
  Answer Api(const std::string& path, const Json& body, const Credentials& creds) {
    return Post("/api/client/v1" + path, body, creds.Header());
  }

  // Starts a pairing, approves it through the admin API and polls the credentials.
  Credentials Pair(const std::string& name = "test client");
  // Queues a job through the admin API; returns its id.
  std::string Enqueue(const Json& description);
  // Leases as `creds`; returns the "job" object (null when none).
  Json Lease(const Credentials& creds);
  std::string JobState(const std::string& job_id);

  pellomira::testing::FakeClock clock_;
  ServerOptions options_;
  std::unique_ptr<JobServer> server_;
};

}  // namespace pellomira::jobserver::testing
