/*
 * Exercises the web side of NickServ registration, verification, reset and opting out, from the
 * HTTP form down to the stored network entry. A form goes through Post to a flow or a full server,
 * the flow reads and saves its settings in MemoryService, and an IRC dialogue returns an outcome
 * that becomes a redirect, an error page or the last event of a stream. The early tests replace
 * that dialogue with a lambda or FakeDialogue, while the later ones talk to a local IRC testbed or
 * to scripted TLS services. MemoryService is the state shared between the test's thread and the
 * server's, so tests judge a request by its answer and also by what is stored afterwards.
 */
#include "webui/nickserv_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "support/failing_random.h"
#include "support/fake_clock.h"
#include "support/http_listen.h"
#include "support/irc_testbed.h"
#include "support/log_capture.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/irc/reader.h"
#include "transfer/irc/scripted_tls_services.h"
#include "transfer/irc/session.h"
#include "webui/server.h"

namespace pellomira::webui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using transfer::ManualNickServOutcome;
using transfer::NickServProgress;
using transfer::NickServRequest;

// The configuration the flow reads and saves, in memory.
class MemoryService : public Service {
 public:
  // The same path is expected back in UpdateLocalSettings, so a save that touches one network has
  // to pass the download directory on unchanged.
  std::string DownloadDir() override { return "/dl"; }
  config::IRCConfig IRCConfig() override {
    std::lock_guard lock(mu_);
    return irc_;
  }
  Error Start() override { return {}; }
  Error StartRePair() override { return {}; }
  Error Stop() override { return {}; }
  Error TestConnection(const Context&) override { return {}; }
  // Replaces the whole configuration, as a save of the settings does. The expectations on dir,
  // auto_register and email run on the server's thread and catch a flow that alters global
  // settings while storing one network.
  Error UpdateLocalSettings(std::string dir, config::IRCConfig irc, bool auto_register,
                            std::string email) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so Saves() gives the number of attempts and not of
    // successes.
    ++saves_;
    EXPECT_EQ(dir, "/dl");
    EXPECT_FALSE(auto_register);
    EXPECT_EQ(email, "global@example.org") << "the global registration e-mail stays";
    // Returns before irc_ is assigned, so after a failed save the tests still read the old entry.
    if (fail_saves_) return Error::New("persist local settings: disk full");
    irc_ = irc.WithDefaults();
    // The global address arrives as an argument of its own, so it is put back after irc_ has been
    // replaced.
    irc_.RegistrationEmail = email;
    return {};
  }

  // Starts from an empty configuration with exactly one network. The global address must match the
  // one UpdateLocalSettings expects, or every save by the flow would be reported as a mismatch.
  void SetNetwork(config::IRCNetwork n) {
    std::lock_guard lock(mu_);
    irc_ = {};
    irc_.RegistrationEmail = "global@example.org";
    irc_.Networks = {std::move(n)};
    irc_ = irc_.WithDefaults();
  }
  // Gives a copy taken under the lock, so a test can keep it and compare it with a later state.
  // SetNetwork has to come first, since at(0) throws on an empty list.
  config::IRCNetwork Network() {
    std::lock_guard lock(mu_);
    return irc_.Networks.at(0);
  }
  // Edits the entry in place without counting a save. Dialogues call it to imitate a settings
  // change that happens while the flow is waiting for NickServ.
  void ChangeNick(const std::string& nick) {
    std::lock_guard lock(mu_);
    irc_.Networks.at(0).Nick = nick;
  }
  int Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  void FailSaves(bool fail) {
    std::lock_guard lock(mu_);
    fail_saves_ = fail;
  }

 private:
  // Guards the three fields below, which handlers on server threads and the test's own thread both
  // use.
  std::mutex mu_;
  config::IRCConfig irc_;
  int saves_ = 0;
  bool fail_saves_ = false;
};

config::IRCNetwork TLSNetwork(std::string host, int port, std::string nick) {
  config::IRCNetwork n;
  n.Name = "Test";
  n.Host = std::move(host);
  n.Port = port;
  n.TLS = true;
  n.Nick = std::move(nick);
  return n;
}

// Gives the state left by a registration that was sent but not confirmed. The network is taken by
// value, so the caller's entry stays as it was, and an empty password gives the broken state in
// which a retry has nothing to send.
config::IRCNetwork Pending(config::IRCNetwork n, std::string password = "Stored-Pass-42") {
  n.NickServ.RegistrationPending = true;
  n.NickServ.RequiresRegistration = true;
  n.NickServ.Password = std::move(password);
  n.RegistrationEmail = "stored@example.org";
  return n;
}

// A status of 0 means that no HTTP response came back. The events are filled only for a streamed
// answer, while body holds the raw text in both modes.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string type;
  std::vector<Json> events;
};

