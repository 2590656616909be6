/*
 * Tests the NickServ client at two levels. The plain tests call its helper functions on tables of
 * input: request checks, mail syntax, masking of notices, the unconfirmed error and password
 * generation. The fixture tests run whole TLS sessions, where a lambda given to the peer answers
 * the lines the client sends. Run aims the request at that peer, and the test then compares three
 * records: the returned outcome, the progress events collected in events_ and the lines the peer
 * received. Events pile up over the life of a fixture, so a test that loops over sessions has to
 * clear them first.
 */
#include "transfer/irc/manual_nickserv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "support/fake_clock.h"
#include "support/ports.h"
#include "transfer/irc/scripted_tls_services.h"

namespace pellomira::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The expected texts further down spell these values out again, for example in the REGISTER and
// VERIFY lines, so a change here has to be carried into those literals. The code has no colon,
// because the confirm check refuses one.
const std::string kPassword = "Secr3tPass";
const std::string kEmail = "me@example.org";
const std::string kCode = "abcdefghijkl";

// Builds a request that passes validation, so that a test states only what it changes. Host and
// port matter just for tests that call the client directly, since Run overwrites both.
NickServRequest Request(std::string action, int port = 6697) {
  NickServRequest r;
  r.Host = "127.0.0.1";
  r.Port = port;
  r.Nick = "me";
  r.Password = kPassword;
  r.Email = kEmail;
  r.Code = kCode;
  r.Action = std::move(action);
  return r;
}

