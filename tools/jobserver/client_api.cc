/*
 * Connects the client's HTTP routes to the shared State and writes the outcome back as a response.
 * A request first passes the wrapper made by Route, where a pending forced answer can take the
 * handler's place. Otherwise a ClientApi method reads the path or body and runs a registry or
 * board call inside Store::Update, so that checking the credentials and acting on them see the
 * same state. The board and registry return a Reply, which the route lambda writes out; the
 * release endpoint fills in its response itself.
 */
#include "jobserver/client_api.h"

#include <functional>
#include <memory>
#include <string>

namespace pellomira::jobserver {
namespace {

constexpr size_t kMaxReleaseRequests = 50;
const std::string kPrefix = "/api/client/v1";

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Routes `pattern` to `handle`, unless the admin forced an answer for `endpoint`.
void Route(httplib::Server& http, bool post, const std::string& pattern, std::string endpoint,
           ForcedResponses& forced, HttpHandler handle) {
  // The closure runs long after Route has returned, so it owns the endpoint name and the handler;
  // the forced answers stay shared by reference.
  auto handler = [&forced, endpoint = std::move(endpoint), handle = std::move(handle)](
                     const httplib::Request& req, httplib::Response& res) {
    // Take consumes the answer, and the real handler is skipped along with its authentication and
    // state changes. A forced 500 on "complete", for example, leaves the attempt open, so the
    // client's repeated report still settles the job.
    if (auto answer = forced.Take(endpoint)) {
      res.status = answer->status;
      res.set_content(answer->body, answer->content_type.c_str());
      return;
    }
    handle(req, res);
  };
  if (post) {
    http.Post(pattern, std::move(handler));
  } else {
    http.Get(pattern, std::move(handler));
  }
}

class ClientApi {
 public:
  explicit ClientApi(Store& store) : store_(store) {}

  Reply RegisterStart(const httplib::Request& req) {
    return Unauthenticated(req, &Registry::Start);
  }

  Reply RegisterPoll(const httplib::Request& req) { return Unauthenticated(req, &Registry::Poll); }

  Reply Config(const httplib::Request& req) {
    // A GET has no body to parse, hence false: Authenticated then works with an empty object, and
    // its client_id comparison passes.
    return Authenticated(req, false, [](State& s, SysTime, const std::string&, const Json&) {
      return s.runtime_config ? Reply{200, *s.runtime_config}
                              : NotFound("no runtime configuration");
    });
  }

  Reply Lease(const httplib::Request& req) {
    return Authenticated(req, true,
                         [](State& s, SysTime now, const std::string& client, const Json& body) {
                           // The registry is told of the lease call before the board looks for
                           // work, so the call is noted even when no job is handed out.
                           s.registry.NoteLease(client, body, now);
                           return s.board.Lease(client, now);
                         });
  }

  Reply Claim(const httplib::Request& req) {
    return Authenticated(req, true,
                         [](State& s, SysTime now, const std::string& client, const Json& body) {
                           return s.board.Claim(client, body, now);
                         });
  }

  Reply Heartbeat(const httplib::Request& req) {
    // The first capture group of the route pattern is the job id. The lambda can hold it by
    // reference because Authenticated has finished with the call when it returns.
    std::string job = req.matches[1];
    return Authenticated(
        req, true, [&job](State& s, SysTime now, const std::string& client, const Json& body) {
          return s.board.Heartbeat(client, job, body, now);
        });
  }

  Reply Complete(const httplib::Request& req) {
    std::string job = req.matches[1];
    return Authenticated(
        req, true, [&job](State& s, SysTime now, const std::string& client, const Json& body) {
          return s.board.Complete(client, job, body, now);
        });
  }

