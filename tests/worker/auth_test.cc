// Credential refusals from the runtime configuration and the lease: three in a row suspend the
// worker, anything else in between starts the count again, a revocation ends it at once.
#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

class AuthTest : public RunnerTest {
 protected:
  // With a delay of its own, which the log names.
  void StartTimedRun() {
    StartRun([](RunnerOptions& r) { r.AuthRetryDelay = 20ms; });
  }
};

TEST_F(AuthTest, ConsecutiveRejectionsSuspend) {
  const Json kRevoked = {{"message", "client revoked or missing"},
                         {"error", "CLIENT_REVOKED_OR_MISSING"}};
  struct Case {
    const char* name;
    std::vector<Json> forced;
    Error want;
  } cases[] = {
      {"three lease refusals",
       {{{"endpoint", "lease"}, {"status", 401}, {"count", 3}}},
       kErrAuthSuspended},
      {"refresh and lease count together",
       {{{"endpoint", "config"}, {"status", 401}, {"count", 2}},
        {{"endpoint", "lease"}, {"status", 401}}},
       kErrAuthSuspended},
      {"revoked lease",
       {{{"endpoint", "lease"}, {"status", 403}, {"body", kRevoked}}},
       kErrClientRevoked},
      {"revoked refresh",
       {{{"endpoint", "config"}, {"status", 403}, {"body", kRevoked}}},
       kErrClientRevoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Admin("DELETE", "/admin/force").status, 200);
    for (const Json& f : c.forced) Force(f);
    int before_first = LogCount("(1/3)");
    int before_second = LogCount("(2/3)");
    StartTimedRun();
    ASSERT_TRUE(AdvanceUntil([&] { return RunEnded(0s); }));
    Error err = run_.get();
    runner_.reset();
    EXPECT_TRUE(Is(err, c.want)) << err.message();
    EXPECT_TRUE(Admin("GET", "/admin/force").body.empty()) << "every forced answer was asked for";
    if (Is(c.want, kErrAuthSuspended)) {
      EXPECT_EQ(LogCount("server rejected client authentication (1/3); retry in 20ms"),
                before_first + 1);
      EXPECT_EQ(LogCount("server rejected client authentication (2/3); retry in 20ms"),
                before_second + 1);
    }
  }
  EXPECT_EQ(LogCount("(3/3)"), 0) << "the third refusal suspends without waiting";
}

TEST_F(AuthTest, AnyOtherErrorRestartsTheCount) {
  for (const Json& f : {Json{{"endpoint", "lease"}, {"status", 401}, {"count", 2}},
                        Json{{"endpoint", "lease"}, {"status", 500}},
                        Json{{"endpoint", "lease"}, {"status", 401}}}) {
    Force(f);
  }
  StartTimedRun();
  // Refusals 1 and 2, a server error, then a refusal that counts as the first again; a worker
  // still running leases successfully afterwards.
  ASSERT_TRUE(AdvanceUntil([&] { return observer_->Count("poll ok") >= 1; }));
  EXPECT_FALSE(RunEnded(0s));
  Error err = StopRun();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  EXPECT_EQ(LogCount("lease error: POST /api/client/v1/jobs/lease failed: status=500"), 1);
  EXPECT_EQ(LogCount("(1/3)"), 2);
  EXPECT_EQ(LogCount("(2/3)"), 1);
}

}  // namespace
}  // namespace pellomira::worker::testing