Answer Post(int port, const std::string& path, const httplib::Params& form, bool stream) {
  httplib::Client c("127.0.0.1", port);
  // Without a stream nothing is sent until the whole IRC dialogue is over, so the client must be
  // far more patient than for an ordinary page.
  c.set_read_timeout(std::chrono::seconds(150));
  // State-changing requests need an Origin equal to the server's own address, port included; a
  // foreign one gets 403, as MethodAndOrigin shows.
  httplib::Headers h{{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // The stream type stands second in the list on purpose: the flow has to find it among several
  // accepted types, not only when it is the whole header.
  if (stream) h.emplace("Accept", "text/plain, application/x-ndjson");
  auto r = c.Post(path, h, form);
  Answer a;
  // A transport error leaves the default answer, so the caller's status check fails instead of a
  // null response being dereferenced.
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.location = r->get_header_value("Location");
  a.type = r->get_header_value("Content-Type");
  if (StartsWith(a.type, "application/x-ndjson")) {
    for (const std::string& line : Split(r->body, "\n")) {
      // The piece after a closing newline is empty and is not an event.
      if (line.empty()) continue;
      auto j = ParseJson(line);
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) a.events.push_back(*j);
    }
  }
  return a;
}

std::vector<std::string> Kinds(const Answer& a) {
  std::vector<std::string> out;
  for (const Json& e : a.events) out.push_back(e["kind"].get<std::string>());
  return out;
}

// Exactly one final event, and it is the last.
void ExpectOneFinal(const Answer& a) {
  // Guards the front() and back() calls below against a stream without events.
  ASSERT_FALSE(a.events.empty());
  int finals = 0;
  for (const Json& e : a.events) {
    std::string k = e["kind"].get<std::string>();
    // The comparison adds 0 or 1. A count of one together with a final last event rules out a
    // final event earlier in the stream.
    finals += k == "done" || k == "error";
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Each event carries all four keys and no others, even where a value does not apply, such as
    // wait_seconds in a "starting" event. A new key in the stream format has to be added here in
    // its sorted place.
    EXPECT_THAT(keys, ElementsAre("kind", "location", "message", "wait_seconds"));
  }
  EXPECT_EQ(finals, 1);
  std::string last = a.events.back()["kind"].get<std::string>();
  EXPECT_TRUE(last == "done" || last == "error") << last;
  EXPECT_EQ(a.events.front()["kind"], "starting");
}

// The flow behind a bare HTTP server, with a replaceable IRC dialogue.
class FlowServer {
 public:
  // Builds a new flow for each request, so nothing carries over between requests except what svc_
  // and the dialogue hold. The handler captures this, so the object must stay in place while the
  // server runs.
  FlowServer(std::shared_ptr<MemoryService> svc, NickServManualFunc manual)
      : svc_(std::move(svc)), manual_(std::move(manual)) {
    access_ = *ConfigureAccess("127.0.0.1:0", "", false);
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      NickServFlow{svc_.get(), access_, nullptr, manual_, {}}.Serve(req, res);
    };
    // Both methods lead to the flow for any path, so a GET is refused by the flow's own 405 and
    // not by a missing route.
    http_.Post(".*", h);
    http_.Get(".*", h);
    // The port is bound before the listening thread starts, so port() is already valid when the
    // constructor returns.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = testing::ListenInBackground(http_);
  }
  // The stop has to come first, since join waits for the listening loop to end. The members that
  // the handler uses are destroyed only after that.
  ~FlowServer() {
    http_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<MemoryService> svc_;
  NickServManualFunc manual_;
  Access access_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// A dialogue that records its requests and answers as told.
struct FakeDialogue {
  // Filled on a server thread and read by the tests once the HTTP answer has arrived.
  std::vector<NickServRequest> calls;
  // The two flags select the result: {false, true} leads to notice=pending, a true first flag to
  // notice=identified whatever the second says, and two false flags without an error to the "no
  // confirmation" failure. The default is therefore a registration that is still pending.
  std::function<ManualNickServOutcome(const NickServRequest&)> answer = [](const NickServRequest&) {
    return ManualNickServOutcome{{false, true}, {}};
  };
  // The returned function captures this, so a FakeDialogue has to outlive its server; the tests
  // declare it first for that reason. A request is recorded before it is answered, so calls holds
  // it even while the answer is running.
  NickServManualFunc Func() {
    return [this](const Context&, const NickServRequest& r) {
      calls.push_back(r);
      return answer(r);
    };
  }
};

// Without a stream the dialogue still runs with the request's context: a browser that went
// away, or a server that stops, ends it.
TEST(NickServFlow, DialogueWithoutAStreamEndsWithTheRequest) {
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(Pending(TLSNetwork("irc.example.org", 6697, "mynick")));
  // Set on the request's thread and polled on the test's, hence atomic. The plain Error below it
  // is read only after the join.
  std::atomic<bool> started{false};
  Error seen;
  NickServManualFunc manual = [&](const Context& ctx, const NickServRequest&) {
    started = true;
    // The 30 seconds are an upper bound; the cancellation is meant to end the wait long before.
    ctx.WaitFor(std::chrono::seconds(30));
    seen = ctx.Err();
    return ManualNickServOutcome{{}, Errorf("IRC registration handshake failed: {}", seen)};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing has to listen on this port, because Serve is called directly. The address only has to
  // agree with the Host and Origin headers below, or the request would be refused before the
  // dialogue.
  Access access = *ConfigureAccess("127.0.0.1:1", "", false);
  httplib::Request req;
  req.method = "POST";
  req.path = "/irc/setup/verify";
  req.remote_addr = "127.0.0.1";
  req.headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}};
  req.params = {{"host", "irc.example.org"}};
  httplib::Response res;
  std::thread request(
      [&] { NickServFlow{svc.get(), access, nullptr, manual, {}, ctx}.Serve(req, res); });
  // Cancelling before this point could end the request without a running dialogue, and the test
  // would prove nothing about its context.
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }, std::chrono::seconds(10)));
  cancel();
  request.join();
  EXPECT_TRUE(Is(seen, kErrCanceled)) << seen.message();
  EXPECT_EQ(res.status, 502);
}

TEST(NickServFlow, RedirectTargets) {
  EXPECT_EQ(NickServRedirectTarget("irc.example.org", "pending"),
            "/irc/setup?network=irc.example.org&notice=pending");
  // The ampersand has to be escaped, or "c" would become a parameter of its own. An empty notice
  // still leaves its key in the address.
  EXPECT_EQ(NickServRedirectTarget("a b&c", ""), "/irc/setup?network=a+b%26c&notice=");
}