  // Answers what the admin published, and remembers the request for inspection.
  void Release(const httplib::Request& req, httplib::Response& res) {
    // No credentials are asked for here. The request is recorded even if nothing is published, and
    // the release is copied out so that the response is written after the update has ended.
    std::optional<Json> release = store_.Update([&](State& s, SysTime now) {
      Json query = Json::object();
      // A parameter given twice keeps its later value: "a=1&a=2" is recorded as a = 2.
      for (const auto& [key, value] : req.params) query[key] = value;
      if (s.release_requests.size() >= kMaxReleaseRequests) s.release_requests.pop_front();
      s.release_requests.push_back(Json{{"received_at", TimeText(now)},
                                        {"query", std::move(query)},
                                        {"accept", req.get_header_value("Accept")}});
      return s.release;
    });
    if (!release) return WriteReply(NotFound("no release published"), res);
    res.status = static_cast<int>(JsonInt(*release, "status"));
    // The body goes out as JSON text whatever content type the admin chose; the type changes just
    // the header.
    res.set_content(WriteJson((*release)["body"]) + "\n",
                    JsonString(*release, "content_type").c_str());
  }

 private:
  using ClientCall = std::function<Reply(State&, SysTime, const std::string& client, const Json&)>;

  // Pairing calls: no credentials, a JSON object body.
  Reply Unauthenticated(const httplib::Request& req,
                        Reply (Registry::*call)(const Json&, SysTime)) {
    // An unreadable body is answered with 400 before the store is entered.
    auto body = ParseObjectBody(req);
    if (!body.ok()) return BadRequest(body.error().message());
    return store_.Update([&](State& s, SysTime now) { return (s.registry.*call)(*body, now); });
  }

  // Calls of a paired client: credentials first, then the body (when the call has one).
  Reply Authenticated(const httplib::Request& req, bool with_body, const ClientCall& call) {
    // Parsing happens outside the update, but a parse error is held back until the credentials
    // have been checked. A caller with bad credentials and a broken body therefore gets the
    // refusal, not a 400.
    Result<Json> body = with_body ? ParseObjectBody(req) : Result<Json>(Json::object());
    return store_.Update([&](State& s, SysTime now) -> Reply {
      AuthResult auth = s.registry.Authenticate(req.get_header_value("Authorization"));
      if (auth.refusal) return *auth.refusal;
      if (!body.ok()) return BadRequest(body.error().message());
      // Naming the client in the body is optional; when it is named, it must agree with the
      // credentials. The calls below receive the authenticated id, not the one from the body.
      std::string claimed = JsonString(*body, "client_id");
      if (!claimed.empty() && claimed != auth.client_id) {
        return ApiError(403, "forbidden", "client_id does not match the credentials");
      }
      return call(s, now, auth.client_id, *body);
    });
  }

  Store& store_;
};

}  // namespace

void RegisterClientApi(httplib::Server& http, Store& store, ForcedResponses& forced) {
  // The route closures share ownership, which keeps the ClientApi alive after this function
  // returns.
  auto api = std::make_shared<ClientApi>(store);
  auto add = [&](bool post, const std::string& path, std::string endpoint,
                 Reply (ClientApi::*call)(const httplib::Request&)) {
    Route(http, post, kPrefix + path, std::move(endpoint), forced,
          [api, call](const httplib::Request& req, httplib::Response& res) {
            WriteReply(((*api).*call)(req), res);
          });
  };
  add(true, "/register/start", "register_start", &ClientApi::RegisterStart);
  add(true, "/register/poll", "register_poll", &ClientApi::RegisterPoll);
  add(false, "/config", "config", &ClientApi::Config);
  add(true, "/jobs/lease", "lease", &ClientApi::Lease);
  add(true, "/dedupe/claim", "dedupe_claim", &ClientApi::Claim);
  // "[^/]+" limits the job id to one path segment, so "/jobs/a/b/heartbeat" does not match.
  add(true, "/jobs/([^/]+)/heartbeat", "heartbeat", &ClientApi::Heartbeat);
  add(true, "/jobs/([^/]+)/complete", "complete", &ClientApi::Complete);
  // Registered without the helper because the path lies outside kPrefix and the handler writes the
  // response directly instead of returning a Reply.
  Route(http, false, "/api/client-release/latest", "release", forced,
        [api](const httplib::Request& req, httplib::Response& res) { api->Release(req, res); });
}

}  // namespace pellomira::jobserver
