// Random and mutated IRC lines and DCC offers through every parser and judge, and whole sessions
// against a hostile server on 127.0.0.1 (chatter with every phrase, endless nick refusals,
// over-long lines, demands to wait for ages, stalled and lying DCC senders). Each test runs for
// PELLOMIRA_IRC_FUZZ_SECONDS (default 2); crashes, sanitizer reports, hangs, writes outside
// the download folder and session errors outside the known list are the failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/strings.h"
#include "config/irc_config.h"
#include "config/nick.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "transfer/irc/address.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/channel_join.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/filename_match.h"
#include "transfer/irc/line.h"
#include "transfer/irc/nickserv.h"
#include "transfer/irc/offer_wait.h"
#include "transfer/irc/scripted_peers.h"
#include "transfer/irc/session.h"

namespace pellomira::transfer {
namespace {

// Starting points for mutate; most resemble real lines, so mutants get further into the parsers
// than noise would. Some literals are split after \x01 or \x03 because a hex escape swallows every
// hex digit that follows: the D, C and C of DCC would become part of the number.
const char* kSeeds[] = {
    ":nick!user@host PRIVMSG me :hello there",
    "PING :abc",
    ":prefix",
    ":bot!b@h PRIVMSG me :\x01"
    "DCC SEND \"My File.mkv\" 3232235777 5000 1048576\x01",
    ":bot!b@h PRIVMSG me :\x01"
    "DCC SEND file.bin 0 0 2048 abc123\x01",
    ":bot!b@h PRIVMSG me :\x01"
    "DCC SEND file.bin ::ffff:1.2.3.4 5000 x\x01",
    "ERROR :Closing link: (u@127.0.0.1) [G-lined: spam 3days]",
    ":NickServ!s@h NOTICE me :You are now identified for \x02me\x02.",
    ":srv 477 me #regonly :You need to be identified to a registered account",
    "ircs://[::1]:6697/",
    "[Group] Great Series - 01 [1080p].mkv",
    "You must wait 90 secs \x03"
    "04red\x0f",
    // Others' chatter with the phrases that only the server, NickServ or the bot may say.
    ":Mallory!m@host PRIVMSG #chan :*** You are G-lined (3days): spamming",
    ":Mallory!m@host PRIVMSG #chan :lol 477 haha",
    ":Mallory!m@host PRIVMSG #chan :you must be in the channel for at least 600 minutes",
    ":Mallory!m@host PRIVMSG #chan :+r",
    ":Mallory!m@host NOTICE me :NickServ: you are now logged in",
    ":bot!b@h NOTICE me :You must be in the channel for at least 99999999999999999 minutes",
    ":bot!b@h NOTICE me :** All Slots Full, Added you to the main queue in position 1",
    ":srv 433 * me :Nickname is already in use.",
    ":me MODE me :+r",
};

// The fuzz budget of one test.
std::chrono::steady_clock::time_point fuzzEnd() {
  // A value that is not a number makes atof return 0. The deadline has then already passed, and
  // the loops run only their minimum counts.
  const char* env = std::getenv("PELLOMIRA_IRC_FUZZ_SECONDS");
  double seconds = env != nullptr ? std::atof(env) : 2.0;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// Applies one to eight random edits: insert a byte, erase up to four, overwrite one, or insert a
// copy of the string's own beginning. That last edit can double the length, so eight of them could
// grow a string 256 times, hence the cut to 4096 bytes at the end.
std::string mutate(std::string s, std::mt19937& rng) {
  // Bytes are picked singly, so the UTF-8 sequences in here mostly arrive broken. The last literal
  // is kept apart because its leading a would otherwise be read as part of the escape \xbd.
  static const std::string kAlphabet =
      std::string(" :!@#\"\x01\x02\x03\x0f\r\n.[](){}-_0123456789") + "\xc3\xa9\xff\xef\xbf\xbd" +
      "abcDCCSEND";
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    // The position may equal the size. That is a valid place to insert but holds no byte to erase
    // or overwrite, so those two cases test for it and otherwise count as an edit that changes
    // nothing.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(pos, 1, kAlphabet[rng() % kAlphabet.size()]);
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default:
        s.insert(pos, s.substr(0, rng() % (s.size() + 1)));
        break;
    }
  }
  if (s.size() > 4096) s.resize(4096);
  return s;
}

std::string randomBytes(std::mt19937& rng) {
  // Between 0 and 199 bytes, so the empty line and embedded NULs are covered too.
  std::string s(rng() % 200, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 256);
  return s;
}

// Calls cast to void only have to return; the asserted properties must hold for any bytes at all.
// The second text stands in for whatever a call compares the line with: an expected filename, a
// bot name or our own nick. A failed ASSERT leaves only this function, so the caller has to check
// for it.
void exercise(const std::string& line, const std::string& other) {
  IRCLine parsed = ParseIRCLine(line);
  (void)IRCPrefixNick(parsed.Prefix);
  std::string stripped = StripIRCFormatting(line);
  // Broken UTF-8 has to be replaced, not passed on, and none of the six formatting codes may
  // survive, wherever they stood in the line.
  ASSERT_TRUE(ValidUTF8(stripped));
  ASSERT_EQ(stripped.find_first_of("\x02\x03\x0f\x16\x1d\x1f"), std::string::npos);
  Error ban = ParseIRCGLine(line);
  if (ban) {
    ASSERT_TRUE(Is(ban, kErrIRCGLine));
  }
  (void)IsNickServIdentifySuccess(line);
  (void)IsNickServIdentifyFailure(line);
  (void)IsNickServRegisterSuccess(line);
  Duration wait{};
  (void)NickServRegisterWait(line, &wait);
  (void)IsAuthRequiredMessage(line);
  (void)ParseNetwork(line);
  (void)ParseWaitDuration(line, std::chrono::seconds(1));
  // A refused offer has no fields to read, so the destination and filename checks run only on one
  // that parsed.
  auto offer = ParseDCCSendLine(line);
  if (offer.ok()) {
    (void)ValidateDCCDestination(&*offer);
    (void)FilenameMatchDetailed(other, offer->Filename);
  }
  (void)FilenameMatchDetailed(line, other);
  (void)SignificantFilenameTokens(line);
  (void)IsFromServerBotOrNickServ(line, other, "me");
  (void)IsFromServerBotOrNickServ(line, "bot", other);
  // However odd the configured nick, there must be one to try, and 30 bytes is the limit with or
  // without a suffix. The suffix grows with the input: a line of 4096 bytes gives "|4096", five
  // bytes for which the nick itself must make room.
  std::vector<std::string> nicks = config::NickCandidates(line);
  ASSERT_FALSE(nicks.empty());
  for (const std::string& n : nicks) ASSERT_LE(n.size(), 30u);
  ASSERT_LE(config::NickWithSuffix(line, "|" + std::to_string(line.size())).size(), 30u);
}

TEST(IRCFuzz, ParsersSurviveRandomAndMutatedInput) {
  // Each run takes a new seed, and the trace prints it with any failure. Putting that value in
  // place of the random one repeats the same inputs in the same order; only how many of them run
  // depends on the clock.
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto end = fuzzEnd();
  const size_t n = std::size(kSeeds);
  long iterations = 0;
  // The minimum keeps the test meaningful when the time budget is tiny or a sanitizer build is
  // slow.
  while (std::chrono::steady_clock::now() < end || iterations < 1000) {
    // About one line in five is pure noise, the others are mutated seeds.
    std::string line = rng() % 5 == 0 ? randomBytes(rng) : mutate(kSeeds[rng() % n], rng);
    std::string other = mutate(kSeeds[rng() % n], rng);
    exercise(line, other);
    // Stops at the first failing pair and prints it quoted, since it may hold control bytes.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << Quote(line) << " other: " << Quote(other);
      return;
    }
    ++iterations;
  }
  RecordProperty("iterations", static_cast<int>(iterations));
}