TEST(NickServFlow, ChecksBeforeAnyIRCTraffic) {
  // The two failure switches stand last with defaults, so most rows can leave them out.
  struct Case {
    const char* name;
    const char* path;
    config::IRCNetwork network;
    httplib::Params form;
    int status;
    std::string text;
    bool fail_saves = false;
    bool fail_random = false;
  };
  const auto net = TLSNetwork("irc.example.org", 6697, "mynick");
  auto plain_net = net;
  plain_net.TLS = false;
  auto no_nick = net;
  no_nick.Nick = "";
  auto configured = net;
  configured.NickServ.Password = "Old-Pass-1";
  auto pending_no_pw = Pending(net, "");
  const httplib::Params ok_reg{{"host", "irc.example.org"},
                               {"registration_email", "me@example.org"},
                               {"network_rules_ack", "yes"}};
  // Params is a multimap, so the old value must be erased first; emplace alone would send both.
  // For a key that the form lacks, such as "pad", the erase does nothing.
  auto with = [&](std::string key, std::string value) {
    httplib::Params p = ok_reg;
    p.erase(key);
    p.emplace(std::move(key), std::move(value));
    return p;
  };
  // Each row spoils one thing in a request that would otherwise go on to the dialogue. The consent
  // field must be "yes", so a checkbox's usual "on" is refused, and the long address has 120 + 12
  // = 132 characters. The host must match the stored spelling exactly here, whereas the reset
  // action in a later test accepts another case.
  const Case cases[] = {
      {"no host", "/irc/setup/register", net, with("host", "  "), 400, "network required"},
      {"unknown host", "/irc/setup/register", net, with("host", "other.example.org"), 400,
       "save the IRC network and nick first"},
      {"host in other case", "/irc/setup/register", net, with("host", "IRC.example.org"), 400,
       "save the IRC network and nick first"},
      {"no nick", "/irc/setup/register", no_nick, ok_reg, 400,
       "save the IRC network and nick first"},
      {"plain network", "/irc/setup/register", plain_net, ok_reg, 400,
       "NickServ registration requires a verified TLS connection"},
      {"rules not confirmed", "/irc/setup/register", net, with("network_rules_ack", "on"), 400,
       "confirm that the network permits this registration"},
      {"retry without pending", "/irc/setup/register-retry", net, ok_reg, 409,
       "no existing pending credentials for this nick"},
      {"retry pending without password", "/irc/setup/register-retry", pending_no_pw, ok_reg, 409,
       "no existing pending credentials for this nick"},
      {"register twice", "/irc/setup/register", Pending(net), ok_reg, 409,
       "registration is already pending; verify the nick before explicitly retrying with the "
       "saved credentials"},
      {"verify without pending",
       "/irc/setup/verify",
       net,
       {{"host", "irc.example.org"}},
       409,
       "no pending registration for this nick"},
      {"display name", "/irc/setup/register", net,
       with("registration_email", "Me <me@example.org>"), 400, "valid registration email required"},
      {"mail too long", "/irc/setup/register", net,
       with("registration_email", std::string(120, 'm') + "@example.org"), 400,
       "valid registration email required"},
      {"configured credentials", "/irc/setup/register", configured, ok_reg, 409,
       "this nick has configured credentials; use Verify or change the nick"},
      {"body too large", "/irc/setup/register", net, with("pad", std::string(4100, 'x')), 400,
       "invalid form"},
      {"password not stored", "/irc/setup/register", net, ok_reg, 500,
       "could not securely store pending registration", true},
      {"new e-mail not stored", "/irc/setup/register-retry", Pending(net), ok_reg, 500,
       "could not store registration email", true},
      {"no secure randomness", "/irc/setup/register", net, ok_reg, 500,
       "could not create secure credentials", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<MemoryService>();
    svc->SetNetwork(c.network);
    svc->FailSaves(c.fail_saves);
    // Randomness fails for as long as this object exists, so it is created only for the row that
    // asks for it and goes away with the iteration.
    std::optional<testing::FailingSecureRandom> failing_random;
    if (c.fail_random) failing_random.emplace();
    FakeDialogue fake;
    FlowServer server(svc, fake.Func());
    // Both modes use the same server and settings. That works because a refused request leaves the
    // stored entry unchanged, so the second one meets the same conditions.
    for (bool stream : {false, true}) {
      Answer a = Post(server.port(), c.path, c.form, stream);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.text + "\n") << "checks answer before a stream starts";
    }
    EXPECT_TRUE(fake.calls.empty());
    // Rows with failing saves do reach UpdateLocalSettings, and the attempt itself is counted, so
    // a zero can be expected only of the others.
    if (!c.fail_saves) {
      EXPECT_EQ(svc->Saves(), 0);
    }
  }
}

TEST(NickServFlow, MethodAndOrigin) {
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(TLSNetwork("irc.example.org", 6697, "mynick"));
  FakeDialogue fake;
  FlowServer server(svc, fake.Func());
  httplib::Client c("127.0.0.1", server.port());
  auto get = c.Get("/irc/setup/register");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "method not allowed\n");
  // The foreign Origin has to stop every one of these actions before it reads or changes anything,
  // which the save count at the end confirms.
  for (const char* path : {"/irc/setup/register", "/irc/setup/reset", "/irc/setup/unregistered"}) {
    auto post = c.Post(path, httplib::Headers{{"Origin", "http://evil.example"}},
                       httplib::Params{{"host", "irc.example.org"}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403) << path;
    EXPECT_EQ(post->body, "same-origin action required\n") << path;
  }
  EXPECT_EQ(svc->Saves(), 0);
}

