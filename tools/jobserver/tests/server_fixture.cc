/*
 * Runs a real JobServer inside the test process and talks to it over loopback HTTP. SetUp fills
 * options_ and starts the server; every helper then goes through Call, which opens a new client
 * for each request and turns the response into an Answer. Pair, Enqueue and Lease build on that to
 * put the server into a known state using only its public routes.
 */
#include "server_fixture.h"

namespace pellomira::jobserver::testing {

void ServerTest::SetUp() {
  options_.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; Call asks the server for the actual one.
  options_.port = 0;
  options_.store.board.lease_seconds = 60;
  options_.clock = &clock_;
  StartServer();
}

void ServerTest::StartServer() {
  // The old server is destroyed before the new one is built, so the two never run side by side.
  server_.reset();
  server_ = std::make_unique<JobServer>(options_);
  Error err = server_->Start();
  ASSERT_TRUE(err.ok()) << err.message();
}

Answer ServerTest::Call(const std::string& method, const std::string& path, const Json* body,
                        const std::string& authorization, const httplib::Headers& extra) {
  httplib::Client client("127.0.0.1", server_->Port());
  httplib::Headers headers = extra;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  std::string payload = body ? WriteJson(*body) : "";
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path, headers);
    if (method == "DELETE") return client.Delete(path, headers);
    if (method == "PUT") return client.Put(path, headers, payload, "application/json");
    // Any method other than GET, DELETE and PUT is sent as a POST.
    return client.Post(path, headers, payload, "application/json");
  };
  httplib::Result res = send();
  Answer answer;
  if (!res) {
    // Without a response the test is marked failed, but the caller goes on with status 0 and a
    // null body.
    ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
    return answer;
  }
  answer.status = res->status;
  answer.text = res->body;
  auto parsed = ParseJson(res->body);
  // A body that is not JSON is no failure: body stays null and text still holds it.
  if (parsed.ok()) answer.body = *parsed;
  return answer;
}

Credentials ServerTest::Pair(const std::string& name) {
  Answer start = Post("/api/client/v1/register/start", Json{{"client_name", name}});
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a result.
  EXPECT_EQ(start.status, 200) << start.text;
  Answer approve =
      Post("/admin/pairings/approve", Json{{"code", JsonString(start.body, "pairing_code")}});
  EXPECT_EQ(approve.status, 200) << approve.text;
  Answer poll = Post("/api/client/v1/register/poll",
                     Json{{"pairing_id", JsonString(start.body, "pairing_id")}});
  EXPECT_EQ(JsonString(poll.body, "status"), "APPROVED") << poll.text;
  return {JsonString(poll.body, "client_id"), JsonString(poll.body, "client_token")};
}

std::string ServerTest::Enqueue(const Json& description) {
  Answer answer = Post("/admin/jobs", description);
  EXPECT_EQ(answer.status, 201) << answer.text;
  return JsonString(answer.body, "job_id");
}

Json ServerTest::Lease(const Credentials& creds) {
  Answer answer = Api("/jobs/lease", Json{{"client_id", creds.client_id}}, creds);
  EXPECT_EQ(answer.status, 200) << answer.text;
  return answer.body.value("job", Json());
}

std::string ServerTest::JobState(const std::string& job_id) {
  return JsonString(Get("/admin/jobs/" + job_id).body, "state");
}

}  // namespace pellomira::jobserver::testing