// A refused request must give the same message from the validator alone and from the complete
// call, and the complete call must report no progress at all. The nick check also has to come
// before the action check.
TEST(ManualNickServ, ValidationInOrderBeforeAnyConnection) {
  struct Case {
    const char* name;
    // Applied to a valid register request, so a case holds nothing but its deviation.
    std::function<void(NickServRequest&)> change;
    std::string want;
  };
  // One text serves nick, password, host and port faults alike, so the case name is what tells a
  // failing row apart.
  const std::string bad_cfg = "invalid NickServ configuration";
  const std::string bad_mail = "valid registration email required";
  // The limits are probed just outside their range: ports 0 and 65536, and a nick of 129
  // characters. The long mail has 120 letters plus the 12 characters of the domain part, 132 in
  // all.
  const Case cases[] = {
      {"nick with space", [](auto& r) { r.Nick = "my nick"; }, bad_cfg},
      {"nick with colon", [](auto& r) { r.Nick = "me:x"; }, bad_cfg},
      {"nick too long", [](auto& r) { r.Nick = std::string(129, 'n'); }, bad_cfg},
      {"empty password", [](auto& r) { r.Password.clear(); }, bad_cfg},
      {"password with tab", [](auto& r) { r.Password = "a\tb"; }, bad_cfg},
      {"host with space", [](auto& r) { r.Host = "irc example"; }, bad_cfg},
      {"empty host", [](auto& r) { r.Host.clear(); }, bad_cfg},
      {"port 0", [](auto& r) { r.Port = 0; }, bad_cfg},
      {"port too big", [](auto& r) { r.Port = 65536; }, bad_cfg},
      {"bad nick beats bad action",
       [](auto& r) {
         // Two faults at once: the nick has to be reported and the unknown action must stay
         // unmentioned.
         r.Nick = "";
         r.Action = "drop";
       },
       bad_cfg},
      {"display name", [](auto& r) { r.Email = "Me <me@example.org>"; }, bad_mail},
      {"two addresses", [](auto& r) { r.Email = "me@example.org,you@example.org"; }, bad_mail},
      {"no domain", [](auto& r) { r.Email = "me@"; }, bad_mail},
      {"blank around", [](auto& r) { r.Email = " me@example.org"; }, bad_mail},
      {"mail too long", [](auto& r) { r.Email = std::string(120, 'm') + "@example.org"; },
       bad_mail},
      {"empty mail", [](auto& r) { r.Email.clear(); }, bad_mail},
      {"empty code",
       [](auto& r) {
         // The action has to change along with the code. An empty code is refused under confirm,
         // while the verify row below clears it too and passes.
         r.Action = "confirm";
         r.Code.clear();
       },
       "invalid confirmation code"},
      {"code with colon",
       [](auto& r) {
         r.Action = "confirm";
         r.Code = "ab:cd";
       },
       "invalid confirmation code"},
      {"unknown action", [](auto& r) { r.Action = "drop"; }, "invalid NickServ action"},
      {"register ok", [](auto&) {}, ""},
      {"verify needs no mail",
       [](auto& r) {
         // Mail and code are both unusable here, and verify still passes because it needs neither.
         r.Action = "verify";
         r.Email = "not a mail";
         r.Code.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    // The request is built afresh for each case, so one change cannot leak into the next row.
    NickServRequest r = Request("register", pellomira::testing::UnusedPort());
    c.change(r);
    EXPECT_EQ(ValidateNickServRequest(r).message(), c.want) << c.name;
    // Accepted requests stop here, as the full call would go on to open a connection.
    if (c.want.empty()) continue;
    int events = 0;
    // Set only after the validator ran. The counter is local to this pass, and the call returns
    // before it goes out of scope.
    r.OnProgress = [&](const NickServProgress&) { ++events; };
    ManualNickServOutcome out = ManualNickServ(Context::Background(), r);
    EXPECT_EQ(out.err.message(), c.want) << c.name;
    EXPECT_EQ(events, 0) << c.name << ": nothing may happen before the checks pass";
  }
}

// Only a bare address passes. A host without a dot and a bracketed address literal are accepted,
// while display names, angle brackets, comments and quoted local parts are refused although mail
// syntax in general knows them. Dots may not lead the local part, nor be doubled on either side of
// the at sign.
TEST(ManualNickServ, PlainMailAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"me@example.org", true},
      {"first.last+tag@mail.example.org", true},
      {"o'neil@example.org", true},
      {"me@localhost", true},
      {"me@[127.0.0.1]", true},
      {"Me <me@example.org>", false},
      {"<me@example.org>", false},
      {"me@example.org (me)", false},
      {"\"me\"@example.org", false},
      {"me..you@example.org", false},
      {".me@example.org", false},
      {"me@example..org", false},
      {"me@", false},
      {"@example.org", false},
      {"me", false},
      {"me@exa mple.org", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsPlainMailAddress(text), want) << text;
}

// Pins the form in which a notice may be shown: lower case, controls replaced, private values
// masked and at most 240 characters kept. Each control character becomes a blank and only the ends
// are trimmed, so a bold marker followed by a space leaves two blanks in the first row. The
// separators after code, key and token disappear together with the value they introduce.
TEST(ManualNickServ, RedactedNotices) {
  NickServRequest r = Request("register");
  // Written in mixed case while the notice has it in lower case: the masking must ignore letter
  // case.
  r.Code = "Zq9Code";
  const std::pair<std::string, std::string> cases[] = {
      {"\x02Me\x02 is now registered to Me@Example.org, with the password Secr3tPass.",
       "me  is now registered to [redacted], with the password [redacted]."},
      {"Visit https://nickserv.example/confirm?k=1 or mail other@host.example.net now",
       "visit [link redacted] or mail [email redacted] now"},
      {"Your code is 83hd7s, key: q1w2 and token=zz",
       "your code [redacted] key [redacted] and token [redacted]"},
      {"Type /msg NickServ CONFIRM k8s7d6f5 to finish, verify abc",
       "type /msg nickserv "
       "confirm [redacted] to "
       "finish, verify abc"},
      {"The code you got: zq9code", "the code you got: [redacted]"},
      {"tab\there\x01"
       "and\x7f  ",
       "tab here and"},
      {std::string(300, 'a'), std::string(240, 'a')},
      {"\xc2\x85x\xc3\xa9y", "x\xc3\xa9y"},
  };
  for (const auto& [notice, want] : cases) {
    EXPECT_EQ(RedactedNickServNotice(notice, r), want) << notice;
  }
  // Cut by characters, not bytes.
  std::string wide;
  // Each round adds one character of two bytes, giving 600 bytes. Keeping 240 characters leaves
  // 480 bytes, where a cut by bytes would leave 240 and could split a character.
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(RedactedNickServNotice(wide, r).size(), 480u);
}

// The advice is the same in both texts. Only the ending depends on the argument: an empty notice
// yields the fixed sentence about no recognized reply, any other is appended as it stands.
TEST(ManualNickServ, UnconfirmedTexts) {
  EXPECT_EQ(UnconfirmedNickServError("").message(),
            "NickServ registration outcome unconfirmed. Do not register again; return to IRC "
            "setup and use Verify for the saved nick. No NickServ reply was recognized.");
  EXPECT_EQ(UnconfirmedNickServError("please wait").message(),
            "NickServ registration outcome unconfirmed. Do not register again; return to IRC "
            "setup and use Verify for the saved nick. Last NickServ notice: please wait");
}

TEST(ManualNickServ, GeneratedPasswords) {
  const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%_-";
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 400; ++i) {
    auto pw = NewNickServPassword();
    // Must stop the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 18u);
    for (char c : *pw) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *pw;
      used.insert(c);
    }
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 400u);
  // 400 passwords of 18 characters make 7200 draws, about 112 for each of the 64 characters. With
  // even draws, a character that never shows up is practically impossible.
  EXPECT_EQ(used.size(), 64u) << "7200 draws reach every character of the alphabet";
}

