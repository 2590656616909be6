// The request, the offer wait and the checks on the offer, against a scripted bot.
#include "transfer/irc/offer_wait.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.h"
#include "base/strings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/dcc_receive.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ReadFileOrEmpty;
using testing::TempDir;

// Base request for pack 5 by number. The 120 second timeout is the figure from which the expected
// deadlines in the tables below are derived.
XDCCOptions numericOptions() {
  XDCCOptions o;
  o.Host = "irc.example";
  o.Bot = "Bot";
  o.Package = 5;
  o.DownloadMethod = "xdcc_numeric";
  o.Filename = "file.bin";
  o.OfferTimeout = seconds(120);
  return o;
}

// Requests by a text command sent to a channel. With the package at 0, the file name is what ties
// the bot's replies to this request.
XDCCOptions commandOptions() {
  XDCCOptions o = numericOptions();
  o.Package = 0;
  o.DownloadMethod = "irc_command";
  o.CommandTarget = "#chan";
  o.DownloadCommand = "!get file.bin";
  return o;
}

// The recipient defaults to the session's nick. Pass another one to build a line that is not meant
// for this session.
std::string fromBot(const std::string& kind, const std::string& text,
                    const std::string& to = "me") {
  return ":bot!b@bots " + kind + " " + to + " :" + text;
}

std::string offerLine(const std::string& name, int port, int64_t size,
                      const std::string& ip = "2130706433") {
  // The literal is split after the control byte because D and C are hex digits: written in one
  // piece, the escape would swallow them.
  return fromBot("PRIVMSG", fmt::format("\x01"
                                        "DCC SEND \"{}\" {} {} {}\x01",
                                        name, ip, port, size));
}

TEST(IsFromServerBotOrNickServ, WhoMaySpeakForTheSession) {
  struct Case {
    std::string line;
    bool want;
  };
  // Lines without a prefix, server lines and mode changes of our own nick count. The bot counts
  // only when it writes to our nick, so its channel talk and its notices to others do not. Nicks
  // compare without regard to case, but as whole names: NickServFake is not NickServ. Empty or
  // cut-off prefixes are refused.
  const Case cases[] = {
      {"ERROR :Closing link: (me@127.0.0.1) [G-lined]", true},
      {"PING :irc.example", true},
      {":irc.example 477 me #chan :You need to be identified", true},
      {":irc.example NOTICE me :*** You are G-lined", true},
      {":srv 433 * me :Nickname is already in use.", true},
      {":me MODE me :+r", true},
      {":ME!u@h MODE me :+r", true},
      {":NickServ!NickServ@services. NOTICE me :You are now identified for me.", true},
      {":bot!b@bots NOTICE Me :You must be in the channel for at least 2 minutes", true},
      {":BOT!b@bots PRIVMSG me :\x01"
       "DCC SEND f 1 2 3\x01",
       true},
      {":bot!b@bots PRIVMSG #chan :You are G-lined", false},
      {":bot!b@bots NOTICE other :You are G-lined", false},
      {":Mallory!m@host PRIVMSG #chan :*** You are G-lined (3days): spamming", false},
      {":Mallory!m@host NOTICE me :lol 477 haha", false},
      {":NickServFake!n@h NOTICE me :password accepted", false},
      {":!u@h NOTICE me :x", false},
      {": NOTICE me :x", false},
      {":srv", false},
  };
  for (const Case& c : cases) {
    // The bot name is passed with blanks around it, so these rows also show that it is trimmed
    // before the comparison.
    EXPECT_EQ(IsFromServerBotOrNickServ(c.line, " Bot ", "me"), c.want) << c.line;
  }
  // An empty bot name must match no sender at all.
  EXPECT_FALSE(IsFromServerBotOrNickServ(":bot!b@bots NOTICE me :x", "", "me"));
}

