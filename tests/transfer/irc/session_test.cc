// The session's registration dialogue and option normalisation against a scripted server.
#include "transfer/irc/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Accepts one client on 127.0.0.1 and answers each received line with the handler's lines.
class ScriptedIRCServer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& line)>;
  // The listener is open before the thread starts, so Port() is valid and a client can connect as
  // soon as the constructor returns.
  explicit ScriptedIRCServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = pellomira::testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept that no client ever answered. The descriptor is closed only after
  // the join, so that the thread cannot use a number that was already given to something else.
  ~ScriptedIRCServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  // Every line the client sent; waits until the client closed its connection.
  std::vector<std::string> Received() {
    // Joining also makes the read of the list below sound without a lock, since the server thread
    // was its only writer. A second call finds nothing to join and returns the same list.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    ForEachLine(fd, [this, fd](const std::string& line) {
      received_.push_back(line);
      for (const std::string& reply : handler_(line)) {
        std::string data = reply + "\r\n";
        // A failed write ends only the replies to this line. The handler still returns true, so
        // lines the client sent before it hung up are read and recorded.
        if (write(fd, data.data(), data.size()) < 0) break;
      }
      return true;
    });
    close(fd);
  }
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

// The scripted server may still write when the client has hung up.
struct IgnoreSigpipe {
  // The signal's disposition belongs to the whole process, so the previous one is kept and put
  // back. While it is ignored, a write to a closed connection returns an error, which Serve
  // handles, instead of ending the test program.
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
  struct sigaction old {};
};

// These are options that pass normalisation, with no nick and no channel, so a test sets only what
// it is about. Without a channel the session sends no JOIN.
XDCCOptions baseOptions(int port) {
  XDCCOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Bot = "bot";
  o.Package = 3;
  o.Filename = "file.bin";
  o.ConnectTimeout = seconds(5);
  return o;
}

// Short pauses keep the dialogues quick; tests that measure a pause or a time-out set their own
// value on top.
XDCCSessionTimings fast() {
  XDCCSessionTimings t;
  t.read_slice = milliseconds(50);
  t.custom_nickserv_delay = milliseconds(10);
  t.identify_timeout = seconds(2);
  t.nick_pace = milliseconds(10);
  return t;
}

// Runs a session with normalised options; the stage ends it successfully once joined.
Error runSession(XDCCOptions o, std::string* nick = nullptr) {
  // Normalisation changes the options in place, but this is the function's own copy, so the
  // caller's options stay as they were. Its error is returned as it is, before any connection is
  // made.
  Error norm = NormalizeXDCCOptions(o);
  if (norm) return norm;
  auto r = RunXDCCSession(
      Context::Background(), o, "/tmp/unused", 0, nullptr,
      [&](XDCCSession& s) -> pellomira::Result<DownloadResult> {
        // The nick is copied out only when the stage is reached; after a failed registration the
        // caller's string keeps its old value.
        if (nick != nullptr) *nick = s.nick;
        return DownloadResult{};
      },
      fast());
  return r.ok() ? Error() : r.error();
}

// Answers like a server: 001 to the nick last asked for (each scripted server has its own
// thread), 366 for each JOIN.
std::vector<std::string> welcome(const std::string& line) {
  thread_local std::string nick = "*";
  if (StartsWith(line, "NICK ")) nick = line.substr(5);
  // The greeting waits for USER, so the nick it names is the one from the NICK line before it:
  // "NICK guest" and then USER give ":srv 001 guest :Welcome".
  if (StartsWith(line, "USER ")) return {":srv 001 " + nick + " :Welcome"};
  if (StartsWith(line, "JOIN ")) return {":srv 366 " + nick + " " + line.substr(5) + " :End"};
  return {};
}

TEST(XDCCSession, EmptyNickAndRealnameDefaults) {
  ScriptedIRCServer server(welcome);
  XDCCOptions o = baseOptions(server.Port());
  std::string nick;
  ASSERT_TRUE(runSession(o, &nick).ok());
  EXPECT_EQ(nick, "guest");
  auto got = server.Received();
  // With no channel set, these two lines are the entire conversation, so a stray extra command
  // would fail here.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "NICK guest");
  EXPECT_EQ(got[1], "USER guest 0 * :client");
}

