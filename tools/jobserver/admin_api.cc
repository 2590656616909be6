/*
 * Maps HTTP requests under /admin/ onto the job server's state. A request first passes the
 * locality check, then body parsing if it is a POST or PUT, then its handler, whose Reply is
 * written as the response. Handlers for pairings, jobs and configured answers do their work inside
 * store.Update, reads included, and receive the state and, where needed, the current time from it.
 * Forced responses are kept outside the store and are called directly. The handlers capture both
 * objects by reference.
 */
#include "jobserver/admin_api.h"

#include <functional>
#include <string>

#include "base/strings.h"
#include "jobserver/configured_answers.h"
#include "jobserver/local_access.h"

namespace pellomira::jobserver {
namespace {

using Handler = std::function<Reply(const httplib::Request&)>;
using BodyHandler = std::function<Reply(const httplib::Request&, const Json& body)>;

// Registers routes so that each one goes through Guard; adding a route on the server directly
// would skip the locality check. It keeps no state of its own, so it may be destroyed once the
// routes are added.
class AdminRoutes {
 public:
  explicit AdminRoutes(httplib::Server& http) : http_(http) {}

  void Get(const std::string& pattern, Handler handle) {
    http_.Get(pattern, Guard(std::move(handle)));
  }
  void Delete(const std::string& pattern, Handler handle) {
    http_.Delete(pattern, Guard(std::move(handle)));
  }
  // POST, and PUT as its synonym, with a JSON object body (an empty body reads as {}).
  void Post(const std::string& pattern, BodyHandler handle, bool also_put = false) {
    // Adapts a handler that takes a body to the plain form Guard expects. A body that fails to
    // parse is answered here with the parser's message, and the handler does not run.
    auto with_body = [handle = std::move(handle)](const httplib::Request& req) {
      // Blanks alone also count as empty, so actions such as cancel or revoke can be posted
      // without a body.
      if (TrimView(req.body).empty()) return handle(req, Json::object());
      auto body = ParseObjectBody(req);
      return body.ok() ? handle(req, *body) : BadRequest(body.error().message());
    };
    // PUT takes a copy and must come first, because the POST line moves the handler away.
    if (also_put) http_.Put(pattern, Guard(with_body));
    http_.Post(pattern, Guard(std::move(with_body)));
  }

 private:
  // The check runs before the wrapped handler, and so before the body is parsed. A remote caller
  // gets 403 whatever it sent.
  static httplib::Server::Handler Guard(Handler handle) {
    return [handle = std::move(handle)](const httplib::Request& req, httplib::Response& res) {
      if (!IsLocalRequest(req)) {
        WriteReply(ApiError(403, "forbidden", "the admin API answers local requests only"), res);
        return;
      }
      WriteReply(handle(req), res);
    };
  }

  httplib::Server& http_;
};

Reply Listing(Json list) { return {200, std::move(list)}; }

void AddPairingRoutes(AdminRoutes& admin, Store& store) {
  admin.Get("/admin/pairings", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) { return Listing(s.registry.PairingsJson()); });
  });
  admin.Post("/admin/pairings/(approve|reject|expire)", [&store](const httplib::Request& req,
                                                                 const Json& body) {
    // Group 1 is the word from the path, such as "approve"; group 0 would be the whole path. Other
    // words match no route, so Decide sees only these three.
    std::string decision = req.matches[1];
    return store.Update([&](State& s, SysTime) { return s.registry.Decide(body, decision); });
  });
  admin.Get("/admin/clients", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) { return Listing(s.registry.ClientsJson()); });
  });
  admin.Post("/admin/clients/([^/]+)/revoke", [&store](const httplib::Request& req, const Json&) {
    std::string client = req.matches[1];
    // Revoking the client and releasing its jobs happen in one update, with the same time for
    // both. If Revoke answers anything but 200, the board is left alone.
    return store.Update([&](State& s, SysTime now) {
      Reply reply = s.registry.Revoke(client, now);
      if (reply.status == 200) s.board.ReleaseClient(client, now);
      return reply;
    });
  });
}