// Feeds lines to the wait one by one and checks both the label each returns and the final
// deadline. Acceptance moves 120 seconds to 180 and queueing moves it to 900, which is 7.5 times
// the timeout.
TEST(IRCOfferWait, DeadlineMovesWithWhatTheBotSays) {
  struct Case {
    const char* name;
    XDCCOptions options;
    std::vector<std::string> lines;
    // Runs parallel to the lines, so both lists need the same length.
    std::vector<std::string> labels;  // what each line returns ("" for none)
    Duration deadline;                // after the start
  };
  // Queued outranks accepted: after a queue notice, "Sending you pack #5" returns no label and the
  // deadline stays at 900 seconds. Matching ignores case and the amount of blank space, and a pack
  // number must match in full. With irc_command the file name takes the place of the pack number.
  const Case cases[] = {
      {"no reply", numericOptions(), {}, {}, seconds(120)},
      {"sending the requested pack",
       numericOptions(),
       {fromBot("NOTICE", "** Sending you pack #5 (\"file.bin\"), which is 1MB")},
       {"accepted"},
       seconds(180)},
      {"sending another pack",
       numericOptions(),
       {fromBot("NOTICE", "** Sending you pack #6 (\"other.bin\")")},
       {""},
       seconds(120)},
      {"queued in any case",
       numericOptions(),
       {fromBot("NOTICE", "You have been QUEUED for pack #5")},
       {"queued"},
       seconds(900)},
      {"accepted, then queued",
       numericOptions(),
       {fromBot("NOTICE", "Sending you pack #5"), fromBot("PRIVMSG", "All  Slots Are Full")},
       {"accepted", "queued"},
       seconds(900)},
      {"iroffer's main queue",
       numericOptions(),
       {fromBot("NOTICE",
                "** All Slots Full, Added you to the main queue in position 1. To Remove youself "
                "at a later time type \"/msg XdccBot xdcc remove\".")},
       {"queued"},
       seconds(900)},
      {"any letter case; pack #55 is not pack #5",
       numericOptions(),
       {fromBot("NOTICE", "** SENDING YOU PACK #55"),
        fromBot("NOTICE", "** sending  you\tPACK #5")},
       {"", "accepted"},
       seconds(180)},
      {"a queued wait is never accepted",
       numericOptions(),
       {fromBot("NOTICE", "queue position 3"), fromBot("NOTICE", "Sending you pack #5")},
       {"queued", ""},
       seconds(900)},
      {"to another nick or from another nick",
       numericOptions(),
       {fromBot("NOTICE", "Sending you pack #5", "someoneelse"),
        ":other!o@h NOTICE me :Sending you pack #5"},
       {"", ""},
       seconds(120)},
      {"irc_command names the file",
       commandOptions(),
       {fromBot("NOTICE",
                "sending you \x02"
                "other.bin"),
        fromBot("NOTICE", "Sending you file.bin")},
       {"", "accepted"},
       seconds(180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable so that the difference at the end is exact, however long the loop takes.
    SteadyClock::time_point start = SteadyClock::now();
    IRCOfferWait wait(start, seconds(120));
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // The nick is given in capitals while the lines address "me", so the recipient check has to
      // ignore case.
      auto label = wait.Observe(c.lines[i], c.options, "ME");
      EXPECT_EQ(label.value_or(""), c.labels[i]) << c.lines[i];
    }
    EXPECT_EQ(wait.Deadline() - start, c.deadline);
  }
}

// A position is taken only from the bot and only in connection with a queue. 0 means that none is
// known. Once a queue notice was seen, a later "You are now in position #2" replaces the earlier
// 3, while the same kind of words without a queue leave 0.
TEST(IRCOfferWaitTest, QueuePositionAsTheBotNamesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int position;
  } cases[] = {
      {"iroffer's main queue",
       {fromBot("NOTICE",
                "** All Slots Full, Added you to the main queue in position 1. To Remove youself "
                "at a later time type \"/msg XdccBot xdcc remove\".")},
       1},
      {"a pack number is no position", {fromBot("NOTICE", "You have been QUEUED for pack #5")}, 0},
      {"moved up while queued",
       {fromBot("NOTICE", "queue position 3"), fromBot("NOTICE", "You are now in position #2")},
       2},
      {"a position outside a queue notice", {fromBot("NOTICE", "position 4 of the charts")}, 0},
      {"from someone else", {":other!o@h NOTICE ME :Added to queue in position 7"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wait for each row, since being queued is remembered from line to line.
    IRCOfferWait wait(SteadyClock::now(), seconds(120));
    for (const std::string& line : c.lines) wait.Observe(line, numericOptions(), "ME");
    EXPECT_EQ(wait.QueuePosition(), c.position);
  }
}

// A session on one end of a socket pair, its bot on the other.
class OfferWaitTest : public ::testing::Test {
 protected:
  // Runs one request from start to end on the bot's connection. The options are copied into the
  // fixture first because the session keeps a pointer to them, and the session itself also stays
  // in the fixture until the next call replaces it. Tests can therefore call this repeatedly with
  // temporary options.
  pellomira::Result<DownloadResult> run(ScriptedBot& bot, const XDCCOptions& options,
                                        std::shared_ptr<Progress> progress = nullptr) {
    options_ = options;
    session_.emplace(XDCCSession{.ctx = Context::Background(),
                                 .conn = &bot.conn(),
                                 .nick = "me",
                                 .address = {.Host = "irc.example", .Port = 6667},
                                 .options = &options_,
                                 .destination = dest_.empty() ? dir_.Join("file.bin") : dest_,
                                 .progress = std::move(progress),
                                 .bot_md5_wait = md5_wait_});
    // Short slices keep the read loop responsive enough for offer timeouts of 100 to 300
    // milliseconds.
    XDCCOfferWaitTimings timings{.read_slice = milliseconds(50),
                                 .identify_timeout = seconds(2),
                                 .channel_wait = [this](Duration demanded) {
                                   // Records what the bot demanded, then returns the stay to use.
                                   // With channel_wait_ set, a demand of minutes shrinks to
                                   // milliseconds while the test can still check the original
                                   // figure.
                                   demanded_.push_back(demanded);
                                   return channel_wait_ ? *channel_wait_ : demanded;
                                 }};
    return RequestAndReceiveXDCC(*session_, timings);
  }

  TempDir dir_;
  XDCCOptions options_;
  // Optional, so that each run can build a new session in place.
  std::optional<XDCCSession> session_;
  std::vector<Duration> demanded_;        // the stays in the channel the bot asked for
  std::optional<Duration> channel_wait_;  // how long they really last; none: as asked
  Duration md5_wait_ = milliseconds(300);
  std::string dest_;  // empty: file.bin in dir_
};

// Three decoys precede the real offer: the right words in a NOTICE, the right form from another
// nick, and the bot's PRIVMSG without the control bytes. They name port 1, so taking one of them
// would not deliver the payload.
TEST_F(OfferWaitTest, OnlyTheBotsPrivmsgOfferIsTaken) {
  std::string payload(70000, 'x');
  // One byte differs from the rest, so data written to the wrong place shows up in the comparison.
  payload[12345] = 'y';
  DCCSender sender(payload);
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
    return Join({"PING :srv", fromBot("NOTICE", "** Sending you pack #5"),
                 fromBot("NOTICE", fmt::format("\x01"
                                               "DCC SEND file.bin 2130706433 1 {}\x01",
                                               payload.size())),
                 fmt::format(":mallory!m@h PRIVMSG me :\x01"
                             "DCC SEND file.bin 2130706433 1 {}\x01",
                             payload.size()),
                 fromBot("PRIVMSG", "DCC SEND file.bin 2130706433 1 5"),
                 offerLine("file.bin", sender.port(), payload.size())},
                "\r\n");
  });
  XDCCOptions options = numericOptions();
  // The sender listens on the loopback address, which is refused by default.
  options.AllowPrivateDCC = true;
  auto progress = std::make_shared<Progress>();
  auto result = run(bot, options, progress);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ReadFileOrEmpty(dir_.Join("file.bin")) == payload);
  EXPECT_EQ(result->SHA256, Sha256Hex(payload));
  EXPECT_EQ(progress->Expected.load(), 70000);
  EXPECT_EQ(progress->Downloaded.load(), 70000);
  EXPECT_NE(progress->Start.load(), SysTime{});
  EXPECT_EQ(progress->Stage.load(), TransferStage::kNone) << "the bytes flowed";
  // Compares the complete traffic: one request and the answer to the PING, with no second request
  // and no cancel.
  EXPECT_EQ(bot.Received(), (std::vector<std::string>{"PRIVMSG Bot :XDCC SEND 5", "PONG :srv"}));
}