TEST(NickServFlow, RegisterStoresCredentialsFirstAndRetryKeepsThem) {
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(TLSNetwork("irc.example.org", 6697, "mynick"));
  FakeDialogue fake;
  fake.answer = [&](const NickServRequest& r) {
    // What the dialogue uses is what is already stored.
    config::IRCNetwork n = svc->Network();
    EXPECT_TRUE(n.NickServ.RegistrationPending);
    EXPECT_EQ(n.NickServ.Password, r.Password);
    return ManualNickServOutcome{{false, true}, {}};
  };
  FlowServer server(svc, fake.Func());
  // The blanks around the address are deliberate: the stored entry and the dialogue must both
  // receive it trimmed.
  const httplib::Params form{{"host", "irc.example.org"},
                             {"registration_email", " me@example.org "},
                             {"network_rules_ack", "yes"}};
  Answer a = Post(server.port(), "/irc/setup/register", form, false);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/irc/setup?network=irc.example.org&notice=pending");
  config::IRCNetwork n = svc->Network();
  EXPECT_TRUE(n.NickServ.RegistrationPending);
  EXPECT_TRUE(n.NickServ.RequiresRegistration);
  // The credentials are stored but not yet in use; Enabled turns true only after NickServ has
  // identified the nick.
  EXPECT_FALSE(n.NickServ.Enabled);
  EXPECT_EQ(n.NickServ.Password.size(), 18u);
  EXPECT_EQ(n.RegistrationEmail, "me@example.org");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].Action, "register");
  EXPECT_EQ(fake.calls[0].Email, "me@example.org");
  EXPECT_EQ(fake.calls[0].Host, "irc.example.org");
  EXPECT_EQ(fake.calls[0].Port, 6697);
  EXPECT_EQ(fake.calls[0].Nick, "mynick");

  // The retry is allowed only because the first request left a pending entry with a password. On a
  // fresh network the same path gives 409.
  httplib::Params retry = form;
  retry.erase("registration_email");
  retry.emplace("registration_email", "new@example.org");
  a = Post(server.port(), "/irc/setup/register-retry", retry, false);
  EXPECT_EQ(a.status, 303);
  ASSERT_EQ(fake.calls.size(), 2u);
  // n was copied before the retry, so this compares the password sent now with the one generated
  // for the first registration.
  EXPECT_EQ(fake.calls[1].Password, n.NickServ.Password) << "retry keeps the password";
  EXPECT_EQ(svc->Network().RegistrationEmail, "new@example.org");
}

TEST(NickServFlow, VerifyOutcomes) {
  const auto pending = Pending(TLSNetwork("irc.example.org", 6697, "MyNick"));
  // The dialogue gets the settings service so that a row can change the stored nick while the flow
  // is waiting for its outcome.
  struct Case {
    const char* name;
    std::string code;
    std::function<ManualNickServOutcome(MemoryService&)> dialogue;
    bool fail_saves;
    int status;          // without a stream
    std::string result;  // the location, or the error text
    std::string action;
  };
  auto identified = [](MemoryService&) { return ManualNickServOutcome{{true, true}, {}}; };
  const std::string no_confirmation =
      "No confirmation received from NickServ. Return to IRC setup and use Verify for the saved "
      "nick; do not register again.";
  // A code decides the action: " k3y " is trimmed and sent as "confirm", while an empty one gives
  // "verify" with the stored password. After the dialogue the flow compares the nick again: MyNick
  // to mynick still counts as the same nick, but othernick gives 409 and the identity is not
  // stored.
  const Case cases[] = {
      {"identified by code", " k3y ", identified, false, 303,
       "/irc/setup?network=irc.example.org&notice=identified", "confirm"},
      {"identified by password", "", identified, false, 303,
       "/irc/setup?network=irc.example.org&notice=identified", "verify"},
      {"nick case changed only", "",
       [](MemoryService& s) {
         s.ChangeNick("mynick");
         return ManualNickServOutcome{{true, false}, {}};
       },
       false, 303, "/irc/setup?network=irc.example.org&notice=identified", "verify"},
      {"nick changed meanwhile", "",
       [](MemoryService& s) {
         s.ChangeNick("othernick");
         return ManualNickServOutcome{{true, false}, {}};
       },
       false, 409, "network changed during verification", "verify"},
      {"identity not saved", "", identified, true, 500, "could not save verified identity",
       "verify"},
      {"still pending", "",
       [](MemoryService&) {
         return ManualNickServOutcome{{false, true}, {}};
       },
       false, 303, "/irc/setup?network=irc.example.org&notice=pending", "verify"},
      {"no outcome", "", [](MemoryService&) { return ManualNickServOutcome{}; }, false, 502,
       no_confirmation, "verify"},
      {"dialogue error", "",
       [](MemoryService&) {
         return ManualNickServOutcome{{}, Error::New("IRC network rejected connection")};
       },
       false, 502, "IRC network rejected connection", "verify"},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " (stream)" : ""));
      auto svc = std::make_shared<MemoryService>();
      svc->SetNetwork(pending);
      FakeDialogue fake;
      fake.answer = [&](const NickServRequest&) {
        // Saves start to fail only once the dialogue is running, so the failure hits the save of
        // the verified identity and nothing earlier.
        svc->FailSaves(c.fail_saves);
        return c.dialogue(*svc);
      };
      FlowServer server(svc, fake.Func());
      Answer a = Post(server.port(), "/irc/setup/verify",
                      {{"host", "irc.example.org"}, {"confirmation_code", c.code}}, stream);
      ASSERT_EQ(fake.calls.size(), 1u);
      EXPECT_EQ(fake.calls[0].Action, c.action);
      EXPECT_EQ(fake.calls[0].Code, Trim(c.code));
      EXPECT_EQ(fake.calls[0].Password, "Stored-Pass-42");
      // The expected status is that of the plain answer; for a stream, 303 stands for a "done"
      // event and any other value for "error".
      bool ok = c.status == 303;
      if (stream) {
        // The status line goes out before the outcome is known, so a stream reports 200 even when
        // the dialogue fails, and only its last event tells the difference.
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.type, "application/x-ndjson; charset=utf-8");
        ExpectOneFinal(a);
        const Json& last = a.events.back();
        EXPECT_EQ(last["kind"], ok ? "done" : "error");
        EXPECT_EQ(last[ok ? "location" : "message"], c.result);
      } else if (ok) {
        EXPECT_EQ(a.status, 303);
        EXPECT_EQ(a.location, c.result);
      } else {
        EXPECT_EQ(a.status, c.status);
        // A substring is enough because a 502 comes as an HTML page around the message, while the
        // other errors are plain text.
        EXPECT_THAT(a.body, HasSubstr(c.result));
        if (c.status == 502) {
          EXPECT_EQ(a.type, "text/html; charset=utf-8");
        }
      }
      config::IRCNetwork n = svc->Network();
      // Only an identified result may change the entry. Every other row, the failed save included,
      // must leave it pending and not enabled, so that the user can verify again.
      bool saved = std::string(c.result).find("notice=identified") != std::string::npos;
      EXPECT_EQ(n.NickServ.Enabled, saved);
      EXPECT_EQ(n.NickServ.RegistrationPending, !saved);
      if (saved) {
        EXPECT_EQ(n.NickServ.Command, "IDENTIFY");
      }
    }
  }
}