void AddJobRoutes(AdminRoutes& admin, Store& store) {
  admin.Get("/admin/jobs", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) { return Listing(s.board.JobsJson()); });
  });
  admin.Post("/admin/jobs", [&store](const httplib::Request&, const Json& body) {
    return store.Update([&](State& s, SysTime now) { return s.board.Enqueue(body, now); });
  });
  admin.Get("/admin/jobs/([^/]+)", [&store](const httplib::Request& req) {
    // The pattern takes a single path segment, so an id cannot contain a slash.
    std::string job = req.matches[1];
    return store.Update([&](State& s, SysTime) { return s.board.JobJson(job); });
  });
  admin.Post("/admin/jobs/([^/]+)/(cancel|pause|resume)", [&store](const httplib::Request& req,
                                                                   const Json&) {
    // For /admin/jobs/job-ok/cancel the groups are "job-ok" and "cancel".
    std::string job = req.matches[1];
    std::string action = req.matches[2];
    return store.Update([&](State& s, SysTime now) { return s.board.Control(job, action, now); });
  });
  admin.Get("/admin/dedupe", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) { return Listing(s.board.ClaimsJson()); });
  });
}

void AddAnswerRoutes(AdminRoutes& admin, Store& store) {
  admin.Get("/admin/config", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) {
      return s.runtime_config ? Reply{200, *s.runtime_config}
                              : NotFound("no runtime configuration");
    });
  });
  admin.Post(
      "/admin/config",
      [&store](const httplib::Request&, const Json& body) {
        // Checked before the store is touched, so a refused body leaves the previous configuration
        // in force.
        auto config = RuntimeConfigFromAdmin(body);
        if (!config.ok()) return BadRequest(config.error().message());
        return store.Update([&](State& s, SysTime) {
          s.runtime_config = *config;
          // The reply shows the configuration as converted and stored, which need not equal the
          // body that was sent.
          return Reply{200, *config};
        });
      },
      true);
  admin.Delete("/admin/config", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) {
      s.runtime_config.reset();
      return Reply{200, Json{{"ok", true}}};
    });
  });

  admin.Get("/admin/release", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) {
      Json requests = Json::array();
      for (const Json& request : s.release_requests) requests.push_back(request);
      // Unlike the configuration, an unset release is not an error: the answer is null with status
      // 200. The requests are an array even when none were seen.
      return Reply{200, Json{{"answer", s.release.value_or(Json())}, {"requests", requests}}};
    });
  });
  admin.Post(
      "/admin/release",
      [&store](const httplib::Request&, const Json& body) {
        auto release = ReleaseFromAdmin(body);
        if (!release.ok()) return BadRequest(release.error().message());
        return store.Update([&](State& s, SysTime) {
          s.release = *release;
          return Reply{200, *release};
        });
      },
      true);
  admin.Delete("/admin/release", [&store](const httplib::Request&) {
    return store.Update([](State& s, SysTime) {
      // Only the answer is dropped; the recorded requests stay.
      s.release.reset();
      return Reply{200, Json{{"ok", true}}};
    });
  });
}

void AddForceRoutes(AdminRoutes& admin, ForcedResponses& forced) {
  admin.Get("/admin/force",
            [&forced](const httplib::Request&) { return Listing(forced.PendingJson()); });
  // Add checks the description and builds the reply itself.
  admin.Post("/admin/force",
             [&forced](const httplib::Request&, const Json& body) { return forced.Add(body); });
  admin.Delete("/admin/force", [&forced](const httplib::Request&) {
    forced.Clear();
    return Reply{200, Json{{"ok", true}}};
  });
}

}  // namespace

void RegisterAdminApi(httplib::Server& http, Store& store, ForcedResponses& forced) {
  // A local is enough here, since the server keeps the wrapped handlers and they do not refer back
  // to this object.
  AdminRoutes admin(http);
  AddPairingRoutes(admin, store);
  AddJobRoutes(admin, store);
  AddAnswerRoutes(admin, store);
  AddForceRoutes(admin, forced);
}

}  // namespace pellomira::jobserver