// No offer ever follows the queue notice, so the run fails. The stage and place shown to the user
// must survive that failure.
TEST_F(OfferWaitTest, AQueuedRequestShowsItsPlace) {
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
    return fromBot("NOTICE", "** All Slots Full, Added you to the main queue in position 2.");
  });
  XDCCOptions options = numericOptions();
  // Queueing stretches this to 7.5 x 100 ms, so the test ends in under a second or so.
  options.OfferTimeout = milliseconds(100);
  auto progress = std::make_shared<Progress>();
  auto result = run(bot, options, progress);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(progress->Stage.load(), TransferStage::kQueued);
  EXPECT_EQ(progress->QueuePosition.load(), 2);
}

// The first request is answered with a demand for channel time, the second with the offer. The
// session has to sit out the stay and repeat the request by itself.
TEST_F(OfferWaitTest, ChannelTimeIsWaitedOutAndTheRequestSentOnceMore) {
  std::string payload = "abc";
  DCCSender sender(payload);
  int requests = 0;
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
    if (++requests == 1) {
      return fromBot("NOTICE", "You must be in the channel for at least 2 minutes to request");
    }
    return offerLine("file.bin", sender.port(), 3);
  });
  XDCCOptions options = numericOptions();
  options.AllowPrivateDCC = true;
  // The wait outlasts the offer timeout: only the moved deadline lets the offer in.
  options.OfferTimeout = milliseconds(200);
  // The real stay, twice the offer timeout above, used in place of the 2 minutes demanded.
  channel_wait_ = milliseconds(400);
  testing::LogCapture log;
  auto result = run(bot, options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(demanded_, std::vector<Duration>{minutes(2)});
  EXPECT_EQ(requests, 2);
  // The log names the 2 minutes the bot asked for and not the shortened stay.
  EXPECT_EQ(log.Count("XDCC channel time required: bot=Bot wait=2m0s"), 1) << log.Text();
}