TEST(NickServFlow, StreamCapsProgressButKeepsTheFinalEvent) {
  for (bool fails : {false, true}) {
    auto svc = std::make_shared<MemoryService>();
    svc->SetNetwork(Pending(TLSNetwork("irc.example.org", 6697, "mynick")));
    FakeDialogue fake;
    fake.answer = [&](const NickServRequest& r) {
      // Sends more progress events, each with a longer text, than the stream lets through.
      for (int i = 0; i < 50; ++i) r.OnProgress({"notice", std::string(600, 'n'), 0});
      if (fails) return ManualNickServOutcome{{}, Error::New(std::string(700, 'e'))};
      return ManualNickServOutcome{{false, true}, {}};
    };
    FlowServer server(svc, fake.Func());
    Answer a = Post(server.port(), "/irc/setup/verify", {{"host", "irc.example.org"}}, true);
    // 39 events are the opening "starting", 37 in between and the final one, so 13 of the 50
    // notices are dropped. The final event must not fall under that cap, or the browser would
    // never learn the result.
    ASSERT_EQ(a.events.size(), 39u);
    ExpectOneFinal(a);
    EXPECT_EQ(a.events[1]["message"].get<std::string>().size(), 500u);
    EXPECT_EQ(a.events.back()["kind"], fails ? "error" : "done");
    if (fails) {
      // The error text is cut like the notices, from 700 characters to 500, and still arrives as
      // the final event.
      EXPECT_EQ(a.events.back()["message"].get<std::string>(), std::string(500, 'e'));
    }
  }
}

TEST(NickServFlow, EventsAreSentAsTheyHappen) {
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(Pending(TLSNetwork("irc.example.org", 6697, "mynick")));
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; it tells the dialogue that the client has already received the first event.
  bool seen = false;
  FakeDialogue fake;
  fake.answer = [&](const NickServRequest& r) {
    r.OnProgress({"connecting", "", 0});
    std::unique_lock lock(mu);
    // Holds the dialogue until the client has read the event.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen; });
    // If the client never sees the event, the wait runs out with seen still false. The outcome
    // then has no flag set, and the check for notice=pending at the end fails.
    return ManualNickServOutcome{{false, seen}, {}};
  };
  FlowServer server(svc, fake.Func());
  std::string body = "host=irc.example.org";
  // The request is written by hand because Post returns only when the whole body is there, which
  // would hide whether events arrive early. Connection: close makes the server end the connection,
  // so that reading to the end can finish.
  std::string request =
      "POST /irc/setup/verify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nOrigin: http://127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAccept: application/x-ndjson\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int fd = pellomira::testing::ConnectTCP("127.0.0.1", server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(pellomira::testing::SendAll(fd, request));
  std::string got = pellomira::testing::ReadUntil(fd, "\"connecting\"");
  ASSERT_THAT(got, HasSubstr("\"connecting\"")) << "the first event did not arrive";
  EXPECT_THAT(got, HasSubstr("X-Accel-Buffering: no"));
  EXPECT_THAT(got, HasSubstr("\"starting\""));
  // The dialogue is still held at this point, so a final event here would mean the flow did not
  // wait for it.
  EXPECT_THAT(got, Not(HasSubstr("\"done\"")));
  {
    // The flag changes under the mutex, or the dialogue could miss the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    seen = true;
  }
  cv.notify_all();
  got += pellomira::testing::ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(got, HasSubstr("notice=pending"));
}

// Through the real server: the routes are registered behind the guard.
class RealServer : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Port() reports afterwards. An Error converts
  // to true when it is set, so ASSERT_FALSE means that the start succeeded.
  void Start(std::shared_ptr<MemoryService> svc) {
    svc_ = svc;
    auto s = Server::NewWithOptions("127.0.0.1:0", nullptr, svc, nullptr, "", false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // The server may be missing when Start failed, or when a test has already shut it down and
    // reset the pointer.
    if (server_) {
      EXPECT_FALSE(
          server_->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first));
    }
  }
  int Port() const { return server_->Port(); }
  std::shared_ptr<MemoryService> svc_;
  std::unique_ptr<Server> server_;
};