TEST(XDCCSession, TakenNicksFollowTheCandidatesThenAppendTheirNumber) {
  int refusals = 0;
  ScriptedIRCServer server([&](const std::string& line) -> std::vector<std::string> {
    // Six refusals and one acceptance make the seven NICK lines counted below.
    if (StartsWith(line, "NICK ") && refusals < 6) {
      ++refusals;
      return {":srv 433 * " + line.substr(5) + " :Nickname is already in use."};
    }
    if (StartsWith(line, "NICK ")) return {":srv 001 " + line.substr(5) + " :Welcome"};
    // USER must stay unanswered: passing it to welcome() would send 001 at once and end the
    // registration while nicks are still being refused.
    if (StartsWith(line, "USER ")) return {};
    return welcome(line);
  });
  XDCCOptions o = baseOptions(server.Port());
  o.Nick = "alice";
  o.Channel = "#c";
  std::string nick;
  Error err = runSession(o, &nick);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> nicks;
  for (const std::string& l : server.Received()) {
    if (StartsWith(l, "NICK ")) nicks.push_back(l.substr(5));
  }
  ASSERT_EQ(nicks.size(), 7u);
  EXPECT_EQ(nicks[0], "alice");
  EXPECT_EQ(nicks[1], "alice_");
  // For the third and fifth nicks only the beginning is checked, as the test does not fix what
  // follows. The last two build on the nick before them and append their own position, 6 and then
  // 7.
  EXPECT_TRUE(StartsWith(nicks[2], "alice_"));
  EXPECT_EQ(nicks[3], "alice|2");
  EXPECT_TRUE(StartsWith(nicks[4], "alice|"));
  EXPECT_EQ(nicks[5], nicks[4] + "|6");
  EXPECT_EQ(nicks[6], nicks[5] + "|7");
  EXPECT_EQ(nick, nicks[6]);
}