// A demand of hours is not slept through: the wait keeps reading (PINGs are answered, the log
// says why it waits) and ends at the offer deadline, which grows at most as for a queued request.
TEST_F(OfferWaitTest, ChannelTimeWaitReadsAndEndsAtTheCappedDeadline) {
  // The number of minutes is far too large for a 64-bit count of nanoseconds, so this also covers
  // the conversion of absurd demands.
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
    return fromBot("NOTICE", "You must be in the channel for at least 99999999999999999 minutes") +
           "\r\nPING :while-waiting";
  });
  XDCCOptions options = numericOptions();
  // That makes 1.5 seconds in all. No shortened stay is set here, so the demand is passed on as
  // the bot gave it.
  options.OfferTimeout = milliseconds(200);  // capped at 7.5 x 200 ms
  testing::LogCapture log;
  SteadyClock::time_point start = SteadyClock::now();
  auto result = run(bot, options);
  Duration took = SteadyClock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), kErrIRCDCCOfferTimeout)) << result.error().message();
  // Much more than the expected 1.5 seconds, to leave room for slow machines while still catching
  // a wait that follows the demand.
  EXPECT_LT(took, seconds(10));
  EXPECT_EQ(log.Count("XDCC channel time required: bot=Bot"), 1) << log.Text();
  // The request appears once: the stay never ended, so there was no repeat, only the cancel at the
  // deadline.
  EXPECT_EQ(bot.Received(),
            (std::vector<std::string>{"PRIVMSG Bot :XDCC SEND 5", "PONG :while-waiting",
                                      "PRIVMSG Bot :XDCC CANCEL"}));
}