TEST_F(RealServer, ResetAndUseWithoutNickServ) {
  const auto net = TLSNetwork("irc.example.org", 6697, "mynick");
  // Here registration is required but not pending: the nick is known to be unregistered and a
  // password is left over. This is the state in which the user may choose to go without NickServ.
  auto requires_only = net;
  requires_only.NickServ.RequiresRegistration = true;
  requires_only.NickServ.Password = "Left-Over-1";
  struct Case {
    const char* name;
    const char* path;
    config::IRCNetwork before;
    std::string host;
    bool fail_saves;
    int status;
    std::string result;  // location or body
    bool pending, requires_registration;
    std::string password;
  };
  const std::string reset_fail =
      "could not save registration reset; check client logs and configuration filesystem\n";
  // A reset drops the pending mark and the password but keeps the requirement to register; only
  // "unregistered" lifts that. The reset finds the host in any case and redirects with the
  // spelling it was given. With nothing pending it still redirects, with an empty notice, and
  // leaves the password alone.
  const Case cases[] = {
      {"reset pending", "/irc/setup/reset", Pending(net), "IRC.example.org", false, 303,
       "/irc/setup?network=IRC.example.org&notice=reset", false, true, ""},
      {"reset without pending", "/irc/setup/reset", requires_only, "irc.example.org", false, 303,
       "/irc/setup?network=irc.example.org&notice=", false, true, "Left-Over-1"},
      {"reset unknown", "/irc/setup/reset", net, "other.example.org", false, 404,
       "unknown IRC network\n", false, false, ""},
      {"reset not saved", "/irc/setup/reset", Pending(net), "irc.example.org", true, 500,
       reset_fail, true, true, "Stored-Pass-42"},
      {"unregistered", "/irc/setup/unregistered", requires_only, "irc.example.org", false, 303,
       "/irc/setup?network=irc.example.org&notice=unregistered", false, false, ""},
      {"unregistered while pending", "/irc/setup/unregistered", Pending(net), "irc.example.org",
       false, 409, "no new unregistered nickname to enable\n", true, true, "Stored-Pass-42"},
      {"unregistered not required", "/irc/setup/unregistered", net, "irc.example.org", false, 409,
       "no new unregistered nickname to enable\n", false, false, ""},
      {"unregistered not saved", "/irc/setup/unregistered", requires_only, "irc.example.org", true,
       500, "could not save settings\n", false, true, "Left-Over-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<MemoryService>();
    svc->SetNetwork(c.before);
    svc->FailSaves(c.fail_saves);
    Start(svc);
    // Begins after the server has started, so the captured text covers this row's request and not
    // the start-up.
    pellomira::testing::LogCapture log;
    Answer a = Post(Port(), c.path, {{"host", c.host}}, false);
    EXPECT_EQ(a.status, c.status);
    // A redirect is judged by its target and any other answer by its full body, so result holds
    // whichever applies.
    EXPECT_EQ(a.status == 303 ? a.location : a.body, c.result);
    config::IRCNetwork n = svc->Network();
    EXPECT_EQ(n.NickServ.RegistrationPending, c.pending);
    EXPECT_EQ(n.NickServ.RequiresRegistration, c.requires_registration);
    EXPECT_EQ(n.NickServ.Password, c.password);
    EXPECT_FALSE(n.NickServ.Enabled);
    // The user sees only a general message, so the cause of the failed save has to be in the log
    // together with the network's host.
    if (std::string(c.name) == "reset not saved") {
      EXPECT_THAT(log.Text(),
                  HasSubstr("NickServ registration reset failed for network \"irc.example.org\": "
                            "persist local settings: disk full"));
    }
    // Each row starts a server of its own, so it is shut down here by hand. The reset pointer
    // makes the framework's own TearDown after the last row do nothing.
    TearDown();
    server_.reset();
  }
}

// The real services in e-mail verification mode, and a scripted one for wait demands.
pellomira::testing::IRCTestbed* Testbed() {
  // Started on first use and shared by all tests of the process, since a static local is
  // initialised once. A failed start is remembered as null, which SetUp then reports for each
  // test.
  static std::unique_ptr<pellomira::testing::IRCTestbed> bed = [] {
    auto started = pellomira::testing::IRCTestbed::Start({"--auth", "email"});
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(*started) : nullptr;
  }();
  return bed.get();
}

class WithServices : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_NE(Testbed(), nullptr);
    // Trust both the testbed and the scripted services.
    certs_.WriteFile("roots.pem", pellomira::testing::ReadFileOrEmpty(Testbed()->CertPath()) +
                                      pellomira::testing::ReadFileOrEmpty(
                                          transfer::ScriptedTLSServices::CertPath()));
    // OpenSSL takes its default trusted roots from this variable. It is set before any test starts
    // a server, so that the dialogues can verify both local certificates.
    setenv("SSL_CERT_FILE", certs_.Join("roots.pem").c_str(), 1);
  }
  void TearDown() override {
    // The server goes down before the variable is removed, so no dialogue is still running when
    // the trusted roots change back.
    RealServer::TearDown();
    unsetenv("SSL_CERT_FILE");
  }
  // The testbed keeps its accounts between tests, so a fixed nick could already be registered by
  // an earlier one.
  static std::string FreshNick() { return "ns" + RandomHex(4).value(); }

  // The key of the newest registration mail sent to `email`.
  static std::string MailedKey(const std::string& email) {
    std::string key;
    std::string dir = Testbed()->WorkDir() + "/mail/new";
    // Mail is delivered in the background, so the directory is scanned again until a key turns up.
    // If none does, the result stays empty and the callers assert on that.
    pellomira::testing::WaitUntil([&] {
      // With the error code a missing directory gives an empty range instead of an exception, so
      // the scan simply runs again.
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        std::string text = pellomira::testing::ReadFileOrEmpty(f.path());
        size_t at = text.find("VERIFY REGISTER ");
        if (text.find(email) == std::string::npos || at == std::string::npos) continue;
        // The mail quotes the command to send: in "VERIFY REGISTER somenick abc123" words 0 and 1
        // are the command, word 2 is the account and word 3 the key. With fewer than four words
        // the mail is passed over.
        std::vector<std::string> words = Fields(text.substr(at, 200));
        if (words.size() >= 4) key = words[3];
      }
      return !key.empty();
    });
    return key;
  }

  // No secret in any of the texts.
  static void ExpectNoSecrets(const std::vector<std::string>& texts,
                              const std::vector<std::string>& secrets) {
    for (const std::string& t : texts) {
      for (const std::string& s : secrets) {
        // An empty secret is part of every text and would fail the next check misleadingly, so it
        // is reported here as what it is.
        ASSERT_FALSE(s.empty());
        // Both sides are lowered, so a secret that was only changed in case is found too.
        EXPECT_THAT(ToLower(t), Not(HasSubstr(ToLower(s))));
      }
    }
  }

  pellomira::testing::TempDir certs_;
};