// Scripted services: the test's answers to what the client sends.
class ScriptedDialogue : public ::testing::Test {
 protected:
  // Makes the TLS client accept the certificate the scripted peer presents. It has to be in place
  // before a session starts.
  void SetUp() override { setenv("SSL_CERT_FILE", ScriptedTLSServices::CertPath().c_str(), 1); }
  // The environment belongs to the whole process, so a value left behind would reach tests outside
  // this fixture. Unsetting it twice does no harm, which the certificate test relies on.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Runs one complete session against the peer. The request is taken by value, so the caller's
  // copy keeps its own host, port and callback.
  ManualNickServOutcome Run(ScriptedTLSServices& peer, NickServRequest r,
                            const Context& ctx = Context::Background()) {
    r.Host = "localhost";
    r.Port = peer.port();
    r.OnProgress = [this](const NickServProgress& p) { events_.push_back(p); };
    ManualNickServOptions opts;
    // Only the address is handed over; the clock is a fixture member and outlives the call.
    opts.clock = &clock_;
    return ManualNickServ(ctx, r, opts);
  }
  // Reduces the events to their kinds, in order of arrival, so that a test can compare the whole
  // course of a session.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Kind);
    return out;
  }
  // Keeps only what went to NickServ and cuts the 18 characters of "PRIVMSG NickServ :". Login
  // lines and PONG replies drop out; a test interested in those reads Received() itself.
  static std::vector<std::string> Requests(ScriptedTLSServices& peer) {
    std::vector<std::string> out;
    for (const auto& l : peer.Received())
      if (StartsWith(l, "PRIVMSG NickServ :")) out.push_back(l.substr(18));
    return out;
  }

  pellomira::testing::FakeClock clock_{pellomira::testing::FakeClock::Mode::kAuto};
  std::vector<NickServProgress> events_;
};

// Adds no line end, so a script that sends several lines has to put "\r\n" between them. The
// recipient matches the nick set by Request.
std::string Notice(const std::string& text) {
  return ":NickServ!NickServ@services.example NOTICE me :" + text;
}