// Ban, identification and wait phrases from anyone but the server, NickServ or the bot speaking
// to us change nothing: the offer that follows them is taken, nothing else is sent.
TEST_F(OfferWaitTest, ChatterWithEachPhraseChangesNothing) {
  const std::string kChatter[] = {
      ":Mallory!m@host PRIVMSG #chan :*** You are G-lined (3days): spamming",
      ":Mallory!m@host PRIVMSG #chan :ERROR :Closing link: banned",
      ":Mallory!m@host PRIVMSG #chan :lol 477 haha",
      ":Mallory!m@host PRIVMSG #chan :lol 486 haha",
      ":Mallory!m@host PRIVMSG #chan :only identified users may request packs",
      ":Mallory!m@host NOTICE me :You need to be identified to a registered account",
      ":Mallory!m@host PRIVMSG #chan :you must be in the channel for at least 600 minutes",
      ":Mallory!m@host PRIVMSG #chan :NickServ: you are now logged in",
      ":Mallory!m@host PRIVMSG #chan :+r",
      ":Bot!b@bots PRIVMSG #chan :*** You are G-lined (3days)",
      ":Bot!b@bots NOTICE someoneelse :you must be in the channel for at least 600 minutes",
      ":NickServFake!n@h NOTICE me :You are G-lined",
  };
  // The password matters because it changes the reaction to a demand for identification: without
  // one the session ends in an error, with one it would send IDENTIFY. Neither may happen here.
  for (bool with_password : {false, true}) {
    for (const std::string& chatter : kChatter) {
      SCOPED_TRACE(chatter + (with_password ? " (NickServ password)" : ""));
      DCCSender sender("abc");
      ScriptedBot bot([&](const std::string& line) -> std::string {
        if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
        return chatter + "\r\n" + offerLine("file.bin", sender.port(), 3);
      });
      XDCCOptions options = numericOptions();
      options.AllowPrivateDCC = true;
      options.OfferTimeout = seconds(5);
      if (with_password) options.NickServPassword = "secret";
      // Should a wait phrase be obeyed by mistake, the test does not hang: the stay lasts no time,
      // and the mistake shows in demanded_ and in a repeated request.
      channel_wait_ = milliseconds(0);
      // The fixture is shared by all passes, so records of an earlier one must not count.
      demanded_.clear();
      auto result = run(bot, options);
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(ReadFileOrEmpty(dir_.Join("file.bin")), "abc");
      EXPECT_EQ(bot.Received(), std::vector<std::string>{"PRIVMSG Bot :XDCC SEND 5"});
      EXPECT_TRUE(demanded_.empty());
      // Otherwise the next pass could find this file and succeed without a transfer.
      std::filesystem::remove(dir_.Join("file.bin"));
    }
  }
}

// The bot's demand interrupts the offer wait: the session identifies with the configured password
// and then sends the same request again. Without a password such a demand ends the session, as a
// row of the next test shows.
TEST_F(OfferWaitTest, IdentifiesWhenTheBotDemandsIt) {
  std::string payload = "abc";
  DCCSender sender(payload);
  int requests = 0;
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line == "PRIVMSG NickServ :IDENTIFY secret") {
      return ":NickServ!s@services NOTICE me :You are now identified for me.";
    }
    if (line != "PRIVMSG Bot :XDCC SEND 5") return "";
    // Only the first request is met with the demand; the repeat gets the offer.
    if (++requests == 1) return fromBot("NOTICE", "Only identified users may request packs");
    return offerLine("file.bin", sender.port(), 3);
  });
  XDCCOptions options = numericOptions();
  options.AllowPrivateDCC = true;
  options.NickServPassword = "secret";
  options.OfferTimeout = seconds(5);
  auto result = run(bot, options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The order is part of the check: the second request may go out only after the identification.
  EXPECT_EQ(bot.Received(), (std::vector<std::string>{"PRIVMSG Bot :XDCC SEND 5",
                                                      "PRIVMSG NickServ :IDENTIFY secret",
                                                      "PRIVMSG Bot :XDCC SEND 5"}));
}

