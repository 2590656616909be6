// Reverse DCC: the listener's port choice, the advertised address with its public-IP detection,
// the reply to the bot and the accept's time-out.
#include "transfer/irc/reverse_dcc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/strings.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/scripted_http_server.h"
#include "support/wait.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// These tests drive each step of a reverse DCC transfer on loopback: opening a listener, finding
// the IPv4 address to advertise, writing the reply to the bot and waiting for it to connect. The
// steps are first checked alone with tables of cases, then together through AcceptReverseDCC in
// the fixture at the end. Scripted HTTP servers, a fake clock and a bot on a socket pair replace
// the network, so results depend on neither the machine's real address nor elapsed half-hours.
constexpr uint32_t k203_0_113_9 = (203u << 24) | (113u << 8) | 9u;

XDCCOptions loopbackListen(int min, int max) {
  XDCCOptions o;
  o.ListenHost = "127.0.0.1";
  o.PortMin = min;
  o.PortMax = max;
  return o;
}

TEST(ListenReverseDCC, PortChoice) {
  int busy = 0;
  // This socket keeps its port taken until it is closed below, so every listen on a range that
  // contains it has to happen before that close.
  int busy_fd = testing::ListenOnLoopback(&busy);
  ASSERT_GE(busy_fd, 0);
  struct Case {
    const char* name;
    int min, max;
    bool in_range;  // false: any port the system chose
  };
  // With busy at 40000, the first two cases both describe 40000 to 40002 and must give 40001 or
  // 40002. A PortMax of 0 makes no range, so PortMin is not used as a fixed port.
  const Case cases[] = {
      {"first port of three in use", busy, busy + 2, true},
      {"bounds swapped", busy + 2, busy, true},
      {"only PortMin", busy, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = ListenReverseDCC(loopbackListen(c.min, c.max));
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    int port = (*listener)->Port();
    EXPECT_NE(port, busy);
    if (c.in_range) {
      EXPECT_GT(port, busy);
      EXPECT_LE(port, busy + 2);
    }
  }
  // A range of one port leaves no second candidate, so the bind failure itself has to surface in
  // the message.
  auto none = ListenReverseDCC(loopbackListen(busy, busy));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            fmt::format("reverse_dcc_listen_range_failed: listen tcp4 127.0.0.1:{}: bind: "
                        "address already in use",
                        busy));
  close(busy_fd);
  // Cut to 16 bits, 70000 would bind port 4464 while the bot is told 70000.
  auto beyond = ListenReverseDCC(loopbackListen(70000, 70002));
  // The streamed text is evaluated only when the assertion fails, which is exactly when there is a
  // listener to ask for its port.
  ASSERT_FALSE(beyond.ok()) << "bound port " << (*beyond)->Port();
  EXPECT_EQ(beyond.error().message(),
            "reverse_dcc_port_range_invalid: port 70002 is outside 1-65535");
}

