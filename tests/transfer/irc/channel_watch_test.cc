// The IRC connection while a DCC transfer runs: PONGs, and the losses of a required channel that
// end the transfer.
#include "transfer/irc/channel_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/wait.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using testing::WaitUntil;

TEST(KickedFromRequiredChannel, OnlyOurNickFromARequiredChannel) {
  const std::set<std::string> required = {"#extra", "#chan"};
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {":op!u@h KICK #extra me :bye", true},  {":op!u@h kick #EXTRA ME :bye", true},
      {":op!u@h KICK #other me :bye", false}, {":op!u@h KICK #extra someoneelse :bye", false},
      {":op!u@h KICK #extra", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KickedFromRequiredChannel(c.line, "Me", required), c.want) << c.line;
  }
}

TEST(RequiredChannelsForWatch, OnlyWithAnExtraPrerequisite) {
  struct Case {
    std::vector<std::string> prerequisites;
    std::string channel;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {{"#chan"}, "#chan", {}},
      {{}, "#chan", {}},
      {{" #Extra ", "#CHAN"}, "#chan", {"#extra", "#chan"}},
      {{"#extra"}, "", {"#extra"}},
  };
  for (const Case& c : cases) {
    XDCCOptions o;
    o.PrerequisiteChannels = c.prerequisites;
    o.Channel = c.channel;
    EXPECT_EQ(RequiredChannelsForWatch(o), c.want);
  }
}

// A watcher over a scripted server, with a DCC data connection whose far end shows whether the
// watcher closed it.
struct Rig {
  Rig() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    data_ = IRCConn::FromFD(fds[0]);
    data_peer_ = fds[1];
  }
  ~Rig() { close(data_peer_); }
  StopDCCIRCWatch start(std::set<std::string> required) {
    return StartDCCIRCWatch(Context::Background(), server_.conn(), *data_, "me",
                            std::move(required), std::chrono::minutes(10));
  }
  // Blocks until the watcher closes the data connection.
  void awaitDataClosed() {
    char c;
    EXPECT_EQ(read(data_peer_, &c, 1), 0);
  }
  // The watcher has read everything before this PING once its PONG is back.
  void roundTrip(const std::string& token) {
    server_.Send("PING :" + token);
    EXPECT_TRUE(WaitUntil([&] { return server_.HasReceived("PONG :" + token); }));
  }

  ScriptedBot server_{[](const std::string&) { return std::string(); }};
  std::unique_ptr<IRCConn> data_;
  int data_peer_ = -1;
};

TEST(ChannelWatch, AnswersPingsAndStopsAtOnceWithoutLines) {
  Rig rig;
  // A 10-minute read slice: stop must not wait for it to run out.
  StopDCCIRCWatch stop = rig.start({"#extra", "#chan"});
  for (const char* token : {"a", "b", "c"}) rig.roundTrip(token);
  rig.server_.Send(":op!u@h KICK #other me :bye");
  rig.server_.Send(":op!u@h KICK #extra someoneelse :bye");
  rig.roundTrip("d");
  EXPECT_FALSE(stop());
  // The connection stays usable for the session: no stale interruption, no lost bytes.
  rig.server_.Send("PING :after");
  auto line = ReadIRCLineWithDeadline(Context::Background(), rig.server_.conn(),
                                      SteadyClock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "PING :after");
}

TEST(ChannelWatch, LostRequiredChannelEndsTheTransfer) {
  struct Case {
    const char* name;
    std::set<std::string> required;
    std::function<void(ScriptedBot&)> event;
    std::string want;  // empty: the transfer goes on
  };
  auto kick = [](ScriptedBot& s) { s.Send(":op!u@h KICK #extra me :bye"); };
  auto error = [](ScriptedBot& s) { s.Send("ERROR :Closing link: (me@127.0.0.1) [Quit]"); };
  auto hang_up = [](ScriptedBot& s) { s.HangUp(); };
  const Case cases[] = {
      {"kicked", {"#extra", "#chan"}, kick, "irc_required_channel_lost: kicked_from_prerequisite"},
      {"server ERROR",
       {"#extra", "#chan"},
       error,
       "irc_required_channel_lost: server_disconnected"},
      {"server ERROR, nothing required", {}, error, ""},
      {"connection closed", {"#extra", "#chan"}, hang_up, "irc_required_channel_lost: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    StopDCCIRCWatch stop = rig.start(c.required);
    c.event(rig.server_);
    if (c.want.empty()) {
      rig.roundTrip("still-there");
      EXPECT_FALSE(stop());
      continue;
    }
    rig.awaitDataClosed();
    EXPECT_EQ(stop().message(), c.want);
  }
}

// A server that sends PINGs but never reads our PONGs: the blocked PONG write ends at its
// deadline, so neither the watcher nor its stop hangs.
TEST(ChannelWatch, PongThatCannotBeWrittenEndsTheWatcher) {
  {
    int irc_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, irc_fds), 0);
    std::unique_ptr<IRCConn> irc = IRCConn::FromFD(irc_fds[0]);
    int data_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data_fds), 0);
    std::unique_ptr<IRCConn> data = IRCConn::FromFD(data_fds[0]);
    std::atomic<bool> stop_flooding{false};
    std::thread flood([&, fd = irc_fds[1]] {
      std::string pings;
      for (int i = 0; i < 1000; ++i) pings += "PING :x\r\n";
      while (!stop_flooding) {
        if (send(fd, pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
    std::set<std::string> channels = {"#extra", "#chan"};
    StopDCCIRCWatch stop =
        StartDCCIRCWatch(Context::Background(), *irc, *data, "me", channels,
                         std::chrono::milliseconds(50), nullptr, std::chrono::milliseconds(300));
    char c;
    EXPECT_EQ(read(data_fds[1], &c, 1), 0) << "the transfer ends";
    Error err = stop();
    stop_flooding = true;
    flood.join();
    EXPECT_EQ(err.message(), "irc_required_channel_lost: pong_failed: i/o timeout");
    close(irc_fds[1]);
    close(data_fds[1]);
  }
}

}  // namespace
}  // namespace pellomira::transfer