// Whether a download session built from the stored network entry gets into #regonly (only
// users logged in to a verified account may join).
bool JoinsRegisteredOnlyChannel(int port, const config::IRCNetwork& n) {
  transfer::XDCCOptions o;
  o.Nick = n.Nick;
  o.Host = n.Host;
  o.Port = port;
  o.TLS = true;
  o.Channel = "#regonly";
  o.Bot = "xbot";
  o.Package = 1;
  o.Filename = "file.bin";
  // Login data comes straight from the stored entry, so the join tests what a later download would
  // really send.
  o.NickServEnabled = n.NickServ.Enabled;
  o.NickServPassword = n.NickServ.Password;
  o.NickServCommand = n.NickServ.Command;
  o.ConnectTimeout = std::chrono::seconds(15);
  pellomira::testing::TempDir dir;
  bool joined = false;
  // The callback stands in for the transfer: it notes that the session got that far and returns at
  // once without fetching a file.
  transfer::XDCCOutcome out = transfer::DownloadXDCCToFile(
      Context::Background(), std::move(o), dir.Join("file.bin"), 0, nullptr,
      [&](transfer::XDCCSession& s) -> Result<transfer::DownloadResult> {
        joined = true;
        return transfer::DownloadResult{s.destination, 0};
      });
  return joined && out.result.ok();
}

TEST_F(WithServices, RegisterConfirmWithMailedCodeAndIdentify) {
  // Capturing starts before the server does, so the search for secrets at the end covers the whole
  // run.
  pellomira::testing::LogCapture log;
  auto svc = std::make_shared<MemoryService>();
  std::string nick = FreshNick();
  std::string email = nick + "@example.org";
  svc->SetNetwork(TLSNetwork("localhost", Testbed()->TLSPort(), nick));
  Start(svc);

  Answer reg = Post(
      Port(), "/irc/setup/register",
      {{"host", "localhost"}, {"registration_email", email}, {"network_rules_ack", "yes"}}, true);
  EXPECT_EQ(reg.status, 200);
  ExpectOneFinal(reg);
  std::vector<std::string> kinds = Kinds(reg);
  // Real services may send further notices, so only the presence of these kinds is checked, not
  // their number or order.
  EXPECT_THAT(kinds,
              ::testing::IsSupersetOf({"connecting", "connected", "ready", "sent", "notice"}));
  EXPECT_EQ(reg.events.back()["location"], "/irc/setup?network=localhost&notice=pending")
      << reg.body;
  config::IRCNetwork n = svc->Network();
  EXPECT_TRUE(n.NickServ.RegistrationPending);
  std::string password = n.NickServ.Password;
  ASSERT_EQ(password.size(), 18u);

  std::string key = MailedKey(email);
  ASSERT_FALSE(key.empty());
  Answer verify =
      Post(Port(), "/irc/setup/verify", {{"host", "localhost"}, {"confirmation_code", key}}, false);
  EXPECT_EQ(verify.status, 303) << verify.body;
  EXPECT_EQ(verify.location, "/irc/setup?network=localhost&notice=identified");
  n = svc->Network();
  EXPECT_FALSE(n.NickServ.RegistrationPending);
  EXPECT_FALSE(n.NickServ.RequiresRegistration);
  EXPECT_TRUE(n.NickServ.Enabled);
  EXPECT_EQ(n.NickServ.Command, "IDENTIFY");
  // Confirming must keep the password that was registered; a new one would lock the user out of
  // the account.
  EXPECT_EQ(n.NickServ.Password, password);
  EXPECT_TRUE(JoinsRegisteredOnlyChannel(Testbed()->TLSPort(), n))
      << "the stored password identifies a verified account";

  ExpectNoSecrets({reg.body, verify.body, verify.location, log.Text()}, {password, email, key});
}

