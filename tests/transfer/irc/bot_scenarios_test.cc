// Whole requests against scripted bots that do what the real test-bed bot cannot: reverse DCC,
// ignoring a resume, sending too much or too little, a kick or a ban while we wait or receive.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/part_meta.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/irc/dcc_receive.h"
#include "transfer/irc/dcc_resume.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/offer_wait.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Exists;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WaitUntil;

constexpr int64_t kMiB = 1 << 20;
// The scripted bots react to this exact line, so it has to agree with the Bot and Package values
// in botOptions().
const std::string kRequest = "PRIVMSG Bot :XDCC SEND 5";

// i * 13 alone repeats every 256 bytes. The i / 1000 term shifts later blocks, so data written at
// the wrong offset shows up: byte 0 is 0, but byte 1024 is 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 1000) & 0xff);
  return s;
}

std::string offerLine(int port, int64_t size, const std::string& token = "") {
  std::string tail = token.empty() ? "" : " " + token;
  return fmt::format(
      ":Bot!b@bots PRIVMSG me :\x01"
      "DCC SEND file.bin 2130706433 {} {}{}\x01",
      port, size, tail);
}

XDCCOptions botOptions() {
  XDCCOptions o;
  o.Host = "irc.example";
  o.Channel = "#chan";
  o.PrerequisiteChannels = {"#extra", "#chan"};
  o.Bot = "Bot";
  o.Package = 5;
  o.DownloadMethod = "xdcc_numeric";
  o.Filename = "file.bin";
  o.OfferTimeout = seconds(30);
  // Kept short because the test with a bot that ignores the resume has to sit through this
  // timeout.
  o.ResumeTimeout = milliseconds(300);
  // The offers name a loopback address, so the direct transfers need this set.
  o.AllowPrivateDCC = true;
  return o;
}

class BotScenarioTest : public ::testing::Test {
 protected:
  // The options are copied into the fixture because the session keeps a pointer to them. Each call
  // gets a new Progress, and dest_ is read at call time, so a test can redirect it first.
  pellomira::Result<DownloadResult> run(ScriptedBot& bot, const XDCCOptions& options) {
    options_ = options;
    progress_ = std::make_shared<Progress>();
    XDCCSession session{.ctx = Context::Background(),
                        .conn = &bot.conn(),
                        .nick = "me",
                        .address = {.Host = "irc.example", .Port = 6667},
                        .options = &options_,
                        .destination = dest_,
                        .progress = progress_,
                        .bot_md5_wait = milliseconds(100)};
    return RequestAndReceiveXDCC(session, {.read_slice = milliseconds(50)});
  }

  TempDir dir_;
  // Must stay declared after dir_, since members are initialized in declaration order and this one
  // uses it.
  std::string dest_ = dir_.Join("file.bin");
  XDCCOptions options_;
  std::shared_ptr<Progress> progress_;
};

// A bot that offers the pack and then misbehaves on the data or the IRC connection.
TEST_F(BotScenarioTest, BotMisbehavesDuringTheTransfer) {
  // Large enough that the 4.5 MiB pause falls after the 4 MiB checkpoint and before the end.
  const size_t size = 5 * kMiB + 100;
  std::string file = pattern(size);
  struct Case {
    const char* name;
    std::string sent;  // what the bot sends for the announced `size` bytes
    // The bot's lines once 4.5 MiB went out; true: it sends the rest afterwards.
    std::function<bool(ScriptedBot&)> midway;
    std::string want;  // error text; empty: the file arrives
    // At least what the side file proves after a failure; a stop records its own checkpoint.
    int64_t checkpoint;
  };
  // The rest of the file is held back until the PONG arrives, which proves the client answers the
  // server during a transfer. A kick from a channel it does not need must not stop it.
  auto keeps_going = [](ScriptedBot& bot) {
    bot.Send("PING :mid");
    bot.Send(":op!u@h KICK #other me :bye");
    return WaitUntil([&] { return bot.HasReceived("PONG :mid"); });
  };
  // Returning false withholds the remaining data, so the transfer cannot complete and the expected
  // error has to come from the kick.
  auto kicks = [](ScriptedBot& bot) {
    bot.Send(":op!o@h KICK #extra me :no leechers");
    return false;
  };
  auto disconnects = [](ScriptedBot& bot) {
    bot.Send("ERROR :Closing link: (me@127.0.0.1) [Killed]");
    return false;
  };
  auto silent = [](ScriptedBot&) { return true; };
  const Case cases[] = {
      {"PING and another channel's kick mid-transfer", file, keeps_going, "", 0},
      {"kicked from a prerequisite channel", file, kicks,
       "irc_required_channel_lost: kicked_from_prerequisite", 1},
      {"server ERROR", file, disconnects, "irc_required_channel_lost: server_disconnected", 1},
      {"one byte too many", file + "!", silent, "dcc_received_more_than_announced", 4 * kMiB},
      {"closes one byte early", file.substr(0, size - 1), silent,
       fmt::format("xdcc_transfer_incomplete: received={} expected={}", size - 1, size),
       static_cast<int64_t>(size - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one failure's partial file from being resumed by the
    // next.
    TempDir dir;
    dest_ = dir.Join("file.bin");
    // The bot's reply needs the sender's port and the sender's pause needs the bot, so the bot
    // starts as an empty pointer. It is filled before run(), and no data flows until the bot has
    // made its offer. Declared first, it also outlives the sender.
    std::unique_ptr<ScriptedBot> bot;
    DCCSender sender(
        c.sent, DCCSender::Pause{.at = 9 * kMiB / 2, .on_pause = [&] { return c.midway(*bot); }});
    bot = std::make_unique<ScriptedBot>([&](const std::string& line) {
      return line == kRequest ? offerLine(sender.port(), size) : std::string();
    });
    auto result = run(*bot, botOptions());
    if (c.want.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_TRUE(ReadFileOrEmpty(dest_) == file);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.want);
    EXPECT_FALSE(Exists(dest_));
    auto meta = ReadPartMeta(PartMetaPath(dest_));
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_GE(meta->checkpoint_bytes, c.checkpoint);
    // The hash is recomputed from the true content, so a checkpoint that covers wrong bytes fails
    // even if its length is acceptable.
    EXPECT_EQ(meta->checkpoint_sha256, Sha256Hex(file.substr(0, meta->checkpoint_bytes)));
  }
}

// Requests the bot refuses outright.
TEST_F(BotScenarioTest, GLinedWhileAsking) {
  ScriptedBot bot([](const std::string& line) {
    return line == kRequest ? std::string("ERROR :Closing link: (me@127.0.0.1) [G-lined (3days)]")
                            : std::string();
  });
  auto result = run(bot, botOptions());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), kErrIRCGLine)) << result.error().message();
  const auto* ban = As<IRCGLineError>(result.error());
  ASSERT_NE(ban, nullptr);
  // The wait is taken from the "3days" in the server's text: 3 * 24 = 72 hours.
  EXPECT_EQ(ban->RetryAfter, std::chrono::hours(72));
}