// One hostile server on 127.0.0.1 for one session: it answers each client line with a random
// mix of mutated seeds and hostile lines (never a line that mentions DCC, so that nothing but
// our own sender is ever dialled), sometimes with the replies a real server would give.
class HostileServer {
 public:
  HostileServer(unsigned seed, int dcc_port, int64_t dcc_size)
      : rng_(seed), dcc_port_(dcc_port), dcc_size_(dcc_size) {
    // The listener is opened before the thread starts, so Port() is valid once the constructor
    // returns, and a client that connects before accept is reached waits in the queue.
    listener_ = pellomira::testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Call once the session ended: its closed connection ends the server's reads.
  ~HostileServer() {
    // The shutdown wakes a thread still blocked in accept when no client ever came. Both
    // descriptors are closed only after the join, so their numbers cannot be reused while Serve is
    // still working with them.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listener_);
  }
  int Port() const { return port_; }

 private:
  // Each call draws from rng_, so adding or reordering calls changes what a given server seed
  // replays.
  bool Chance(unsigned percent) { return rng_() % 100 < percent; }
  // Returns the line without its ending, which Reply appends. A mutated line may contain CR or LF
  // itself and so reach the client as several lines.
  std::string Junk() {
    std::string line;
    switch (rng_() % 5) {
      case 0:
        line = std::string(kSeeds[rng_() % std::size(kSeeds)]);
        break;
      case 1:
        line = mutate(kSeeds[rng_() % std::size(kSeeds)], rng_);
        break;
      case 2:  // longer than any line may be
        line = ":srv NOTICE me :" + std::string(8192 + rng_() % 60000, 'x');
        break;
      case 3:
        line = "PING :" + std::to_string(rng_());
        break;
      default:
        line = ":Mallory!m@host PRIVMSG #chan :" + mutate(kSeeds[rng_() % std::size(kSeeds)], rng_);
        break;
    }
    // Never an offer or DCC answer to anyone but our own sender.
    if (ContainsFold(line, "dcc")) return "PING :nodcc";
    return line;
  }
  // Up to three junk lines come first, so the client has to find the real reply behind noise. The
  // real replies are left out at random, which drives the client into its timeouts.
  std::string Reply(const std::string& line) {
    std::string out;
    int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) out += Junk() + "\r\n";
    bool refused = false;
    if (StartsWith(line, "NICK ")) {
      // A refused NICK gets 433 and skips the welcome below. The nick is remembered only when
      // accepted, because the DCC offer is later addressed to it.
      refused = Chance(40);
      if (refused) {
        out += ":srv 433 * " + line.substr(5) + " :Nickname is already in use.\r\n";
      } else {
        nick_ = line.substr(5);
      }
    }
    if (refused) {
      // the refusal is the answer
    } else if ((StartsWith(line, "USER ") || StartsWith(line, "NICK ")) && Chance(70)) {
      // USER and NICK each draw their own chance, so the welcome may come twice, once or not at
      // all.
      out += ":srv 001 me :Welcome\r\n";
    } else if (StartsWith(line, "JOIN ") && Chance(80)) {
      out += ":srv 366 me " + line.substr(5) + " :End of /NAMES list.\r\n";
    } else if (StartsWith(line, "PRIVMSG NickServ :IDENTIFY") && Chance(50)) {
      out += ":NickServ!s@services. NOTICE me :You are now identified for me.\r\n";
    } else if (Contains(line, "XDCC SEND") && Chance(60)) {
      // The demand to stay in the channel arrives in the same burst as the offer, so the client
      // must cope with both at once.
      if (Chance(30))
        out += ":bot!b@h NOTICE me :You must be in the channel for at least 1 sec\r\n";
      // A DCC offer carries an IPv4 address as one integer: 127 * 16777216 + 1 = 2130706433, which
      // is 127.0.0.1. The announced size may differ from what the sender really sends.
      out += fmt::format(
          ":bot!b@h PRIVMSG {} :\x01"
          "DCC SEND file.bin 2130706433 {} {}\x01\r\n",
          nick_, dcc_port_, dcc_size_);
    }
    if (Chance(3)) out += "ERROR :Closing link: (me@127.0.0.1) [G-lined: fuzz 2hours]\r\n";
    return out;
  }
  void Serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    fd_ = fd;  // closed by the destructor
    ForEachLine(fd, [this, fd](const std::string& line) {
      // Two lines in a hundred are answered by hanging up. This uses shutdown, not close, because
      // the destructor still owns the descriptor.
      if (Chance(2)) {
        shutdown(fd, SHUT_RDWR);
        return false;
      }
      std::string out = Reply(line);
      // Having nothing to send counts as success. MSG_NOSIGNAL turns a client that has gone away
      // into an error return, which ends the loop, instead of a signal.
      return out.empty() || send(fd, out.data(), out.size(), MSG_NOSIGNAL) >= 0;
    });
  }
  // Used by the server thread alone once it runs, as is nick_, so neither needs a lock.
  std::mt19937 rng_;
  int dcc_port_;
  int64_t dcc_size_;
  std::string nick_ = "me";  // the last nick not refused
  int listener_ = -1;
  int port_ = 0;
  // Stays -1 until a client connects, which tells the destructor that there is no connection to
  // close.
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