// Another user's words during registration or the channel join neither ban us nor take our
// nick: the session goes on with the nick it asked for and sends nothing more.
TEST(XDCCSession, OthersChatterDuringRegistrationAndJoinChangesNothing) {
  struct Case {
    const char* after;  // the client's command the chatter follows
    std::string chatter;
  };
  // Each line has a nick!user@host prefix, so it comes from a user although its text imitates a
  // ban notice, a nick numeric or a closing ERROR. What counts is the prefix and the command, not
  // words found in the text.
  const Case cases[] = {
      {"USER", ":Mallory!m@host NOTICE alice :*** You are G-lined (3days): spamming"},
      {"USER", ":Mallory!m@host NOTICE alice :lol 433 haha"},
      {"USER", ":Mallory!m@host NOTICE alice :irc.example 436 alice :collision"},
      {"JOIN", ":Mallory!m@host PRIVMSG #c :*** You are G-lined (3days): spamming"},
      {"JOIN", ":Mallory!m@host PRIVMSG #c :ERROR :Closing link: (me@host) [G-lined: 2hours]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after) + ": " + c.chatter);
    ScriptedIRCServer server([&](const std::string& line) -> std::vector<std::string> {
      std::vector<std::string> out;
      // The chatter goes out ahead of the genuine reply, so the client reads it while it is still
      // waiting for 001 or for the end of the join.
      if (StartsWith(line, std::string(c.after) + " ")) out.push_back(c.chatter);
      for (const std::string& reply : welcome(line)) out.push_back(reply);
      return out;
    });
    XDCCOptions o = baseOptions(server.Port());
    o.Nick = "alice";
    o.Channel = "#c";
    std::string nick;
    Error err = runSession(o, &nick);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(nick, "alice");
    // Comparing the whole list proves that no second NICK and no other reaction was sent.
    EXPECT_EQ(server.Received(),
              (std::vector<std::string>{"NICK alice", "USER alice 0 * :client", "JOIN #c"}));
  }
}

TEST(XDCCSession, SASLDialogue) {
  ScriptedIRCServer server([](const std::string& line) -> std::vector<std::string> {
    if (line == "CAP REQ :sasl") return {":srv CAP * ACK :sasl"};
    // The challenge comes here with a leading colon and in the failure test below without one; the
    // client has to accept both forms.
    if (line == "AUTHENTICATE PLAIN") return {"AUTHENTICATE :+"};
    // This prefix also matches the line that names the mechanism, so the exact comparison above
    // has to come first.
    if (StartsWith(line, "AUTHENTICATE ")) {
      return {":srv 900 nick nick!u@h nick :You are now logged in as nick",
              ":srv 903 nick :SASL authentication successful"};
    }
    // The welcome is held back until the negotiation is closed: a client that forgets CAP END
    // would never be registered.
    if (line == "CAP END") return {":srv 001 nick :Welcome"};
    if (StartsWith(line, "USER ")) return {};
    return welcome(line);
  });
  XDCCOptions o = baseOptions(server.Port());
  o.Nick = "nick";
  o.SASLEnabled = true;
  o.SASLUsername = "  ";
  o.SASLPassword = "pw";
  o.NickServEnabled = true;  // no NickServ identification together with SASL
  o.NickServPassword = "other";
  ASSERT_TRUE(runSession(o).ok());
  auto got = server.Received();
  // Base64 of NUL "nick" NUL "pw": a blank account means the nick.
  EXPECT_NE(std::find(got.begin(), got.end(), "AUTHENTICATE AG5pY2sAcHc="), got.end());
  for (const std::string& l : got) EXPECT_FALSE(Contains(l, "NickServ")) << l;
}

TEST(XDCCSession, SASLFailureOnlyWithSASL) {
  {
    ScriptedIRCServer server([](const std::string& line) -> std::vector<std::string> {
      if (line == "CAP REQ :sasl") return {":srv CAP * ACK :sasl"};
      if (line == "AUTHENTICATE PLAIN") return {"AUTHENTICATE +"};
      if (StartsWith(line, "AUTHENTICATE ")) return {":srv 904 nick :SASL authentication failed"};
      return {};
    });
    XDCCOptions o = baseOptions(server.Port());
    o.SASLEnabled = true;
    o.SASLPassword = "bad";
    EXPECT_EQ(runSession(o).message(), "sasl_auth_failed");
    auto got = server.Received();
    // The negotiation is closed even though the login failed and the session ends with an error.
    EXPECT_NE(std::find(got.begin(), got.end(), "CAP END"), got.end());
  }
  // Without SASL the same numeric is ignored.
  ScriptedIRCServer server([](const std::string& line) -> std::vector<std::string> {
    // The stray numeric precedes 001, so it arrives while registration is still open, the moment
    // at which it could be mistaken for a failed login.
    if (StartsWith(line, "USER ")) return {":srv 904 nick :stray", ":srv 001 nick :Welcome"};
    return {};
  });
  EXPECT_TRUE(runSession(baseOptions(server.Port())).ok());
}

TEST(XDCCSession, CustomNickServCommandIsSentWithoutWaiting) {
  ScriptedIRCServer server(welcome);
  XDCCOptions o = baseOptions(server.Port());
  o.NickServEnabled = true;
  o.NickServPassword = "secret";
  o.NickServCommand = "LOGIN";
  o.Channel = "#c";
  ASSERT_TRUE(runSession(o).ok());
  auto got = server.Received();
  // The server has no answer to this message, so the JOIN that directly follows shows that the
  // client did not wait for one.
  auto login = std::find(got.begin(), got.end(), "PRIVMSG NickServ :LOGIN secret");
  ASSERT_NE(login, got.end());
  EXPECT_TRUE(StartsWith(*(login + 1), "JOIN #c"));
}

// A server that refuses every nick gets a bounded number of distinct, paced nicks, each within
// 30 bytes even for a 30-byte nick, and the session ends at once when they are used up.
TEST(XDCCSession, NickRefusedForEverIsBoundedAndPaced) {
  // Declared before the server, so it is destroyed after it: the signal stays ignored until the
  // server's thread has been joined.
  IgnoreSigpipe ignore_sigpipe;
  // The 30-byte nick has no room for a suffix, so its variants must replace characters instead of
  // growing.
  for (std::string start : {std::string("alice"), std::string(30, 'n')}) {
    SCOPED_TRACE(start);
    std::mutex mu;
    std::vector<SteadyClock::time_point> times;
    ScriptedIRCServer server([&](const std::string& line) -> std::vector<std::string> {
      if (!StartsWith(line, "NICK ")) return {};
      std::lock_guard lock(mu);
      times.push_back(SteadyClock::now());
      return {":srv 433 * " + line.substr(5) + " :Nickname is already in use."};
    });
    XDCCOptions o = baseOptions(server.Port());
    o.Nick = start;
    // The limit is generous so that running out of candidates ends the session, not the time-out.
    o.ConnectTimeout = seconds(20);
    Error norm = NormalizeXDCCOptions(o);
    ASSERT_FALSE(norm) << norm.message();
    XDCCSessionTimings t = fast();
    t.nick_pace = milliseconds(30);
    // Registration never succeeds, so no stage is needed. The call bypasses runSession because
    // this test needs its own pace.
    auto r = RunXDCCSession(Context::Background(), o, "/tmp/unused", 0, nullptr, nullptr, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("irc_handshake_failed: irc_nick_unavailable: {} nicks refused",
                          kMaxNickCandidates));
    std::vector<std::string> nicks;
    for (const std::string& l : server.Received()) {
      if (StartsWith(l, "NICK ")) nicks.push_back(l.substr(5));
    }
    ASSERT_EQ(nicks.size(), kMaxNickCandidates);
    std::set<std::string> distinct(nicks.begin(), nicks.end());
    // A nick offered twice would shrink the set and show here.
    EXPECT_EQ(distinct.size(), nicks.size());
    for (const std::string& n : nicks) EXPECT_LE(n.size(), 30u) << n;
    std::lock_guard lock(mu);
    // Over the whole run: one late arrival must not read as a missing pause.
    ASSERT_GE(times.size(), 3u);
    // The measurement starts at the second NICK, which leaves size minus 2 gaps: 10 arrivals give
    // 8 gaps and at least 200 ms. Asking for 25 ms per gap instead of the configured 30 leaves
    // room for uneven arrival times.
    EXPECT_GE(times.back() - times[1], milliseconds(25) * static_cast<int>(times.size() - 2));
  }
}

// A 10 MB line without a line end during registration ends the session with a protocol error.
TEST(XDCCSession, OverlongLineEndsRegistration) {
  IgnoreSigpipe ignore_sigpipe;
  ScriptedIRCServer server([](const std::string& line) -> std::vector<std::string> {
    // Serve adds the line end only after all of this text, so the client must give up at its limit
    // of 8192 bytes and not wait for the line to finish.
    if (StartsWith(line, "USER ")) return {":srv NOTICE * :" + std::string(10 * 1000 * 1000, 'x')};
    return {};
  });
  XDCCOptions o = baseOptions(server.Port());
  Error err = runSession(o);
  // The specific cause can still be found through the handshake error that wraps it.
  EXPECT_TRUE(Is(err, kErrIRCLineTooLong)) << err.message();
  EXPECT_EQ(err.message(),
            "irc_handshake_failed: irc_line_too_long: more than 8192 bytes without a line end");
}

TEST(XDCCSession, RegistrationTimeoutAndClose) {
  ScriptedIRCServer silent([](const std::string&) { return std::vector<std::string>{}; });
  XDCCOptions o = baseOptions(silent.Port());
  // The server reads everything but never answers, so this limit alone ends the registration.
  o.ConnectTimeout = milliseconds(200);
  Error err = runSession(o);
  EXPECT_EQ(err.message(), "irc_handshake_failed: nickserv_handshake_timeout");
}

TEST(NormalizeXDCCOptions, DefaultsChecksAndEnvironment) {
  XDCCOptions o = baseOptions(6667);
  // The blanks are trimmed and, as a nick may not begin with a digit, a "u" is put in front. The
  // user name then follows the corrected nick.
  o.Nick = " 9lives ";
  o.Channel = "main";
  o.PrerequisiteChannels = {"#pre", "#MAIN"};
  // The switches are read without regard to case or surrounding blanks, as this value and the last
  // one show.
  setenv("PELLOMIRA_DCC_REVERSE_ENABLED", "Yes ", 1);
  setenv("PELLOMIRA_DCC_PORT_MIN", "40000", 1);
  setenv("PELLOMIRA_DCC_PORT_MAX", "40010", 1);
  setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", " TRUE", 1);
  ASSERT_TRUE(NormalizeXDCCOptions(o).ok());
  EXPECT_EQ(o.Nick, "u9lives");
  EXPECT_EQ(o.Username, "u9lives");
  EXPECT_EQ(o.Realname, "client");
  EXPECT_EQ(o.Channel, "#main");
  // "#MAIN" is kept although it differs from the main channel only in case; normalisation does not
  // drop it as a duplicate.
  EXPECT_EQ(o.PrerequisiteChannels, (std::vector<std::string>{"#pre", "#MAIN"}));
  EXPECT_EQ(o.DownloadMethod, "xdcc_numeric");
  // This value was set by baseOptions and survives, while the two below were left unset and
  // receive their defaults.
  EXPECT_EQ(o.ConnectTimeout, seconds(5));
  EXPECT_EQ(o.OfferTimeout, seconds(120));
  EXPECT_EQ(o.DCCTimeout, seconds(20));
  EXPECT_TRUE(o.ReverseDCCEnabled);
  EXPECT_EQ(o.PortMin, 40000);
  EXPECT_EQ(o.PortMax, 40010);
  EXPECT_TRUE(o.AllowPrivateDCC);

  XDCCOptions off = baseOptions(6667);
  off.ReverseDCCEnabled = true;
  setenv("PELLOMIRA_DCC_REVERSE_ENABLED", "maybe", 1);
  setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", "no", 1);
  ASSERT_TRUE(NormalizeXDCCOptions(off).ok());
  // "maybe" is not a recognised word, so the option keeps the value it had before normalisation.
  EXPECT_TRUE(off.ReverseDCCEnabled);
  EXPECT_FALSE(off.AllowPrivateDCC);
  // The environment is shared by the whole test program, so the switches are removed again. The
  // port variables stay for now because the loop below builds on them.
  unsetenv("PELLOMIRA_DCC_REVERSE_ENABLED");
  unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE");

  // A reverse-DCC port outside 1024..65535 is refused, not cut to 16 bits.
  for (const char* bad : {"70000", "80", "0", "-1"}) {
    SCOPED_TRACE(bad);
    setenv("PELLOMIRA_DCC_PORT_MAX", bad, 1);
    XDCCOptions x = baseOptions(6667);
    EXPECT_EQ(NormalizeXDCCOptions(x).message(),
              fmt::format("reverse_dcc_port_range_invalid: PELLOMIRA_DCC_PORT_MAX={} is outside "
                          "1024-65535",
                          bad));
  }
  unsetenv("PELLOMIRA_DCC_PORT_MIN");
  unsetenv("PELLOMIRA_DCC_PORT_MAX");

  struct Case {
    std::function<void(XDCCOptions&)> change;
    std::string err;
  };
  const Case cases[] = {
      {[](XDCCOptions& x) { x.Bot = " "; }, "xdcc_missing_fields"},
      {[](XDCCOptions& x) { x.Filename = ""; }, "xdcc_missing_fields"},
      {[](XDCCOptions& x) { x.Package = 0; }, "xdcc_missing_fields"},
      {[](XDCCOptions& x) { x.Host = ""; }, "xdcc_missing_fields"},
      {[](XDCCOptions& x) { x.DownloadMethod = "ftp"; }, "unsupported irc download_method"},
      {[](XDCCOptions& x) { x.DownloadMethod = "irc_command"; }, "invalid irc_command source"},
      {[](XDCCOptions& x) { x.NickServPassword = "pw\r\nQUIT"; },
       "irc_value_invalid: nickserv password contains CR, LF or NUL"},
      {[](XDCCOptions& x) { x.PrerequisiteChannels = {"#a\nJOIN #b"}; },
       "irc_value_invalid: channel contains CR, LF or NUL"},
  };
  // Every case starts from fresh, valid options, so the error can come only from the one field it
  // changes. The two values with line breaks are refused because an IRC command ends at a line
  // break and the rest would be read as another command.
  for (const Case& c : cases) {
    XDCCOptions x = baseOptions(6667);
    c.change(x);
    EXPECT_EQ(NormalizeXDCCOptions(x).message(), c.err);
  }
}

TEST(DownloadXDCCToFile, LogsTheFailureAndCreatesTheDirectory) {
  testing::TempDir dir;
  testing::LogCapture log;
  XDCCOptions o = baseOptions(1);  // nothing listens on port 1
  o.Channel = "#c";
  auto progress = std::make_shared<Progress>();
  // These counts are set beforehand so that the test can recognise them in the log record: the
  // failure report takes its numbers from the progress object the caller passed.
  progress->Downloaded = 5;
  progress->Expected = 9;
  XDCCOutcome out =
      DownloadXDCCToFile(Context::Background(), o, dir.Join("a/b/file.bin"), 0, progress);
  std::vector<std::string> records = log.Records();
  ASSERT_FALSE(out.result.ok());
  // The failure happens while connecting, before any dialogue, so the message has no handshake
  // prefix.
  EXPECT_EQ(out.result.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(out.progress, progress);
  // Both missing levels exist although the connection failed, so the directory is made whether or
  // not a download follows.
  EXPECT_TRUE(testing::Exists(dir.Join("a/b")));
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(Contains(records.back(),
                       "XDCC session failed: host=127.0.0.1 channel=#c bot=bot package=3 "
                       "downloaded=5 expected=9 err=dial tcp 127.0.0.1:1: connect: connection "
                       "refused"))
      << records.back();
}

// Registration as the common daemon families answer it (from their documented behaviour; ngIRCd
// and InspIRCd also as seen on the testbeds): a nick that is too long is refused with 432
// (ngIRCd names its limit, InspIRCd does not) or cut silently to the limit, which only the
// target of 001 shows (hybrid, ratbox, solanum, UnrealIRCd); PING cookies before 001 (ngIRCd,
// UnrealIRCd, hybrid); 005 NICKLEN after 001.
struct FakeDaemon {
  size_t nicklen = 30;
  bool truncates = false;
  std::string too_long = "Erroneous Nickname";
  std::string taken_text = "Nickname is already in use.";
  bool ping_cookie = false;
  // These are compared as whole nicks after any cut, unlike the prefixes below.
  std::set<std::string> taken;
  std::set<std::string> refused;      // prefixes of nicks refused with 432 whatever their length
  std::vector<std::string> greeting;  // sent before anything else (NOTICE AUTH, ...)

  // The last accepted nick; it stays empty while each one is refused, and that holds back the
  // welcome.
  std::string nick;
  bool user = false, cookie_sent = false, cookie_ok = false, welcomed = false, greeted = false;

  // Takes one client line, updates the state and returns the lines to send. The greeting, the
  // answer to the command, the cookie and the welcome are added in this order, so a single line
  // can trigger several of them.
  std::vector<std::string> Answer(const std::string& line) {
    std::vector<std::string> out;
    if (!greeted) {
      greeted = true;
      out = greeting;
    }
    if (StartsWith(line, "NICK ")) {
      std::string want = line.substr(5);
      // The cut comes before the checks, so they see the shortened nick: with a limit of 9,
      // "pellomiraAgent1" is judged as "pellomira" and can no longer be too long.
      if (want.size() > nicklen && truncates) want.resize(nicklen);
      bool refuse = false;
      for (const std::string& prefix : refused) refuse = refuse || StartsWith(want, prefix);
      if (refuse) {
        out.push_back(":srv 432 * " + want + " :Erroneous Nickname");
      } else if (want.size() > nicklen) {
        out.push_back(":srv 432 * " + want + " :" + too_long);
      } else if (taken.contains(want)) {
        out.push_back(":srv 433 * " + want + " :" + taken_text);
      } else {
        // Acceptance sends nothing by itself, so a client whose nick was cut learns of it only
        // from the welcome.
        nick = want;
      }
    } else if (StartsWith(line, "USER ")) {
      user = true;
    } else if (line == "PONG :C0FFEE42") {
      cookie_ok = true;
    } else if (StartsWith(line, "JOIN ")) {
      out.push_back(":srv 366 " + nick + " " + line.substr(5) + " :End of /NAMES list.");
    }
    // The cookie is sent once, after USER; until the matching PONG arrives the welcome below stays
    // blocked.
    if (user && ping_cookie && !cookie_sent) {
      cookie_sent = true;
      out.push_back("PING :C0FFEE42");
    }
    // This is checked after every line, so the welcome follows whichever condition is met last:
    // USER, the PONG or a NICK that is accepted after refusals.
    if (!welcomed && user && !nick.empty() && (!ping_cookie || cookie_ok)) {
      welcomed = true;
      out.push_back(":srv 001 " + nick + " :Welcome to the network " + nick);
      out.push_back(":srv 005 " + nick + " CHANTYPES=# NICKLEN=" + std::to_string(nicklen) +
                    " :are supported by this server");
      out.push_back(":srv 422 " + nick + " :MOTD File is missing");
    }
    return out;
  }
};

TEST(XDCCSession, NickRulesOfTheDaemonFamilies) {
  FakeDaemon ngircd{.nicklen = 9,
                    .too_long = "Nickname too long, max. 9 characters",
                    .taken_text = "Nickname already in use",
                    .ping_cookie = true};
  FakeDaemon ngircd_taken = ngircd;
  // The cut nick is taken and already fills all 9 characters, so the next candidate replaces its
  // last letter, giving "pellomir_", instead of growing to 10.
  ngircd_taken.taken = {"pellomira"};
  FakeDaemon inspircd{.nicklen = 12};
  FakeDaemon hybrid{.nicklen = 9, .truncates = true, .ping_cookie = true};
  FakeDaemon ratbox{.nicklen = 9,
                    .truncates = true,
                    .greeting = {"NOTICE AUTH :*** Looking up your hostname...",
                                 "NOTICE AUTH :*** Found your hostname"}};
  FakeDaemon solanum{
      .nicklen = 16, .truncates = true, .greeting = {":srv NOTICE * :*** Checking Ident"}};
  FakeDaemon unreal{.nicklen = 30,
                    .truncates = true,
                    .ping_cookie = true,
                    .greeting = {":srv NOTICE * :*** Looking up your hostname..."}};
  unreal.refused = {"services1"};
  FakeDaemon refuses_all{.nicklen = 30};
  // Refusing "guest" as well also blocks the generated nicks, which leaves the session nothing to
  // fall back on.
  refuses_all.refused = {"quiet", "guest"};

  struct Case {
    const char* name;
    FakeDaemon daemon;
    std::string nick;
    // A nick the user set is not exchanged for another when the server refuses it; the session
    // ends with the server's reason. A silent cut is accepted either way, as the hybrid and
    // solanum cases show.
    bool explicit_nick;
    std::string want_nick;   // registered nick; "guest*" for a short generated one
    std::string want_error;  // prefix of the error instead
  };
  const Case cases[] = {
      {"ngircd cuts to its limit", ngircd, "pellomiraAgent1", false, "pellomira", ""},
      {"ngircd, the cut nick taken", ngircd_taken, "pellomiraAgent1", false, "pellomir_", ""},
      {"ngircd refuses a nick the user set", ngircd, "pellomiraAgent1", true, "",
       "irc_nick_rejected: nick=\"pellomiraAgent1\" limit=9: Nickname too long, max. 9 "
       "characters"},
      {"inspircd names no limit: cut to 9", inspircd, "pellomiraAgent1", false, "pellomira", ""},
      {"hybrid cuts silently", hybrid, "pellomiraAgent1", true, "pellomira", ""},
      {"ratbox cuts silently", ratbox, "amberRaven77", false, "amberRave", ""},
      {"solanum cuts silently", solanum, "LivingRoomPCDownloads", true, "LivingRoomPCDown", ""},
      {"unreal reserved nick: a short generated one", unreal, "services1", false, "guest*", ""},
      {"unreal reserved nick the user set", unreal, "services1", true, "",
       "irc_nick_rejected: nick=\"services1\": Erroneous Nickname"},
      {"every nick refused", refuses_all, "quiet7", false, "", "irc_nick_rejected: nick="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon changes as it answers, while the table is const, so each case works on a copy of
    // its own. The shared pointer keeps that one copy behind every copy of the handler.
    auto daemon = std::make_shared<FakeDaemon>(c.daemon);
    ScriptedIRCServer server([daemon](const std::string& line) { return daemon->Answer(line); });
    XDCCOptions o = baseOptions(server.Port());
    o.Nick = c.nick;
    o.NickExplicit = c.explicit_nick;
    o.Channel = "#c";
    std::string nick;
    Error err = runSession(o, &nick);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(Is(err, kErrIRCNickRejected)) << err.message();
      // Only the beginning is compared: when every nick is refused, the table does not fix which
      // one the message names.
      EXPECT_TRUE(StartsWith(err.message(), c.want_error)) << err.message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    if (c.want_nick == "guest*") {
      // The rest of a generated nick varies, so the test checks its start and that it fits a limit
      // of 9, the shortest in the table.
      EXPECT_TRUE(StartsWith(nick, "guest") && nick.size() <= 9) << nick;
    } else {
      EXPECT_EQ(nick, c.want_nick);
    }
    for (const std::string& l : server.Received()) {
      if (StartsWith(l, "NICK ")) {
        // Five characters are taken off for "NICK ". No attempt may be longer than the nick first
        // asked for, or than 9 when that one is shorter: "quiet7" allows 9,
        // "LivingRoomPCDownloads" allows 21.
        EXPECT_LE(l.size() - 5, std::max<size_t>(c.nick.size(), 9)) << l;
      }
    }
  }
}

}  // namespace
}  // namespace pellomira::transfer