// The peer repeats its demand for every REGISTER, so the client waits, retries once and then gives
// up instead of looping.
TEST_F(ScriptedDialogue, WaitDemandIsSatOutOnceThenFails) {
  ScriptedTLSServices peer([](const std::string& line) -> std::string {
    if (StartsWith(line, "PRIVMSG NickServ :REGISTER"))
      return Notice("You must be using this nick for at least 30 seconds before registering.");
    return "";
  });
  ManualNickServOutcome out = Run(peer, Request("register"));
  EXPECT_EQ(out.err.message(),
            "NickServ still requires a waiting period after one retry. The existing nick and "
            "password are unchanged. Notice: you must be using this nick for at least 30 seconds "
            "before registering.");
  EXPECT_THAT(Kinds(), ElementsAre("connecting", "connected", "ready", "sent", "notice", "waiting",
                                   "retry", "notice"));
  // Index 5 is the waiting event: 30 seconds demanded plus 2 gives 32.
  EXPECT_EQ(events_[5].WaitSeconds, 32) << "measured from the welcome, plus 2 s";
  EXPECT_THAT(Requests(peer), ElementsAre("REGISTER Secr3tPass me@example.org",
                                          "REGISTER Secr3tPass me@example.org"));
}

TEST_F(ScriptedDialogue, RetryAfterWaitRegistersAndIdentifies) {
  int registers = 0;
  ScriptedTLSServices peer([&](const std::string& line) -> std::string {
    if (StartsWith(line, "PRIVMSG NickServ :REGISTER")) {
      // Only the first REGISTER gets the demand: 20 seconds, announced as 22 below.
      if (++registers == 1) return Notice("Please wait 20 seconds to register this nick.");
      // The PING comes ahead of the decisive notice, so the client has to answer it while it still
      // waits for a reply.
      return "PING :keepalive\r\n" + Notice("Nickname registered. Thank you.");
    }
    if (StartsWith(line, "PRIVMSG NickServ :IDENTIFY"))
      return Notice("Password accepted - you are now identified.");
    return "";
  });
  ManualNickServOutcome out = Run(peer, Request("register"));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(out.result.Identified);
  // The login does not clear this flag: after a fresh registration both are set.
  EXPECT_TRUE(out.result.Pending);
  EXPECT_THAT(Kinds(), ElementsAre("connecting", "connected", "ready", "sent", "notice", "waiting",
                                   "retry", "notice", "notice", "identified"));
  EXPECT_EQ(events_[5].WaitSeconds, 22);
  EXPECT_THAT(Requests(peer),
              ElementsAre("REGISTER Secr3tPass me@example.org",
                          "REGISTER Secr3tPass me@example.org", "IDENTIFY Secr3tPass"));
  EXPECT_THAT(peer.Received(), ::testing::Contains("PONG :keepalive"));
}