// Error texts a session may end with; anything else is a finding.
bool knownSessionError(const std::string& m) {
  // Compared as prefixes, since many texts go on with details. An entry that ends in an underscore
  // covers a family: "irc_connection_closed_during_" accepts whatever phase follows it.
  static const char* kPrefixes[] = {
      "irc_handshake_failed: ",
      "irc_connection_closed_during_",
      "irc_gline: ",
      "nickserv identify failed: ",
      "nickserv_handshake_timeout",
      "irc_channel_join_failed: ",
      "irc_join_rejected: ",
      "irc_error_during_channel_join: ",
      "irc_join_send_failed: ",
      "irc_registered_nick_required: ",
      "irc_dcc_offer_timeout",
      "irc_waiting_for_offer_failed: ",
      "xdcc_request_send_failed: ",
      "xdcc_filename_mismatch: ",
      "xdcc_transfer_incomplete: ",
      "dcc_received_more_than_announced",
      "dcc_empty_transfer",
      "dcc_connect_failed: ",
      "dcc_private_address_rejected: ",
      "xdcc_ack_write_failed: ",
      "read: ",
      "write: ",
      // The identification returns the connection's errors unchanged.
      "irc_line_too_long: ",
      "EOF",
      "use of closed network connection",
      // A PING whose argument holds a NUL cannot be answered.
      "irc_line_invalid: ",
  };
  for (const char* p : kPrefixes) {
    if (StartsWith(m, p)) return true;
  }
  return false;
}