TEST_F(BotScenarioTest, BotIgnoringResumeGetsTheFileFromZero) {
  std::string file = pattern(5 * kMiB + 7);
  const int64_t checkpoint = 4 * kMiB;
  // These calls return an error value, so false means the write succeeded.
  ASSERT_FALSE(WriteFileAtomic(PartPath(dest_), file.substr(0, checkpoint)));
  DCCSender sender(file);
  // Built from the same options and offer the bot will send, so the saved state matches and a
  // resume is attempted.
  PartMeta meta = FreshDCCMeta(botOptions(), DCCOffer{.Filename = "file.bin",
                                                      .IP = {127, 0, 0, 1},
                                                      .Port = sender.port(),
                                                      .Size = static_cast<int64_t>(file.size())});
  meta.checkpoint_bytes = checkpoint;
  meta.checkpoint_sha256 = Sha256Hex(file.substr(0, checkpoint));
  ASSERT_FALSE(WritePartMeta(PartMetaPath(dest_), meta));
  // Only the request is answered. The resume line gets an empty reply, and the client has to give
  // up waiting and take the file from the start.
  ScriptedBot bot([&](const std::string& line) {
    return line == kRequest ? offerLine(sender.port(), file.size()) : std::string();
  });
  auto result = run(bot, botOptions());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == file);
  EXPECT_EQ(sender.Acks().front(), 32768u);  // counted from 0, not from the checkpoint
  std::vector<std::string> sent = bot.Received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(Contains(sent[1], "DCC RESUME \"file.bin\""));
  // The unproven copy is kept aside, never deleted.
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    aside += Contains(entry.path().filename().string(), ".unverified-");
  }
  // Two names are expected, as two files were seeded above: the partial data and its side file.
  EXPECT_EQ(aside, 2);
}

// Port 0 with a token asks the client to listen. The client answers with its own port, and the
// bot's sender dials it.
TEST_F(BotScenarioTest, ReverseDCCEndToEnd) {
  std::string file = pattern(300000);
  auto sender = DCCSender::Dialling(file);
  ScriptedBot bot([&](const std::string& line) -> std::string {
    if (line == kRequest) return offerLine(0, file.size(), "T42");
    std::vector<std::string> words = Fields(line);
    // The reply splits into nine words with the port at index 6. The first request also has SEND
    // at index 3, but it has five words and is handled above.
    if (words.size() == 9 && words[3] == "SEND") sender->ConnectTo(std::stoi(words[6]));
    return "";
  });
  XDCCOptions options = botOptions();
  options.AllowPrivateDCC = false;  // a reverse offer names no address of the bot's to check
  options.ReverseDCCEnabled = true;
  options.ListenHost = "127.0.0.1";
  options.PublicIP = "127.0.0.1";
  auto result = run(bot, options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == file);
  // Acknowledgements carry the running total, so the last one must equal the file size.
  EXPECT_EQ(sender->Acks().back(), file.size());
  std::vector<std::string> sent = bot.Received();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> reply = Fields(sent[1]);
  // The listening port is known only at run time, so it is taken from the reply itself. The rest
  // of the line, including the echoed token, is fixed.
  EXPECT_EQ(sent[1], fmt::format("PRIVMSG Bot :\x01"
                                 "DCC SEND file.bin 2130706433 {} 300000 T42\x01",
                                 reply[6]));
}

}  // namespace
}  // namespace pellomira::transfer