// The real services: a wrong code never marks the nick verified, whatever the login numerics
// around the identification say; the mailed code still works afterwards.
TEST_F(WithServices, WrongCodeDoesNotVerifyTheNick) {
  auto svc = std::make_shared<MemoryService>();
  std::string nick = FreshNick();
  std::string email = nick + "@example.org";
  svc->SetNetwork(TLSNetwork("localhost", Testbed()->TLSPort(), nick));
  Start(svc);
  Answer reg = Post(
      Port(), "/irc/setup/register",
      {{"host", "localhost"}, {"registration_email", email}, {"network_rules_ack", "yes"}}, true);
  ASSERT_EQ(reg.events.back()["location"], "/irc/setup?network=localhost&notice=pending")
      << reg.body;
  std::string key = MailedKey(email);
  ASSERT_FALSE(key.empty());

  Answer wrong = Post(Port(), "/irc/setup/verify",
                      {{"host", "localhost"}, {"confirmation_code", "zzzzzzzzzzzz"}}, false);
  // Only the identified redirect is ruled out, since the exact failure depends on how the services
  // word their reply.
  EXPECT_NE(wrong.location, "/irc/setup?network=localhost&notice=identified") << wrong.body;
  config::IRCNetwork n = svc->Network();
  EXPECT_TRUE(n.NickServ.RegistrationPending);
  EXPECT_FALSE(n.NickServ.Enabled);
  // Switches on the stored password by hand and asks the services themselves. This tells a flow
  // that merely reported failure from an account that really is unverified.
  config::IRCNetwork as_if_verified = n;
  as_if_verified.NickServ.Enabled = true;
  as_if_verified.NickServ.Command = "IDENTIFY";
  EXPECT_FALSE(JoinsRegisteredOnlyChannel(Testbed()->TLSPort(), as_if_verified))
      << "the account is still unverified";

  // The wrong attempt left the password and the pending mark in place, so the mailed code can
  // still be used without registering again.
  Answer right =
      Post(Port(), "/irc/setup/verify", {{"host", "localhost"}, {"confirmation_code", key}}, false);
  EXPECT_EQ(right.location, "/irc/setup?network=localhost&notice=identified") << right.body;
  EXPECT_TRUE(svc->Network().NickServ.Enabled);
}

TEST_F(WithServices, RegisteredNickAndUnregisteredVerify) {
  pellomira::testing::LogCapture log;
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(TLSNetwork("localhost", Testbed()->TLSPort(), "testuser"));
  Start(svc);
  Answer reg = Post(Port(), "/irc/setup/register",
                    {{"host", "localhost"},
                     {"registration_email", "someone@example.org"},
                     {"network_rules_ack", "yes"}},
                    true);
  ExpectOneFinal(reg);
  EXPECT_EQ(reg.events.back()["kind"], "error");
  EXPECT_EQ(reg.events.back()["message"],
            "nick is already registered; use existing NickServ credentials");
  // Read before SetNetwork replaces the entry: the flow generated this password before it learned
  // that the nick was taken, and it must not show up in any output either.
  std::string password = svc->Network().NickServ.Password;

  const auto unregistered = Pending(TLSNetwork("localhost", Testbed()->TLSPort(), FreshNick()));
  svc->SetNetwork(unregistered);
  // Read back instead of using the local entry, because storing fills in defaults and the
  // comparison below covers the whole entry.
  const config::IRCNetwork before = svc->Network();
  int saves = svc->Saves();
  Answer verify = Post(Port(), "/irc/setup/verify", {{"host", "localhost"}}, true);
  ExpectOneFinal(verify);
  EXPECT_EQ(verify.events.back()["message"],
            "NickServ confirms this nick is not registered. The saved credentials have not been "
            "changed; do not use Verify until registration succeeds.");
  EXPECT_EQ(svc->Network(), before) << "nothing changed";
  EXPECT_EQ(svc->Saves(), saves);

  // The same refusal without a stream, to check that it becomes an error page and that this page
  // keeps the secrets out as well.
  Answer page = Post(Port(), "/irc/setup/verify", {{"host", "localhost"}}, false);
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  ExpectNoSecrets({reg.body, verify.body, page.body, log.Text()},
                  {password, "someone@example.org", "Stored-Pass-42"});
}

TEST_F(WithServices, WaitDemandThroughTheStream) {
  int registers = 0;
  // Called with the lines the dialogue sends. An empty string means no reply, and each REGISTER is
  // answered with the same demand to wait, so the retry cannot succeed.
  transfer::ScriptedTLSServices peer([&](const std::string& line) -> std::string {
    if (!StartsWith(line, "PRIVMSG NickServ :REGISTER")) return "";
    ++registers;
    return ":NickServ!s@services NOTICE me :You must be using this nick for at least 30 "
           "seconds before registering.";
  });
  pellomira::testing::FakeClock clock(pellomira::testing::FakeClock::Mode::kAuto);
  auto svc = std::make_shared<MemoryService>();
  svc->SetNetwork(TLSNetwork("localhost", peer.port(), "mynick"));
  // The bare server is used here because the dialogue needs its own options to run on the fake
  // clock. The clock and the peer are declared before it and so outlive its handlers.
  FlowServer server(svc, [&](const Context& ctx, const NickServRequest& r) {
    transfer::ManualNickServOptions opts;
    opts.clock = &clock;
    return transfer::ManualNickServ(ctx, r, opts);
  });
  Answer a = Post(server.port(), "/irc/setup/register",
                  {{"host", "localhost"},
                   {"registration_email", "me@example.org"},
                   {"network_rules_ack", "yes"}},
                  true);
  ExpectOneFinal(a);
  // With a scripted peer the exact order can be checked: the first REGISTER gives sent, notice and
  // waiting, the second gives retry and notice, and then the flow gives up.
  EXPECT_THAT(Kinds(a), ElementsAre("starting", "connecting", "connected", "ready", "sent",
                                    "notice", "waiting", "retry", "notice", "error"));
  // Index 6 is the "waiting" event. The wait is 32 seconds, two more than the 30 that NickServ
  // demands.
  EXPECT_EQ(a.events[6]["wait_seconds"], 32);
  EXPECT_THAT(a.events.back()["message"].get<std::string>(),
              ::testing::StartsWith("NickServ still requires a waiting period after one retry."));
  // One original attempt and one retry; a third REGISTER would mean the flow keeps pressing a
  // network that has asked it to wait.
  EXPECT_EQ(registers, 2);
  EXPECT_TRUE(svc->Network().NickServ.RegistrationPending) << "the stored registration stays";
}

}  // namespace
}  // namespace pellomira::webui