TEST(IRCFuzz, SessionsAgainstAHostileServer) {
  // Writing to a connection the server has dropped must come back as an error; the default action
  // of SIGPIPE would kill the whole test program. The old handler is put back at the end.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  // Our own sender on 127.0.0.1 is the only DCC peer the hostile server ever names.
  setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", "1", 1);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto end = fuzzEnd();
  int sessions = 0;
  std::map<std::string, int> outcomes;
  while (std::chrono::steady_clock::now() < end || sessions < 5) {
    // A new folder for each session, so no partial file is carried over to the next and the walk
    // below sees only what this session wrote.
    pellomira::testing::TempDir dir;
    std::string payload(1 + rng() % 100000, 'p');
    int64_t announced = static_cast<int64_t>(payload.size());
    // One session in four adds -1, 0 or 1 to the size, so about one in six announces a wrong one.
    // A payload of one byte can then be announced as 0.
    if (rng() % 4 == 0) announced += static_cast<int64_t>(rng() % 3) - 1;
    // Sometimes a sender that stalls part-way, or one that never closes after the last byte.
    std::promise<void> released;
    // Shared because the lambda below keeps its own copy, and a plain future can only be moved.
    std::shared_future<void> release = released.get_future().share();
    std::optional<DCCSender::Pause> pause;
    if (rng() % 3 == 0) {
      // The stall point runs from 0 up to and including the payload size, so the sender may stop
      // before the first byte, midway, or with only the close outstanding.
      pause = DCCSender::Pause{.at = rng() % (payload.size() + 1), .on_pause = [release] {
                                 release.wait();
                                 return false;
                               }};
    }
    DCCSender sender(payload, pause);
    // Named in the failure texts, because it fixes the random choices of this one server.
    unsigned server_seed = static_cast<unsigned>(rng());
    HostileServer server(server_seed, sender.port(), announced);
    XDCCOptions o;
    // Thirty characters is already the longest nick allowed, so after a refusal a suffix fits only
    // if the nick is cut.
    o.Nick = rng() % 2 == 0 ? "me" : std::string(30, 'n');
    o.Host = "127.0.0.1";
    o.Port = server.Port();
    o.Channel = "#chan";
    o.Bot = "bot";
    o.Package = 1;
    o.Filename = "file.bin";
    // Short limits let withheld replies and stalled senders run into their timeouts many times
    // within the budget, and keep a session far below the 30 seconds checked afterwards.
    o.ConnectTimeout = std::chrono::milliseconds(400);
    o.OfferTimeout = std::chrono::milliseconds(300);
    o.DCCTimeout = std::chrono::seconds(2);
    o.ResumeTimeout = std::chrono::milliseconds(200);
    o.DCCIdleTimeout = std::chrono::milliseconds(300);
    if (rng() % 2 == 0) {
      o.NickServEnabled = true;
      o.NickServPassword = "secret";
    }
    XDCCSessionTimings timings{.read_slice = std::chrono::milliseconds(20),
                               .custom_nickserv_delay = std::chrono::milliseconds(1),
                               .identify_timeout = std::chrono::milliseconds(300),
                               .nick_pace = std::chrono::milliseconds(1)};
    // The wait for the offer has timings of its own, handed over through XDCCRequest; the ones
    // above go to the download call directly.
    XDCCOfferWaitTimings wait_timings{.read_slice = std::chrono::milliseconds(20),
                                      .identify_timeout = std::chrono::milliseconds(300)};
    // One level below the temporary folder, so that a file written beside downloads is noticed by
    // the walk below.
    std::string dest = dir.Join("downloads/file.bin");
    auto started = std::chrono::steady_clock::now();
    XDCCOutcome out = DownloadXDCCToFile(Context::Background(), o, dest, 0, nullptr,
                                         XDCCRequest(wait_timings), timings);
    auto took = std::chrono::steady_clock::now() - started;
    // Must come before the sender goes out of scope. The promise is declared earlier and so
    // outlives it, and a stalled on_pause would otherwise still be waiting.
    released.set_value();
    // Catches a session that obeys a demand to wait for ages. A call that never returns does not
    // get here and shows as a hanging test.
    EXPECT_LT(took, std::chrono::seconds(30)) << "server seed " << server_seed;
    std::string outcome = "ok";
    if (!out.result.ok()) {
      const std::string& m = out.result.error().message();
      EXPECT_TRUE(knownSessionError(m)) << m << " (server seed " << server_seed << ")";
      // The text before the first colon names the outcome, so "dcc_connect_failed: ..." counts as
      // "dcc_connect_failed". Without a colon, find returns npos and the minimum becomes 40
      // characters.
      outcome = m.substr(0, std::min(m.find(':'), size_t{40}));
    }
    ++outcomes[outcome];
    // Nothing outside the download folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
      std::string rel = std::filesystem::relative(e.path(), dir.Path()).string();
      EXPECT_TRUE(rel == "downloads" || StartsWith(rel, "downloads/")) << rel;
    }
    ++sessions;
    // A failed EXPECT does not leave the loop, so this does, before later sessions bury the first
    // bad one.
    if (::testing::Test::HasFailure()) break;
  }
  sigaction(SIGPIPE, &old, nullptr);
  // Tests that run later in the same process must not inherit the permission for private
  // addresses.
  unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE");
  std::string summary;
  for (const auto& [k, v] : outcomes) summary += fmt::format("{}={} ", k, v);
  RecordProperty("sessions", sessions);
  RecordProperty("outcomes", summary);
  // The tally shows how far the sessions got: if nearly all of them end in one early error, the
  // later phases were hardly tested.
  std::printf("hostile sessions: %d; outcomes: %s\n", sessions, summary.c_str());
}

}  // namespace
}  // namespace pellomira::transfer
