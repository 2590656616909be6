/*
 * Serves scripted answers from a background thread and logs what was asked. Handler threads and
 * the test share the script, the request log and the two flags, all under one mutex. A request is
 * logged first, then either held on a stall path or answered from the script; destruction releases
 * held requests before it joins the thread.
 */
#include "support/api_stub_server.h"

#include "support/http_listen.h"

namespace pellomira::testing {

ApiStubServer::ApiStubServer() {
  // Registered first: the catch-all routes would take these paths too.
  server_.Post("/moved/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type")});
    }
    res.status = 307;
    // The capture has no leading slash, so "/moved/api/x" redirects to "/api/x". A 307 makes the
    // client repeat the POST with its body.
    res.set_header("Location", "/" + req.matches[1].str());
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = ListenInBackground(server_);
}

ApiStubServer::~ApiStubServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so a stalled handler can't miss it between its check and its wait.
    // Without this, the held request would keep the join from finishing.
    stop_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string ApiStubServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ApiStubServer::Answer(const std::string& path, int status, std::string body) {
  AnswerInTurn(path, {{status, std::move(body)}});
}

void ApiStubServer::AnswerInTurn(const std::string& path,
                                 std::vector<std::pair<int, std::string>> answers) {
  std::lock_guard lock(mu_);
  script_[path] = {answers.begin(), answers.end()};
}

std::vector<StubRequest> ApiStubServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ApiStubServer::WaitForStall() {
  std::unique_lock lock(mu_);
  stalled_cv_.wait(lock, [this] { return stalled_; });
}

void ApiStubServer::Handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                   req.get_header_value("Content-Type")});
  if (req.path.find("/stall") != std::string::npos) {
    stalled_ = true;
    stalled_cv_.notify_all();
    // Waiting releases the mutex, so other requests are still served meanwhile.
    stop_cv_.wait(lock, [this] { return stop_; });
    return;
  }
  auto it = script_.find(req.path);
  if (it == script_.end() || it->second.empty()) {
    res.status = 404;
    return;
  }
  auto [status, body] = it->second.front();
  // The last answer stays in the queue, which is what makes it repeat.
  if (it->second.size() > 1) it->second.pop_front();
  res.status = status;
  if (!body.empty()) res.set_content(body, "application/json");
}

}  // namespace pellomira::testing