// Runs one session per row and compares error, flags and requests. Rows with an empty request list
// fail during login, before anything reaches NickServ.
TEST_F(ScriptedDialogue, Outcomes) {
  struct Case {
    const char* name;
    NickServAction action;
    // Sent by the peer at the start. It may also be a refusal, or the word CLOSE, which ends the
    // connection.
    std::string welcome;
    std::string answer;  // to the request
    std::string want_err;
    bool identified;
    bool pending;
    std::vector<std::string> requests;
    // Used by rows that do not start with verify, since there IDENTIFY is a second step after the
    // request.
    std::string on_identify = "";  // answer to an IDENTIFY that follows the request
  };
  const std::string reg = "REGISTER Secr3tPass me@example.org";
  const std::string ident = "IDENTIFY Secr3tPass";
  const std::string welcome = ":srv 001 me :Welcome";
  // The first row asks for 2 minutes, 120 seconds against a limit of 65, so the session fails with
  // a single REGISTER and no retry. In the second row the connection drops after the registration
  // was accepted, which counts as success with Pending set and no login.
  const Case cases[] = {
      {"wait over the session limit",
       "register",
       welcome,
       Notice("You must be using this nick for at least 2 minutes before registering."),
       "NickServ requires more than 65 seconds of connection time, exceeding this registration "
       "session limit. Notice: you must be using this nick for at least 2 minutes before "
       "registering.",
       false,
       false,
       {reg}},
      {"registered, identification lost with the connection",
       "register",
       welcome,
       Notice("Nickname registered."),
       "",
       false,
       true,
       {reg, ident},
       "CLOSE"},
      {"mail sent",
       "register",
       welcome,
       Notice("An email containing nickname activation instructions has been sent to "
              "\x02me@example.org\x02."),
       "",
       false,
       true,
       {reg}},
      {"already registered",
       "register",
       welcome,
       Notice("\x02me\x02 is already registered."),
       "nick is already registered; use existing NickServ credentials",
       false,
       false,
       {reg}},
      {"rejected",
       "register",
       welcome,
       Notice("Registration failed: too many registrations."),
       "NickServ rejected the request. Notice: registration failed: too many registrations.",
       false,
       false,
       {reg}},
      {"verify unregistered",
       "verify",
       welcome,
       Notice("\x02me\x02 is not a registered nickname."),
       "NickServ confirms this nick is not registered. The saved credentials have not been "
       "changed; do not use Verify until registration succeeds.",
       false,
       false,
       {ident}},
      {"verify wrong password",
       "verify",
       welcome,
       Notice("Invalid password for \x02me\x02."),
       "NickServ rejected the request. Notice: invalid password for me.",
       false,
       false,
       {ident}},
      {"verify by mode +r", "verify", welcome, ":NickServ MODE me :+r", "", true, false, {ident}},
      {"nick taken",
       "register",
       ":srv 433 * me :Nickname is already in use",
       "",
       "nickname is not available; choose another nick",
       false,
       false,
       {}},
      {"server refuses",
       "register",
       "ERROR :Closing link: (me@127.0.0.1) [banned]",
       "",
       "IRC network rejected connection",
       false,
       false,
       {}},
      {"silent end before welcome",
       "verify",
       "CLOSE",
       "",
       "IRC registration handshake failed: EOF",
       false,
       false,
       {}},
      {"no recognised reply",
       "verify",
       welcome,
       Notice("Hello.") + "\r\nCLOSE",
       "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup "
       "and use Verify for the saved nick. Last NickServ notice: hello.",
       false,
       false,
       {ident}},
      // Another user naming NickServ speaks for nobody: only the real answer counts.
      {"someone else quotes a login",
       "verify",
       welcome,
       ":Mallory!m@host NOTICE me :NickServ: You are now identified for me.\r\n" +
           Notice("Invalid password for \x02me\x02."),
       "NickServ rejected the request. Notice: invalid password for me.",
       false,
       false,
       {ident}},
      {"someone else quotes a registration",
       "register",
       welcome,
       ":Mallory!m@host PRIVMSG me :nickserv says: Nickname registered.\r\n" +
           Notice("Registration failed: too many registrations."),
       "NickServ rejected the request. Notice: registration failed: too many registrations.",
       false,
       false,
       {reg}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all rows, so the events of the previous session must go.
    events_.clear();
    ScriptedTLSServices peer(
        [&](const std::string& line) {
          // Under verify the IDENTIFY is itself the request and falls through to the row's main
          // answer.
          if (c.action != "verify" && StartsWith(line, "PRIVMSG NickServ :IDENTIFY"))
            return c.on_identify;
          return StartsWith(line, "PRIVMSG NickServ :") ? c.answer : std::string();
        },
        c.welcome);
    ManualNickServOutcome out = Run(peer, Request(c.action));
    EXPECT_EQ(out.err.message(), c.want_err);
    EXPECT_EQ(out.result.Identified, c.identified);
    EXPECT_EQ(out.result.Pending, c.pending);
    EXPECT_EQ(Requests(peer), c.requests);
    // The mail row puts the address into the notice itself, so this loop does see masking at work
    // and not just harmless text.
    for (const auto& e : events_) {
      EXPECT_THAT(e.Message, ::testing::Not(HasSubstr(kPassword)));
      EXPECT_THAT(e.Message, ::testing::Not(HasSubstr(kEmail)));
    }
  }
}

// Confirm takes up to three requests here: CONFIRM is refused as an unknown command, then comes
// IDENTIFY, then VERIFY REGISTER with nick and code. The four runs combine a right or wrong key
// with an early or late 900.
TEST_F(ScriptedDialogue, ConfirmFallsBackToVerifyRegister) {
  // Atheme's answers: no CONFIRM, VERIFY REGISTER only once logged in, the numeric 900 once
  // the key is verified. Other services log the unverified account in at IDENTIFY already: that
  // 900 must not count as the verification of a wrong key.
  for (bool login_at_identify : {false, true}) {
    for (bool right_key : {true, false}) {
      SCOPED_TRACE(std::string(right_key ? "right key" : "wrong key") +
                   (login_at_identify ? ", 900 at IDENTIFY" : ""));
      events_.clear();
      ScriptedTLSServices peer([&](const std::string& line) -> std::string {
        if (line == "PRIVMSG NickServ :CONFIRM abcdefghijkl")
          return Notice("Invalid command. Use \x02/msg NickServ help\x02 for a command listing.");
        if (line == "PRIVMSG NickServ :IDENTIFY Secr3tPass") {
          std::string reply = Notice("You are now identified for \x02me\x02.");
          if (login_at_identify) reply += "\r\n:srv 900 me me!u@h me :You are now logged in as me";
          return reply;
        }
        if (line == "PRIVMSG NickServ :VERIFY REGISTER me abcdefghijkl") {
          if (!right_key) return Notice("Verification failed. Invalid key for \x02me\x02.");
          std::string reply = Notice("\x02me\x02 has now been verified.") + "\r\n" +
                              Notice("Thank you for verifying your e-mail address!");
          // When the 900 already came with IDENTIFY it is not sent again, so the right key has to
          // be recognised from the notices alone.
          if (!login_at_identify) reply += "\r\n:srv 900 me me!u@h me :You are now logged in as me";
          return reply;
        }
        return "";
      });
      ManualNickServOutcome out = Run(peer, Request("confirm"));
      EXPECT_THAT(Requests(peer), ElementsAre("CONFIRM abcdefghijkl", "IDENTIFY Secr3tPass",
                                              "VERIFY REGISTER me abcdefghijkl"));
      if (right_key) {
        ASSERT_FALSE(out.err) << out.err.message();
        EXPECT_TRUE(out.result.Identified);
        EXPECT_EQ(Kinds().back(), "identified");
      } else {
        EXPECT_EQ(out.err.message(),
                  "NickServ rejected the request. Notice: verification failed. invalid key for "
                  "me.");
        EXPECT_FALSE(out.result.Identified);
        // IDENTIFY did succeed in this run, yet no such event may appear, because the key itself
        // was refused.
        EXPECT_THAT(Kinds(), ::testing::Not(::testing::Contains("identified")));
      }
    }
  }
}

// CONFIRM is accepted but IDENTIFY never gets an answer, so the context's limit ends the session.
// The error says unconfirmed, while Pending keeps the fact that the first step went through.
TEST_F(ScriptedDialogue, TimeLimitAfterAcceptanceKeepsPending) {
  ScriptedTLSServices peer([](const std::string& line) -> std::string {
    if (StartsWith(line, "PRIVMSG NickServ :CONFIRM")) return Notice("Your nick is confirmed.");
    return "";
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  ManualNickServOutcome out = Run(peer, Request("confirm"), ctx);
  // Called only after the session has returned; an earlier call would end it before the time limit
  // does.
  cancel();
  EXPECT_EQ(out.err.message(),
            "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup "
            "and use Verify for the saved nick. Last NickServ notice: your nick is confirmed.");
  EXPECT_TRUE(out.result.Pending);
  EXPECT_THAT(Requests(peer), ElementsAre("CONFIRM abcdefghijkl", "IDENTIFY Secr3tPass"));
}

TEST_F(ScriptedDialogue, UntrustedCertificateIsRefused) {
  // Undoes SetUp for this test, and must come before Run so that the peer's certificate is unknown
  // to the client.
  unsetenv("SSL_CERT_FILE");
  ScriptedTLSServices peer([](const std::string&) { return std::string(); });
  ManualNickServOutcome out = Run(peer, Request("verify"));
  // Only the start is compared, since the rest describes the underlying failure.
  EXPECT_THAT(out.err.message(), ::testing::StartsWith("secure IRC connection failed: "));
  EXPECT_THAT(Kinds(), ElementsAre("connecting"));
  EXPECT_TRUE(Requests(peer).empty());
}

}  // namespace
}  // namespace pellomira::transfer