// Waits and offers that end the session, and whether an XDCC CANCEL goes to the bot.
TEST_F(OfferWaitTest, RejectedOffersAndTimeouts) {
  struct Case {
    const char* name;
    XDCCOptions options;
    std::string reply;  // to the request
    Error want;
    std::string message;  // exact text; empty: not checked
    // Whether a cancel must be sent. Among these rows it is expected for xdcc_numeric when the
    // wait runs out or the address is refused, and not when the bot itself refused, offered
    // another file or the network closed the link.
    bool cancel;
  };
  XDCCOptions short_numeric = numericOptions();
  // Used by the rows that have to run into the deadline. The row that is queued first waits 7.5
  // times as long, 2.25 seconds.
  short_numeric.OfferTimeout = milliseconds(300);
  XDCCOptions short_command = commandOptions();
  short_command.OfferTimeout = milliseconds(300);
  XDCCOptions reverse_allowed = numericOptions();
  // Port 0 marks a reverse offer. Private addresses are allowed so that the loopback check cannot
  // end the session before the reverse check does.
  reverse_allowed.AllowPrivateDCC = true;
  // A refusal shares its error kind with a plain timeout; only the bot_refused text tells them
  // apart. The reminder of a pending offer is an error of its own, except while queued: there the
  // session keeps waiting, runs into the deadline and cancels.
  const Case cases[] = {
      {"no offer, xdcc_numeric", short_numeric, "", kErrIRCDCCOfferTimeout, "", true},
      {"no offer, irc_command", short_command, "", kErrIRCDCCOfferTimeout, "", false},
      {"another file", numericOptions(), offerLine("other.bin", 5000, 10), kErrXDCCFilenameMismatch,
       "xdcc_filename_mismatch: expected=\"file.bin\" offered=\"other.bin\"", false},
      {"irc_command, other letter case", commandOptions(), offerLine("FILE.bin", 5000, 10),
       kErrXDCCFilenameMismatch, "", false},
      {"loopback address", numericOptions(), offerLine("file.bin", 5000, 10),
       kErrDCCPrivateAddressRejected, "dcc_private_address_rejected: 127.0.0.1", true},
      {"reverse offer, reverse DCC off", reverse_allowed,
       fromBot("PRIVMSG",
               "\x01"
               "DCC SEND file.bin 2130706433 0 10 42\x01"),
       kErrReverseDCCDisabled, "reverse_dcc_disabled: reverse_dcc_disabled", false},
      {"G-lined while waiting", numericOptions(),
       "ERROR :Closing link: (me@127.0.0.1) [G-lined: no bots]", kErrIRCGLine, "", false},
      {"identified nick demanded, no password", numericOptions(),
       ":srv 477 me #chan :You need to be identified to a registered account",
       kErrIRCRegisteredNickRequired, "", false},
      {"no such pack", numericOptions(), fromBot("NOTICE", "** Invalid Pack Number, Try Again"),
       kErrXDCCInvalidPack, "xdcc_invalid_pack: message=\"** Invalid Pack Number, Try Again\"",
       false},
      {"refused", numericOptions(),
       fromBot("NOTICE", "** XDCC SEND denied, you must be on a known channel to request a pack"),
       kErrIRCDCCOfferTimeout,
       "irc_dcc_offer_timeout: bot_refused message=\"** XDCC SEND denied, you must be on a known "
       "channel to request a pack\"",
       false},
      {"an earlier offer still pending", numericOptions(),
       fromBot("NOTICE", "** You already requested that pack"), kErrXDCCOfferPending,
       "xdcc_offer_pending: retry_after=2m0s message=\"** You already requested that pack\"",
       false},
      {"its reminder names the seconds", numericOptions(),
       fromBot("NOTICE",
               "** You have a DCC pending, Set your client to receive the transfer. (150 seconds "
               "remaining until timeout)"),
       kErrXDCCOfferPending, "", false},
      {"a refusal from someone else", short_numeric,
       ":mallory!m@h NOTICE me :** Invalid Pack Number, Try Again", kErrIRCDCCOfferTimeout, "",
       true},
      {"a reminder while queued", short_numeric,
       fromBot("NOTICE", "** All Slots Full, Added you to the main queue in position 1.") + "\r\n" +
           fromBot("NOTICE",
                   "** You have a DCC pending, Set your client to receive the transfer. "
                   "(90 seconds remaining until timeout)"),
       kErrIRCDCCOfferTimeout, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers both kinds of request, by channel command and by pack number. The cancel line
    // contains neither pattern and so gets no reply.
    ScriptedBot bot([&](const std::string& line) {
      return StartsWith(line, "PRIVMSG #chan") || Contains(line, "XDCC SEND") ? c.reply
                                                                              : std::string();
    });
    auto result = run(bot, c.options);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), c.want)) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    std::vector<std::string> sent = bot.Received();
    // The cancel is looked up anywhere in the traffic, because what precedes it differs from row
    // to row.
    bool cancelled = std::find(sent.begin(), sent.end(), "PRIVMSG Bot :XDCC CANCEL") != sent.end();
    EXPECT_EQ(cancelled, c.cancel);
  }
}

