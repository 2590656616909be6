/*
 * Runs the IRC line reader, line writer, NickServ handshake, channel join and debug logging
 * against a scripted peer. The fixture makes a new socket pair for each test: the code under test
 * gets one end as an IRCConn, while the test queues server bytes on the other end and reads back
 * what was written. Tests that loop over a table of cases rebuild the pair for each row, so unread
 * bytes of one row can't reach the next. Most replies are queued before the call under test, and a
 * second thread appears only where timing or a full socket buffer matters. The last two tests need
 * no socket.
 */
#include "transfer/irc/reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "transfer/irc/channel_join.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/nickserv_identify.h"

namespace pellomira::transfer {
namespace {

using std::chrono::milliseconds;
constexpr Duration kSlice = milliseconds(20);

// Our end is an IRCConn; the test plays the server on the other end of a socket pair.
class ScriptedServer : public ::testing::Test {
 protected:
  // The connection object takes fds[0], so the fixture itself closes only the peer end. Table
  // tests call TearDown and then SetUp again by hand, which replaces both conn_ and peer_.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn_ = IRCConn::FromFD(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }
  void Send(const std::string& data) {
    ASSERT_EQ(write(peer_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Everything our side wrote so far (the peer end is read without blocking).
  std::string Received() {
    // Reading drains the socket, so a second call returns only bytes written since the first. The
    // loop ends both on an empty buffer (-1) and on a closed connection (0).
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void CloseServer() {
    close(peer_);
    // Marks the descriptor as gone, so that TearDown doesn't close the same number a second time.
    peer_ = -1;
  }
  // Deadlines are absolute points in time, so each call under test needs a new one.
  static SteadyClock::time_point In(Duration d) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  }
  std::unique_ptr<IRCConn> conn_;
  int peer_ = -1;
  Context ctx_ = Context::Background();
};

TEST_F(ScriptedServer, LineInTwoPiecesAcrossSlicesIsReturnedWhole) {
  std::thread server([&] {
    Send(":srv NOTICE me :first ");
    // The gap spans several read slices of the reader.
    std::this_thread::sleep_for(milliseconds(150));
    Send("half\r\nnext\r\n");
  });
  auto line = ReadIRCLineWithDeadline(ctx_, *conn_, In(std::chrono::seconds(5)), kSlice);
  server.join();
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, ":srv NOTICE me :first half");
  // "next" arrived in the same write as the end of the first line, so bytes after a line end must
  // be kept for the following call.
  EXPECT_EQ(*ReadIRCLineWithDeadline(ctx_, *conn_, In(std::chrono::seconds(1)), kSlice), "next");
}

TEST_F(ScriptedServer, PhaseErrors) {
  // Nothing has been sent, so the 50 ms deadline runs out. In this phase the timeout is wrapped in
  // a phase message, and Is still finds the cause underneath.
  auto handshake =
      ReadIRCLineForPhase(ctx_, *conn_, In(milliseconds(50)), kPhaseHandshake, nullptr, kSlice);
  EXPECT_EQ(handshake.error().message(), "irc_handshake_failed: nickserv_handshake_timeout");
  EXPECT_TRUE(Is(handshake.error(), kErrNickServHandshakeTimeout));

  // The same silence while waiting for an offer gives a different error, and it comes back bare,
  // without a phase prefix.
  auto offer = ReadIRCLineForPhase(ctx_, *conn_, In(milliseconds(50)), kPhaseWaitingForOffer,
                                   nullptr, kSlice);
  EXPECT_TRUE(Is(offer.error(), kErrIRCDCCOfferTimeout));
  EXPECT_EQ(offer.error().message(), "irc_dcc_offer_timeout");

  // A successful read stores its line here, and a later failure quotes it. The quotes inside the
  // line come out escaped in the message.
  std::string last;
  Send("hello \"there\"\r\n");
  EXPECT_EQ(
      *ReadIRCLineForPhase(ctx_, *conn_, In(milliseconds(500)), kPhaseChannelJoin, &last, kSlice),
      "hello \"there\"");
  EXPECT_EQ(last, "hello \"there\"");
  CloseServer();
  auto closed =
      ReadIRCLineForPhase(ctx_, *conn_, In(milliseconds(500)), kPhaseChannelJoin, &last, kSlice);
  EXPECT_EQ(closed.error().message(),
            "irc_connection_closed_during_channel_join: last_message=\"hello \\\"there\\\"\": EOF");
  EXPECT_TRUE(Is(closed.error(), kErrEOF));
  // With a null last-message pointer the text goes straight from the phase to EOF. The read also
  // shows that a closed connection keeps reporting EOF.
  auto closed_plain =
      ReadIRCLineForPhase(ctx_, *conn_, In(milliseconds(500)), kPhaseHandshake, nullptr, kSlice);
  EXPECT_EQ(closed_plain.error().message(), "irc_connection_closed_during_handshake: EOF");
}

TEST_F(ScriptedServer, CancellationEndsABlockedRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stop = CloseConnOnContext(ctx, conn_.get());
  // The init-capture copies cancel because C++17 doesn't let a lambda capture a structured binding
  // by reference.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    c();
  });
  // The deadline is far off, so only the cancellation can end this read early. The result must be
  // the cancellation error and not the one for a closed connection.
  auto line = ReadIRCLineWithDeadline(ctx, *conn_, In(std::chrono::seconds(30)));
  canceller.join();
  // Ends the watch while conn_ still exists, since the watcher was given only a raw pointer.
  stop();
  EXPECT_TRUE(Is(line.error(), kErrCanceled)) << line.error().message();
}

TEST_F(ScriptedServer, WriteRefusesLineBreaks) {
  EXPECT_EQ(WriteIRCLine(*conn_, "PRIVMSG x :a\r\nQUIT").message(),
            "irc_line_invalid: line contains CR, LF or NUL");
  ASSERT_TRUE(WriteIRCPrivmsg(*conn_, "bot", "XDCC SEND 1").ok());
  // The match is exact, so it also proves that no part of the refused line reached the socket.
  EXPECT_EQ(Received(), "PRIVMSG bot :XDCC SEND 1\r\n");
}

TEST_F(ScriptedServer, IdentifyAnswersPingAndAcceptsPlusR) {
  // All three replies are queued before the handshake starts. The notice must not end it; the +r
  // mode change does.
  Send("PING :tok\r\n:srv NOTICE me :please wait\r\n:me MODE me :+r\r\n");
  Error err = PerformNickServIdentifyHandshake(ctx_, *conn_, "irc.test", "pw", nullptr,
                                               std::chrono::seconds(5), kSlice);
  EXPECT_TRUE(err.ok()) << err.message();
  // IDENTIFY comes first although the PING was already waiting, so the handshake writes its
  // request before it reads.
  EXPECT_EQ(Received(), "PRIVMSG NickServ :IDENTIFY pw\r\nPONG :tok\r\n");
}

// A peer that never ends its line: the reader gives up after 8 KiB, so only what the socket
// buffers hold is ever taken from a 10 MB line, and the line is refused in every phase.
TEST_F(ScriptedServer, OverlongLineEndsTheConnectionWithBoundedMemory) {
  struct Case {
    const char* phase;
    std::string prefix;  // complete lines before the long one
    bool newline_at_end;
  };
  const Case cases[] = {
      {kPhaseHandshake, "", false},
      {kPhaseChannelJoin, ":srv NOTICE me :fine\r\n", false},
      {kPhaseWaitingForOffer, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    TearDown();
    SetUp();
    std::atomic<size_t> sent{0};
    // The thread gets its own copy of the descriptor number and doesn't read peer_ from the
    // fixture.
    int peer = peer_;
    std::thread server([&, peer] {
      std::string chunk(64 * 1024, 'x');
      size_t total = 10 * 1000 * 1000;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // kill the test process.
      if (!c.prefix.empty()) (void)send(peer, c.prefix.data(), c.prefix.size(), MSG_NOSIGNAL);
      while (sent < total) {
        ssize_t n = send(peer, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      if (c.newline_at_end) (void)send(peer, "\r\n", 2, MSG_NOSIGNAL);
    });
    std::string last;
    if (!c.prefix.empty()) {
      auto first = ReadIRCLineForPhase(ctx_, *conn_, In(std::chrono::seconds(10)), c.phase, &last);
      ASSERT_TRUE(first.ok()) << first.error().message();
    }
    // For the join phase, last already holds the earlier notice, yet the expected message doesn't
    // quote it: only the length limit is reported.
    auto line = ReadIRCLineForPhase(ctx_, *conn_, In(std::chrono::seconds(30)), c.phase, &last);
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(Is(line.error(), kErrIRCLineTooLong)) << line.error().message();
    EXPECT_EQ(
        line.error().message(),
        fmt::format("irc_{}_failed: irc_line_too_long: more than 8192 bytes without a line end",
                    c.phase));
    // Must come before join. The server thread is probably blocked in send on a full buffer, and
    // closing our end makes that send fail so the thread can return.
    conn_->Close();
    server.join();
    EXPECT_LT(sent.load(), size_t{10 * 1000 * 1000}) << "the whole line was taken";
  }
}

TEST_F(ScriptedServer, LinesUpTo8KiBPass) {
  // The prefix is 16 bytes, so the line is 16 + 8174 = 8190 bytes, or 8192 with CR LF. The limit
  // thus includes the line end. The second line has one more byte, 8193 in all, and is refused.
  std::string longest = ":srv NOTICE me :" + std::string(8192 - 18, 'y');
  ASSERT_EQ(longest.size() + 2, 8192u);
  Send(longest + "\r\n" + longest + "z\r\n");
  auto first = ReadIRCLineWithDeadline(ctx_, *conn_, In(std::chrono::seconds(5)), kSlice);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, longest);
  auto second = ReadIRCLineWithDeadline(ctx_, *conn_, In(std::chrono::seconds(5)), kSlice);
  EXPECT_TRUE(Is(second.error(), kErrIRCLineTooLong));
}

TEST_F(ScriptedServer, IdentifyOutcomes) {
  struct Case {
    std::string lines, err;
  };
  // An empty err means success. A failure or success text counts only when NickServ is the sender;
  // the same words from others are skipped until the 200 ms run out. In "\x02me" the hex escape
  // stops at m, whereas a name starting with a to f would be swallowed by it.
  const Case cases[] = {
      {":NickServ!s@h NOTICE me :This nickname is registered, identify\r\n"
       ":NickServ!s@h NOTICE me :Password accepted - you are now recognized.\r\n",
       ""},
      {":NickServ!s@h NOTICE me :Invalid password for \x02me\x02.\r\n",
       "nickserv identify failed: :NickServ!s@h NOTICE me :Invalid password for \x02me\x02."},
      {":other!o@h NOTICE me :incorrect password\r\n", "nickserv_handshake_timeout"},
      // Others' chatter never identifies us.
      {":Mallory!m@h PRIVMSG #chan :+r\r\n", "nickserv_handshake_timeout"},
      {":Mallory!m@h PRIVMSG #chan :NickServ: you are now logged in\r\n",
       "nickserv_handshake_timeout"},
      {":Mallory!m@h NOTICE me :nickserv says: password accepted\r\n",
       "nickserv_handshake_timeout"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Send(c.lines);
    SteadyClock::time_point extend = SteadyClock::now();
    Error err = PerformNickServIdentifyHandshake(ctx_, *conn_, "irc.test", "pw", &extend,
                                                 milliseconds(200), kSlice);
    EXPECT_EQ(err.message(), c.err) << c.lines;
    EXPECT_GT(extend, SteadyClock::now() - std::chrono::seconds(1));
  }
}

TEST_F(ScriptedServer, ChannelJoinOutcomes) {
  struct Case {
    std::string reply, err;
    bool auth_required;
  };
  // The join is asked for as "Me" and "#Chan" while the replies use lower case, so names match
  // regardless of case. Numeric 477 is split by its text: only the one about a registered account
  // sets auth_required, and its error adds the channel as the caller spelled it. "2hours" in the
  // G-line text becomes retry_after=2h0m0s.
  const Case cases[] = {
      {":me!u@h JOIN :#chan\r\n", "", false},
      {":srv 353 me = #chan :me\r\n:srv 366 me #chan :End of /NAMES list.\r\n", "", false},
      {":srv 474 me #chan :Cannot join channel (you're banned)\r\n",
       "irc_join_rejected: :srv 474 me #chan :Cannot join channel (you're banned)", false},
      {":srv 477 me #chan :You need to be identified to a registered account to join this "
       "channel\r\n",
       "irc_registered_nick_required: :srv 477 me #chan :You need to be identified to a "
       "registered account to join this channel; channel=#Chan",
       true},
      {":srv 477 me #chan :Cannot join channel (+c)\r\n",
       "irc_join_rejected: :srv 477 me #chan :Cannot join channel (+c)", false},
      {"ERROR :Closing link: flood\r\n",
       "irc_error_during_channel_join: ERROR :Closing link: flood", false},
      {"ERROR :Closing link: (u@h) [G-lined: spam 2hours]\r\n",
       "irc_gline: retry_after=2h0m0s message=\"ERROR :Closing link: (u@h) [G-lined: spam "
       "2hours]\"",
       false},
      {":srv NOTICE me :hi\r\n", "irc_channel_join_failed: nickserv_handshake_timeout", false},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Send(c.reply);
    Error err =
        WaitForChannelJoins(ctx_, *conn_, "Me", "#Chan", In(milliseconds(200)), "bot", kSlice);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(Is(err, kErrIRCRegisteredNickRequired), c.auth_required) << c.reply;
  }
}

TEST_F(ScriptedServer, JoinSendFailure) {
  // Closing first makes the JOIN write itself fail, before any reply is awaited.
  conn_->Close();
  Error err = WaitForChannelJoins(ctx_, *conn_, "me", "#c", In(milliseconds(200)), "bot", kSlice);
  EXPECT_EQ(err.message(), "irc_join_send_failed: channel=#c: use of closed network connection");
  EXPECT_TRUE(Is(err, kErrNetClosed));
}

TEST_F(ScriptedServer, JoinsEachChannelOnceInOrder) {
  Send("PING :x\r\n:me!u@h JOIN #a\r\n:me!u@h JOIN #b\r\n");
  // Names are trimmed, blanks dropped and repeats ignored regardless of case, so five entries
  // leave #a and #b. The PONG between the two JOINs shows that replies to the first are read
  // before the second is sent.
  Error err = JoinRequiredChannels(ctx_, *conn_, "me", {"#a", " ", "#A", "#b", " #b"},
                                   std::chrono::seconds(2), "bot", kSlice);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Received(), "JOIN #a\r\nPONG :x\r\nJOIN #b\r\n");
}

TEST(IsAuthRequiredMessage, Phrases) {
  EXPECT_TRUE(IsAuthRequiredMessage(":s 477 me #c :You must be logged in to join"));
  EXPECT_TRUE(IsAuthRequiredMessage(":bot NOTICE me :Please IDENTIFY WITH NICKSERV first"));
  EXPECT_FALSE(IsAuthRequiredMessage(":s 474 me #c :Cannot join channel (+b)"));
  Error err = JoinAuthRequiredError("  line  ");
  // The line is trimmed, and no channel suffix follows because this call isn't given one.
  EXPECT_EQ(err.message(), "irc_registered_nick_required: line");
  EXPECT_TRUE(Is(err, kErrIRCRegisteredNickRequired));
}

TEST(IRCDebug, OnlyWithTheSwitch) {
  testing::LogCapture log;
  unsetenv("PELLOMIRA_IRC_DEBUG");
  LogRelevantIRCLine("handshake", ":srv NOTICE me :quiet", "bot");
  // An ERROR line is logged even with the switch off, unlike the notice before it.
  LogRelevantIRCLine("handshake", "ERROR :Closing link", "bot");
  // The switch value is accepted despite its spaces and capital letter.
  setenv("PELLOMIRA_IRC_DEBUG", " Debug ", 1);
  LogRelevantIRCLine("channel_join", ":srv NOTICE me :loud", "bot");
  // Private messages are logged only from the named bot, compared without regard to case or outer
  // spaces. The next call has another sender and leaves no record, so six calls give four records.
  LogRelevantIRCLine("channel_join", ":Bot!b@h PRIVMSG me :from bot", " BOT ");
  LogRelevantIRCLine("channel_join", ":x!b@h PRIVMSG me :from other", "bot");
  LogRelevantIRCLine("channel_join", ":srv 366 me #c :End", "bot");
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // switch set for later tests.
  unsetenv("PELLOMIRA_IRC_DEBUG");
  std::vector<std::string> records = log.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].find("IRC ERROR during handshake: Closing link"), std::string::npos);
  EXPECT_NE(records[1].find("IRC NOTICE during channel_join from srv: loud"), std::string::npos);
  EXPECT_NE(records[2].find("IRC PRIVMSG during channel_join from bot: from bot"),
            std::string::npos);
  EXPECT_NE(records[3].find("IRC numeric during channel_join: :srv 366 me #c :End"),
            std::string::npos);
}

}  // namespace
}  // namespace pellomira::transfer