// Echo services on loopback stand in for the public ones.
TEST(PublicIPDetector, SourcesInOrderAndTheCache) {
  ScriptedHttpServer failing([](const auto&) { return ScriptedReply{.status = 503}; });
  ScriptedHttpServer private_ip([](const auto&) { return ScriptedReply{.body = "10.0.0.5\n"}; });
  ScriptedHttpServer good([](const auto&) { return ScriptedReply{.body = " 203.0.113.9\n"}; });
  FakeClock clock;
  PublicIPDetector detector(clock);
  // The order matters: detection must walk past an HTTP error and then a private address before it
  // reaches the usable answer.
  std::vector<std::string> services = {failing.Url("/"), private_ip.Url("/"), good.Url("/")};

  auto ip = detector.Detect(Context::Background(), services);
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  // The body had a leading blank and a trailing newline, so this also shows that the answer is
  // trimmed before parsing.
  EXPECT_EQ(*ip, (std::array<uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(private_ip.Requests().size(), 1u);

  // The answer is still cached after 29 minutes and gone after 31. As the hit at 29 minutes does
  // not prevent the second fetch, reading the cache does not extend an entry's life.
  clock.Advance(minutes(29));
  ASSERT_TRUE(detector.Detect(Context::Background(), services).ok());
  EXPECT_EQ(good.Requests().size(), 1u);  // answered from the cache
  clock.Advance(minutes(2));
  ASSERT_TRUE(detector.Detect(Context::Background(), services).ok());
  EXPECT_EQ(good.Requests().size(), 2u);

  // The first detector holds a cached address by now; a new one has to ask the services, so their
  // failures become visible.
  PublicIPDetector fresh(clock);
  auto failed = fresh.Detect(Context::Background(), {failing.Url("/"), private_ip.Url("/")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            private_ip.Url("/") + " returned non-public IPv4 \"10.0.0.5\"");
  // Swapping the two services swaps the message: the error reported is that of the service asked
  // last.
  failed = fresh.Detect(Context::Background(), {private_ip.Url("/"), failing.Url("/")});
  EXPECT_EQ(failed.error().message(), failing.Url("/") + " returned HTTP 503");
  EXPECT_EQ(fresh.Detect(Context::Background(), {}).error().message(),
            "no public IP detection services configured");

  ::setenv("PELLOMIRA_DCC_PUBLIC_IP_URL", (" " + good.Url("/first") + " ").c_str(), 1);
  // The list passed in holds only a failing service, so success can come only from the
  // environment's URL, which was set with blanks around it. The earlier failures left nothing in
  // the cache that could answer instead.
  ip = fresh.Detect(Context::Background(), {failing.Url("/")});
  ::unsetenv("PELLOMIRA_DCC_PUBLIC_IP_URL");
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  // The path tells this request apart from the earlier ones to "/" on the same server.
  EXPECT_EQ(good.Requests().back().target, "/first");
}

TEST(DetectReverseDCCAdvertiseIP, Fallbacks) {
  int listen_port = 0;
  int listen_fd = testing::ListenOnLoopback(&listen_port);
  auto tcp =
      IRCConn::Dial(Context::Background(), "127.0.0.1", listen_port, std::chrono::seconds(5));
  ASSERT_TRUE(tcp.ok());
  // A Unix socket pair has no IPv4 address, which makes this the connection that cannot supply a
  // fallback.
  ScriptedBot unix_socket([](const std::string&) { return std::string(); });

  struct Case {
    const char* name;
    std::string configured;
    std::string echo;  // the echo service's answer; empty: unreachable
    IRCConn* irc;
    std::string want;
    int fetches;
    std::string logged;
  };
  // The cases go down the order of preference: a valid configured address needs no fetch, then
  // comes detection, then the IRC connection's own address, and finally 0.0.0.0.
  const Case cases[] = {
      {"configured", " 203.0.113.9 ", "198.51.100.7", tcp->get(), "203.0.113.9", 0, ""},
      {"configured, IPv4-mapped", "::ffff:203.0.113.9", "", tcp->get(), "203.0.113.9", 0, ""},
      {"invalid configured, detected", "not-an-ip", "198.51.100.7", tcp->get(), "198.51.100.7", 1,
       "ignoring invalid DCC public IP \"not-an-ip\""},
      {"detection fails, IRC connection's address", "", "", tcp->get(), "127.0.0.1", 1,
       "could not auto-detect public IP for reverse DCC: connection refused"},
      {"nothing usable", "", "", &unix_socket.conn(), "0.0.0.0", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int fetches = 0;
    // A detector per case keeps one case's cached address from answering the next. The injected
    // function counts the fetches and takes the place of HTTP.
    PublicIPDetector detector(
        SystemClock(), [&](const Context&, const std::string&) -> pellomira::Result<EchoAnswer> {
          ++fetches;
          if (c.echo.empty()) return Error::New("connection refused");
          return EchoAnswer{.status = 200, .body = c.echo};
        });
    XDCCOptions o;
    o.PublicIP = c.configured;
    o.PublicIPServices = {"https://echo.invalid"};
    AdvertisedAddress got = DetectReverseDCCAdvertiseIP(Context::Background(), c.irc, o, detector);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(fetches, c.fetches);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Contains(log.Text(), c.logged)) << log.Text();
    }
  }
  XDCCOptions o;
  o.PublicIP = "203.0.113.9";
  PublicIPDetector unused;
  // A configured address settles the result before the connection is needed, so null is accepted
  // here. The value is the address with its first octet in the highest byte, 3405803785 in
  // decimal.
  EXPECT_EQ(DetectReverseDCCAdvertiseIP(Context::Background(), nullptr, o, unused).value,
            k203_0_113_9);
  close(listen_fd);
}

TEST(FormatDCCSendReply, QuotesNamesWithSpaces) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The control byte is a literal of its own because a hex escape takes in every hex digit after
  // it: written together, the D and both Cs of "DCC" would become part of the escape.
  const Case cases[] = {
      {"file.bin",
       "\x01"
       "DCC SEND file.bin 3405803785 36081 1000 77\x01"},
      {"my file.bin",
       "\x01"
       "DCC SEND \"my file.bin\" 3405803785 36081 1000 77\x01"},
      {"a \"b\" \\c.bin",
       "\x01"
       "DCC SEND \"a \\\"b\\\" \\\\c.bin\" 3405803785 36081 1000 77\x01"},
  };
  for (const Case& c : cases) {
    // The offer's port is 0, yet the reply carries 36081: the port sent is the argument, while
    // size and token are echoed from the offer.
    DCCOffer offer{.Filename = c.name, .Port = 0, .Size = 1000, .Token = "77"};
    EXPECT_EQ(FormatDCCSendReply(offer, k203_0_113_9, 36081), c.want);
  }
}

TEST(WrapReverseDCCAcceptError, OnlyTimeoutsBecomeThePortForwardHelp) {
  // No error in gives no error out.
  EXPECT_FALSE(WrapReverseDCCAcceptError(Error{}, "1.2.3.4", 5));
  // A time-out is recognised in two ways: by the wrapped error kind, or by the word in the message
  // whatever its case.
  for (const Error& timeout : {Error::Wrap(kErrIOTimeout, "accept tcp 0.0.0.0:5: i/o timeout"),
                               Error::New("read: connection Timeout")}) {
    Error err = WrapReverseDCCAcceptError(timeout, " 1.2.3.4 ", 5);
    EXPECT_TRUE(Is(err, kErrReverseDCCTimeout));
    EXPECT_EQ(err.message(),
              "reverse_dcc_timeout: reverse_dcc_port_forward_required: port=5 "
              "advertised_ip=1.2.3.4");
  }
  Error other = Error::New("accept: too many open files");
  EXPECT_EQ(WrapReverseDCCAcceptError(other, "1.2.3.4", 5).message(), other.message());
}

class AcceptReverseDCCTest : public ::testing::Test {
 protected:
  AcceptReverseDCCTest() {
    options_.Bot = "Bot";
    options_.ListenHost = "127.0.0.1";
    options_.PublicIP = "203.0.113.9";
  }
  // The session points at the fixture's connection and options, so it must not outlive the test
  // that asked for it.
  XDCCSession Session(const Context& ctx) {
    return XDCCSession{.ctx = ctx,
                       .conn = &bot_.conn(),
                       .nick = "me",
                       .options = &options_,
                       .bot_md5_wait = std::chrono::milliseconds(100)};
  }
  ScriptedBot bot_{[](const std::string&) { return std::string(); }};
  XDCCOptions options_;
  DCCOffer offer_{.Filename = "file.bin", .Port = 0, .Size = 10, .Token = "77"};
};

TEST_F(AcceptReverseDCCTest, NoConnectionInTimeAsksForAPortForward) {
  LogCapture log;
  XDCCSession s = Session(Context::Background());
  // Nothing ever connects to the advertised port, so the call can end only by its 200 ms limit.
  auto conn = AcceptReverseDCC(s, offer_, milliseconds(200));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), kErrReverseDCCTimeout));
  // Received closes the connection and joins the bot's thread, so it may be called only once the
  // accept has returned; from then on the list is final.
  std::vector<std::string> sent = bot_.Received();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> words = Fields(sent[0]);
  ASSERT_EQ(words.size(), 9u);
  // The system chose the port, so the test learns it from the seventh word of the reply and then
  // expects the same number in the error and in the log.
  const std::string& port = words[6];
  EXPECT_EQ(sent[0],
            "PRIVMSG Bot :\x01"
            "DCC SEND file.bin 3405803785 " +
                port + " 10 77\x01");
  EXPECT_EQ(conn.error().message(),
            "reverse_dcc_timeout: reverse_dcc_port_forward_required: port=" + port +
                " advertised_ip=203.0.113.9");
  EXPECT_TRUE(Contains(log.Text(), "accepting reverse dcc from Bot on local port " + port +
                                       " advertise_ip=203.0.113.9 token=77"));
}

TEST_F(AcceptReverseDCCTest, CancellationEndsTheWait) {
  // Not a structured binding: clang 14 cannot capture one in the lambda.
  std::pair<Context, CancelFunc> cancellable = WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  // Cancelling only after the reply has reached the bot makes sure that the wait for the
  // connection is interrupted, not the steps before it.
  std::thread canceller([&] {
    testing::WaitUntil([&] { return !bot_.ReceivedSoFar().empty(); });
    cancel();
  });
  XDCCSession s = Session(ctx);
  auto conn = AcceptReverseDCC(s, offer_, std::chrono::hours(1));
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), kErrCanceled)) << conn.error().message();
}

}  // namespace
}  // namespace pellomira::transfer