// For a request by pack number, a name that differs only in case is accepted, and the file is
// stored under the name of the destination. The irc_command row above refuses the same difference.
TEST_F(OfferWaitTest, CaseOnlyDifferenceIsExactForXDCCNumeric) {
  DCCSender sender("abc");
  ScriptedBot bot([&](const std::string& line) {
    return Contains(line, "XDCC SEND") ? offerLine("FILE.BIN", sender.port(), 3) : std::string();
  });
  XDCCOptions options = numericOptions();
  options.AllowPrivateDCC = true;
  auto result = run(bot, options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(ReadFileOrEmpty(dir_.Join("file.bin")), "abc");
}

// The file is checked against the CRC-32 tag of its name and the MD5 of the bot's completion
// notice before it is published; a file that fails is set aside and the next attempt starts at 0.
TEST_F(OfferWaitTest, ChecksumsOfTheNameAndTheBot) {
  const std::string payload = "123456789";  // CRC-32 cbf43926, MD5 25f9e794...
  const std::string md5 = "25f9e794323b453885f5181f1b624d0b";
  struct Case {
    const char* name;
    std::string filename;
    std::string notice;  // the bot's line once every byte went out; empty: none
    std::string verified_by;
    // Empty means that the transfer has to succeed; otherwise it names the checksum that must be
    // reported.
    std::string algorithm;  // of a mismatch
    std::string expected;
  };
  const std::string completed = "** Transfer Completed (0 KB, 0.001 sec, 9.0 KB/sec, md5sum: ";
  // The tag is written in capitals in the name but reported in lower case. If the tag matches, a
  // differing MD5 neither fails the file nor appears among the checks it passed. If the tag
  // differs, a matching MD5 does not rescue it.
  const Case cases[] = {
      {"tag and MD5 match", "Show - 01 [CBF43926].bin", completed + md5 + ")", "crc32,md5", "", ""},
      {"tag matches, bot without MD5", "Show - 01 [CBF43926].bin",
       "** Transfer Completed (0 KB, 0.001 sec, 9.0 KB/sec)", "crc32", "", ""},
      {"no tag, MD5 matches", "file.bin", completed + md5 + ")", "md5", "", ""},
      {"nothing to compare", "file.bin", "", "", "", ""},
      // The bot's MD5 is a cache of its file; the release's own tag outranks it.
      {"tag matches, the bot's MD5 is outdated", "Show - 01 [CBF43926].bin",
       completed + std::string(32, '0') + ")", "crc32", "", ""},
      {"tag differs", "Show - 01 [DEADBEEF].bin", completed + md5 + ")", "", "crc32", "deadbeef"},
      {"MD5 differs", "file.bin", completed + std::string(32, '0') + ")", "", "md5",
       std::string(32, '0')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Join("case" + std::to_string(++n));
    std::filesystem::create_directories(dir);
    // Each row gets its own directory, so that files left by an earlier one can neither be resumed
    // nor be counted at the end.
    dest_ = dir + "/file.bin";
    // Bot and sender need each other: the bot's offer names the sender's port, and the sender's
    // callback speaks through the bot. The pointer is declared first and filled once the sender
    // exists, which is early enough because nothing connects before run.
    std::unique_ptr<ScriptedBot> bot;
    // The pause is set at the full length, so the notice goes out after the last byte, as a real
    // bot reports a completed transfer.
    DCCSender sender(payload, DCCSender::Pause{payload.size(), [&] {
                                                 if (!c.notice.empty()) {
                                                   bot->Send(fromBot("NOTICE", c.notice));
                                                 }
                                                 return true;
                                               }});
    bot = std::make_unique<ScriptedBot>([&](const std::string& line) {
      return Contains(line, "XDCC SEND") ? offerLine(c.filename, sender.port(), payload.size())
                                         : std::string();
    });
    XDCCOptions options = numericOptions();
    options.AllowPrivateDCC = true;
    // Must equal the offered name, or the run would end in a name mismatch before any checksum is
    // compared.
    options.Filename = c.filename;
    auto result = run(*bot, options);
    const std::string& dest = dest_;
    if (c.algorithm.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result->VerifiedBy, c.verified_by);
      EXPECT_EQ(ReadFileOrEmpty(dest), payload);
      continue;
    }
    ASSERT_FALSE(result.ok());
    const auto* mismatch = As<XDCCChecksumMismatchError>(result.error());
    // Stops the row if the error is of another type, since the pointer is used right after.
    ASSERT_NE(mismatch, nullptr) << result.error().message();
    EXPECT_EQ(mismatch->Algorithm, c.algorithm);
    EXPECT_EQ(mismatch->Expected, c.expected);
    // Actual is computed from the received bytes, so it depends only on which algorithm failed.
    EXPECT_EQ(mismatch->Actual, c.algorithm == "crc32" ? "cbf43926" : md5);
    // Not published, kept aside, and nothing left to resume from.
    EXPECT_FALSE(testing::Exists(dest));
    EXPECT_FALSE(testing::Exists(dest + ".part"));
    EXPECT_FALSE(testing::Exists(dest + ".part.meta.json"));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      aside.push_back(entry.path().filename().string());
    }
    // Exactly one file in the directory: the copy set aside, with its content intact.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(StartsWith(aside[0], "file.bin.corrupt-")) << aside[0];
    EXPECT_EQ(ReadFileOrEmpty(dir + "/" + aside[0]), payload);
  }
}

