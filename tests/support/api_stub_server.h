// A real HTTP server on 127.0.0.1 that answers each path with scripted JSON answers and records
// every request with its body. For the server client's tests, where the answers are the point.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellomira::testing {

struct StubRequest {
  std::string method, path, body, authorization, content_type;
};

class ApiStubServer {
 public:
  // Listens on a free loopback port. Unscripted paths answer 404 with an empty body. Paths
  // containing "/stall" hold the request until the server is destroyed. A POST to
  // "/moved/REST" answers 307 with Location "/REST".
  ApiStubServer();
  ~ApiStubServer();
  ApiStubServer(const ApiStubServer&) = delete;
  ApiStubServer& operator=(const ApiStubServer&) = delete;

  std::string URL() const;
  // Answers `path` with `status` and `body` from now on.
  void Answer(const std::string& path, int status, std::string body);
  // Answers `path` with these answers in turn; the last one repeats.
  void AnswerInTurn(const std::string& path, std::vector<std::pair<int, std::string>> answers);
  std::vector<StubRequest> Requests() const;
  // Blocks until a request waits in a "/stall" path.
  void WaitForStall();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_, stalled_cv_;
  bool stop_ = false;
  bool stalled_ = false;
  std::map<std::string, std::deque<std::pair<int, std::string>>> script_;
  std::vector<StubRequest> seen_;
};

}  // namespace pellomira::testing