// Without a tag, a bot whose MD5 disagrees is asked again; once it served the very same bytes a
// second time the failure is final instead of fetching the file for ever.
TEST_F(OfferWaitTest, TheSameBytesFailingTheBotsMD5TwiceAreFinal) {
  // Well formed, but the digest of neither payload used below.
  const std::string stale_md5(32, '0');
  struct Attempt {
    const char* name;
    std::string payload;
    bool repeated;
  };
  // The order matters. The third copy equals the first and not the second, so the memory of failed
  // bytes has to reach back past the most recent failure.
  const Attempt attempts[] = {
      {"first copy", "123456789", false},
      {"other bytes", "987654321", false},
      {"the first bytes again", "123456789", true},
  };
  // One destination for all three attempts, as this is what links the separate runs to each other.
  dest_ = dir_.Join("file.bin");
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    std::unique_ptr<ScriptedBot> bot;
    DCCSender sender(a.payload,
                     DCCSender::Pause{a.payload.size(), [&] {
                                        bot->Send(fromBot("NOTICE",
                                                          "** Transfer Completed (0 KB, "
                                                          "0.001 sec, 9.0 KB/sec, md5sum: " +
                                                              stale_md5 + ")"));
                                        return true;
                                      }});
    bot = std::make_unique<ScriptedBot>([&](const std::string& line) {
      return Contains(line, "XDCC SEND") ? offerLine("file.bin", sender.port(), a.payload.size())
                                         : std::string();
    });
    XDCCOptions options = numericOptions();
    options.AllowPrivateDCC = true;
    options.Filename = "file.bin";
    auto result = run(*bot, options);
    ASSERT_FALSE(result.ok());
    const auto* mismatch = As<XDCCChecksumMismatchError>(result.error());
    ASSERT_NE(mismatch, nullptr) << result.error().message();
    EXPECT_EQ(mismatch->Algorithm, "md5");
    // Tells a caller whether another attempt makes sense: false after new bytes, true once the
    // same ones came back.
    EXPECT_EQ(mismatch->Repeated, a.repeated);
    EXPECT_FALSE(testing::Exists(dest_)) << "never published";
  }
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    kept += StartsWith(entry.path().filename().string(), "file.bin.corrupt-") ? 1 : 0;
  }
  // Every attempt leaves its own copy, the repeated one included, so the names of set-aside files
  // must not collide.
  EXPECT_EQ(kept, 3);
}

// An offer larger than the free space is refused before any byte: the bot is told with XDCC
// CANCEL, and since iroffer knows no such command and would hold the offer for minutes, the
// offer's port is connected and closed at once; nothing is written.
TEST_F(OfferWaitTest, AnOfferWithoutRoomIsReleasedAtTheBot) {
  DCCSender sender("abc");
  // 2 to the power of 60 bytes, about a million terabytes, which no test machine has free. The
  // cast comes before the shift because a 32-bit int cannot be shifted that far.
  constexpr int64_t kHuge = int64_t{1} << 60;
  ScriptedBot bot([&](const std::string& line) {
    return Contains(line, "XDCC SEND") ? offerLine("file.bin", sender.port(), kHuge)
                                       : std::string();
  });
  XDCCOptions options = numericOptions();
  options.AllowPrivateDCC = true;
  auto result = run(bot, options);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(As<InsufficientDiskSpaceError>(result.error()), nullptr) << result.error().message();
  // Waits up to 5 seconds for the connection that releases the offer, since it need not have
  // arrived when run returns.
  ASSERT_TRUE(sender.Connected(std::chrono::milliseconds(5000))) << "the offer is still held";
  // A receiver acknowledges the bytes it gets, so an empty list means that no data was taken over
  // this connection.
  EXPECT_TRUE(sender.Acks().empty());
  const std::vector<std::string> sent = bot.Received();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PRIVMSG Bot :XDCC CANCEL"), sent.end());
  EXPECT_FALSE(testing::Exists(dir_.Join("file.bin.part")));
}

}  // namespace
}  // namespace pellomira::transfer
