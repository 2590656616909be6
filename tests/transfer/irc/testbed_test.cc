// Sessions against the real IRC server and services of the testbed: registration, SASL,
// NickServ, channel joins, G-lines and the TLS policies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/part_meta.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/irc_testbed.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/offer_wait.h"
#include "transfer/irc/session.h"

namespace pellomira::transfer {
namespace {

using std::chrono::seconds;
using testing::IRCTestbed;

// One testbed for the whole program, started by the first test that needs it.
IRCTestbed* Testbed() {
  // The lambda runs once, so a failed start is kept as null and later callers get null without a
  // second attempt.
  static std::unique_ptr<IRCTestbed> bed = [] {
    auto started = IRCTestbed::Start({"--account", "testuser:testpass", "--account",
                                      "nsok:nsokpass1", "--account", "nsbad:nsbadpass1"});
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(*started) : nullptr;
  }();
  return bed.get();
}

// Tests share one server, so the random suffix makes it unlikely that a nick is still held by
// another connection.
std::string RandomNick(const std::string& prefix) {
  return prefix + std::to_string(1000 + PseudoRandomInt(9000));
}

// A plain client that registered; it answers PINGs while waiting for lines.
class RawClient {
 public:
  RawClient(int port, const std::string& nick) {
    auto dialed = IRCConn::Dial(Context::Background(), "127.0.0.1", port, seconds(10));
    EXPECT_TRUE(dialed.ok()) << dialed.error().message();
    conn_ = std::move(*dialed);
    EXPECT_TRUE(WriteIRCLine(*conn_, "NICK " + nick).ok());
    EXPECT_TRUE(WriteIRCLine(*conn_, "USER raw 0 * :raw").ok());
    // Numeric 001 is the server's welcome. Once the constructor has seen it, the nick is taken,
    // which the nick collision test relies on.
    WaitFor(" 001 ");
  }
  void Send(const std::string& line) { EXPECT_TRUE(WriteIRCLine(*conn_, line).ok()); }
  // Reads until a line contains `part`; fails the test after 15 s.
  std::string WaitFor(const std::string& part) {
    // One deadline covers the whole wait, so a steady stream of unrelated lines can't extend it.
    auto deadline = SteadyClock::now() + seconds(15);
    for (;;) {
      auto line =
          ReadIRCLineWithDeadline(Context::Background(), *conn_, deadline, std::chrono::seconds(1));
      if (!line.ok()) {
        ADD_FAILURE() << "waiting for " << part << ": " << line.error().message();
        return "";
      }
      // Dropping the five characters of "PING " echoes the token: "PING :abc" is answered with
      // "PONG :abc". This happens only inside WaitFor, so a client that isn't waiting leaves PINGs
      // unanswered.
      if (StartsWith(*line, "PING ")) Send("PONG " + line->substr(5));
      if (Contains(*line, part)) return *line;
    }
  }
  // Every command sent before has been processed once this returns.
  void Sync() {
    // The server handles one connection's lines in order, so the reply carrying this token comes
    // after the effects of the earlier lines.
    Send("PING :sync42");
    WaitFor("sync42");
  }

 private:
  std::unique_ptr<IRCConn> conn_;
};

// Runs sessions only as far as the channel join. The stage that Run passes in takes the place of
// the pack request, so these tests need the server and its services but no bot.
class TestbedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = Testbed();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use bed_ without
    // checking it.
    ASSERT_NE(bed_, nullptr);
  }
  // Each call picks a new nick, but copies of one result share it. Bot, Package and Filename only
  // fill the options, as the stage in Run requests nothing.
  XDCCOptions Options(const std::string& channel) const {
    XDCCOptions o;
    o.Nick = RandomNick("pm");
    o.Host = "127.0.0.1";
    o.Port = bed_->PlainPort();
    o.Channel = channel;
    o.Bot = "xbot";
    o.Package = 1;
    o.Filename = "file.bin";
    o.ConnectTimeout = seconds(15);
    return o;
  }
  XDCCOptions TLSOptions(const std::string& mode, const std::string& pin) const {
    XDCCOptions o = Options("#open");
    o.Port = bed_->TLSPort();
    o.TLS = true;
    o.TLSVerification = mode;
    o.TLSSPKIPinSHA256 = pin;
    return o;
  }
  // Runs a session; the stage records the nick that reached it and ends the session.
  Error Run(XDCCOptions o) {
    // Cleared first, so a run that fails before the stage leaves an empty nick and not the one
    // from the run before.
    joined_nick_.clear();
    XDCCOutcome out =
        DownloadXDCCToFile(Context::Background(), std::move(o), dir_.Join("out/file.bin"), 0,
                           nullptr, [this](XDCCSession& s) -> pellomira::Result<DownloadResult> {
                             joined_nick_ = s.nick;
                             return DownloadResult{s.destination, 0};
                           });
    // A default Error counts as ok, so callers test both outcomes through one value.
    return out.result.ok() ? Error() : out.result.error();
  }
  IRCTestbed* bed_ = nullptr;
  testing::TempDir dir_;
  std::string joined_nick_;
};

TEST_F(TestbedSession, NickInUseMovesToTheNextCandidate) {
  std::string nick = RandomNick("taken");
  // The holder has to stay in scope during Run, because its open connection is what keeps the nick
  // in use.
  RawClient holder(bed_->PlainPort(), nick);
  XDCCOptions o = Options("#open");
  o.Nick = nick;
  std::string reported;
  o.OnNick = [&](const std::string& n) { reported = n; };
  Error err = Run(o);
  ASSERT_TRUE(err.ok()) << err.message();
  // With taken1234 held by the other client, the session joins as taken1234_, and OnNick must have
  // reported that same nick last.
  EXPECT_EQ(joined_nick_, nick + "_");
  EXPECT_EQ(reported, nick + "_");
}

TEST_F(TestbedSession, SASLPlain) {
  // ChannelRefusals shows that #regonly turns away a session that hasn't identified, so joining it
  // here proves that the login took effect.
  XDCCOptions o = Options("#regonly");
  o.SASLEnabled = true;
  o.SASLUsername = "testuser";
  o.SASLPassword = "testpass";
  Error ok = Run(o);
  EXPECT_TRUE(ok.ok()) << ok.message();

  o.SASLPassword = "wrongpass";
  Error bad = Run(o);
  // A rejected password must end the session with this exact message, not let it go on without a
  // login.
  EXPECT_EQ(bad.message(), "sasl_auth_failed");
}

TEST_F(TestbedSession, NickServIdentification) {
  XDCCOptions o = Options("#regonly");
  // The nick is set to the account's own name in place of the random one. The failing half below
  // uses a second account, so it doesn't depend on the first login.
  o.Nick = "nsok";
  o.NickServEnabled = true;
  o.NickServPassword = "nsokpass1";
  Error ok = Run(o);
  EXPECT_TRUE(ok.ok()) << ok.message();

  o.Nick = "nsbad";
  o.NickServPassword = "wrongpass";
  Error bad = Run(o);
  // The text after the fixed prefix is the raw line from NickServ, beginning with its sender, so
  // the service's own reason reaches the caller.
  EXPECT_TRUE(StartsWith(bad.message(), "nickserv identify failed: :NickServ!")) << bad.message();
  EXPECT_TRUE(Contains(bad.message(), "Invalid password for")) << bad.message();
}

TEST_F(TestbedSession, ChannelRefusals) {
  Error regonly = Run(Options("#regonly"));
  // The refusal is checked twice: by error identity for code that branches on it, and by text,
  // which holds the server's raw line between the prefix and the channel suffix.
  EXPECT_TRUE(Is(regonly, kErrIRCRegisteredNickRequired)) << regonly.message();
  EXPECT_TRUE(StartsWith(regonly.message(), "irc_registered_nick_required: :"))
      << regonly.message();
  EXPECT_TRUE(EndsWith(regonly.message(), "; channel=#regonly")) << regonly.message();

  Error keyed = Run(Options("#keyed"));
  EXPECT_TRUE(StartsWith(keyed.message(), "irc_join_rejected: :")) << keyed.message();
  // 475 is the numeric for a missing or wrong channel key. It has no error kind of its own in this
  // test, only the general join rejection.
  EXPECT_TRUE(Contains(keyed.message(), " 475 ")) << keyed.message();
}

TEST_F(TestbedSession, GLineEndsTheSession) {
  RawClient oper(bed_->PlainPort(), RandomNick("op"));
  oper.Send("OPER " + bed_->Env("IRC_OPER_NAME") + " " + bed_->Env("IRC_OPER_PASS"));
  // 381 confirms operator status, which the GLINE commands below need.
  oper.WaitFor(" 381 ");
  std::string ident = "ban" + std::to_string(1000 + PseudoRandomInt(9000));
  // The ban itself lasts one hour while its reason says 3 days. The expected 72 hours below
  // therefore can only come from the reason text.
  oper.Send("GLINE " + ident + "@* 1h :abuse 3days");
  // The session uses another connection, so the ban must be in force before it starts.
  oper.Sync();
  XDCCOptions o = Options("#open");
  o.Username = ident;
  Error err = Run(o);
  // GLINE without a duration removes the ban. This comes before the assertions because a failing
  // ASSERT returns at once and would leave the ban on the shared server.
  oper.Send("GLINE " + ident + "@*");
  oper.Sync();

  ASSERT_TRUE(Is(err, kErrIRCGLine)) << err.message();
  const IRCGLineError* gline = As<IRCGLineError>(err);
  ASSERT_NE(gline, nullptr);
  EXPECT_EQ(gline->RetryAfter, std::chrono::hours(72));
  EXPECT_TRUE(StartsWith(err.message(), "irc_gline: retry_after=72h0m0s message=\"ERROR :Closing"))
      << err.message();
  EXPECT_TRUE(Run(o).ok());  // removed again
}

// Sets an environment variable for the length of a scope and removes it afterwards. Only the
// name's pointer is kept, so the name must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(TestbedSession, TLSStrict) {
  {
    // The inner scope ends before the next ScopedEnv for the same variable is built. If they
    // overlapped, the destructor of one would remove the value of the other.
    ScopedEnv trust("SSL_CERT_FILE", bed_->CertPath());
    Error ok = Run(TLSOptions("strict", ""));
    EXPECT_TRUE(ok.ok()) << ok.message();
  }
  // With no certificate file to load, the testbed's certificate has no trusted root. The empty
  // mode must then refuse it just as strict would.
  ScopedEnv no_trust("SSL_CERT_FILE", dir_.Join("missing.pem"));
  Error refused = Run(TLSOptions("", ""));
  EXPECT_TRUE(StartsWith(refused.message(), "tls: failed to verify certificate: x509: "))
      << refused.message();
}

TEST_F(TestbedSession, TLSPinned) {
  std::string pin = bed_->Env("IRC_TLS_SPKI_SHA256_B64");
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters with padding.
  ASSERT_EQ(pin.size(), 44u);
  Error ok = Run(TLSOptions("pinned", pin));
  EXPECT_TRUE(ok.ok()) << ok.message();
  // This pin is well formed, 32 bytes of value 1, so the failure comes from comparing keys and not
  // from decoding.
  Error wrong = Run(TLSOptions("pinned", EncodeBase64(std::string(32, '\x01'))));
  EXPECT_EQ(wrong.message(), "irc_tls_pin_mismatch");
}

TEST_F(TestbedSession, TLSUnverifiedLogsItsWarning) {
  // The capture must exist before the session runs, or the warning would be missed.
  testing::LogCapture log;
  Error ok = Run(TLSOptions("unverified", ""));
  EXPECT_TRUE(ok.ok()) << ok.message();
  std::string want =
      "IRC TLS warning: certificate identity verification disabled by explicit "
      "network policy for 127.0.0.1:" +
      std::to_string(bed_->TLSPort());
  EXPECT_GE(log.Count(want), 1) << want;
}

// The testbed's iroffer bot, started once by the first test that needs it.
IRCTestbed* BotTestbed() {
  // As with the testbed, the outcome is remembered: a failed bot start isn't retried, and each
  // later caller gets null.
  static bool started = [] {
    if (Testbed() == nullptr) return false;
    Error err = Testbed()->StartBot({});
    EXPECT_TRUE(err.ok()) << err.message();
    return err.ok();
  }();
  return started ? Testbed() : nullptr;
}

// What the testbed says about a pack, used as the expected values for a download.
struct BotPack {
  int64_t size = 0;
  std::string sha256;
  std::string name;  // as offered
  std::string path;
};

// The bot's packs.tsv row of `pack`.
BotPack PackOf(IRCTestbed* bed, int pack) {
  std::string tsv = testing::ReadFileOrEmpty(bed->Env("BOT_PACKS_TSV"));
  for (const std::string& line : Split(tsv, "\n")) {
    std::vector<std::string> f = Split(line, "\t");
    long long size = 0;
    // A row holds number, size, SHA-256, offered name and path, separated by tabs. Rows that are
    // too short or have an unreadable size, such as a heading, are skipped.
    if (f.size() >= 5 && f[0] == std::to_string(pack) && ParseInt64(f[1], size)) {
      return {size, f[2], f[3], f[4]};
    }
  }
  ADD_FAILURE() << "pack " << pack << " not in " << bed->Env("BOT_PACKS_TSV");
  return {};
}

// Runs complete downloads from the testbed's bot, from the request to the finished file. TearDown
// removes the environment variable again, so tests outside this fixture run without it.
class BotDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = BotTestbed();
    ASSERT_NE(bed_, nullptr);
    setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", "1", 1);
  }
  void TearDown() override { unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE"); }
  XDCCOptions Options(int pack, const std::string& filename) const {
    XDCCOptions o;
    o.Nick = RandomNick("dl");
    o.Host = "127.0.0.1";
    o.Port = bed_->PlainPort();
    o.Channel = "#open";
    o.Bot = bed_->Env("BOT_NICK");
    o.Package = pack;
    o.Filename = filename;
    o.ConnectTimeout = seconds(15);
    o.OfferTimeout = seconds(75);  // the bot paces its replies
    return o;
  }
  XDCCOutcome Download(const Context& ctx, const XDCCOptions& o, int64_t bytes_per_second = 0,
                       std::shared_ptr<Progress> progress = nullptr) {
    // The default XDCCRequest stage does the real request and transfer, unlike the stage in
    // TestbedSession.
    return DownloadXDCCToFile(ctx, o, dest_, bytes_per_second, std::move(progress), XDCCRequest());
  }
  IRCTestbed* bed_ = nullptr;
  testing::TempDir dir_;
  // Must stay declared after dir_, because members are initialized in declaration order and this
  // one uses dir_.
  std::string dest_ = dir_.Join("out/pack.bin");
};

TEST_F(BotDownload, PackArrivesByteIdentical) {
  BotPack pack = PackOf(bed_, 1);
  XDCCOutcome out = Download(Context::Background(), Options(1, pack.name));
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  EXPECT_EQ(out.result->Bytes, pack.size);
  EXPECT_EQ(out.result->SHA256, pack.sha256);
  // Hashing the file again from disk checks what was written, not just what the download reported.
  EXPECT_EQ(Sha256Hex(testing::ReadFileOrEmpty(dest_)), pack.sha256);
  // The metadata kept beside a partial file must be gone once the download is complete.
  EXPECT_FALSE(testing::Exists(PartMetaPath(dest_)));
  // The MD5 the bot announced in its completion notice was checked.
  EXPECT_EQ(out.result->VerifiedBy, "md5");
}

TEST_F(BotDownload, InterruptedTransferResumesAtItsCheckpoint) {
  BotPack pack = PackOf(bed_, 2);
  XDCCOptions o = Options(2, pack.name);
  // First attempt: slowed down on our side and cancelled once past the second checkpoint.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto progress = std::make_shared<Progress>();
  // The init-captures copy ctx and cancel because C++17 lambdas can't capture structured bindings
  // directly. The loop ends at 9 MiB (9437184 bytes) or when the context is cancelled, whichever
  // comes first.
  std::thread stopper([&, ctx = ctx, cancel = cancel] {
    while (progress->Downloaded.load() < 9 * (1 << 20) &&
           !ctx.WaitFor(std::chrono::milliseconds(5))) {
    }
    cancel();
  });
  // The limit of 8 MiB per second leaves the polling thread time to cancel before the pack is
  // complete.
  XDCCOutcome first = Download(ctx, o, 8 << 20, progress);
  // If the download failed before 9 MiB, nothing else would end the stopper's loop and join would
  // block. Cancelling again after a normal stop changes nothing.
  cancel();
  stopper.join();
  ASSERT_FALSE(first.result.ok());
  EXPECT_TRUE(Is(first.result.error(), kErrCanceled)) << first.result.error().message();
  // Read before the second attempt, since a finished download removes this metadata and the offset
  // is needed for the log check.
  auto meta = ReadPartMeta(PartMetaPath(dest_));
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  // The checkpoint must be at least 8388608 bytes but short of the pack's size, so the second
  // attempt has both a prefix to keep and a rest to fetch.
  ASSERT_GE(meta->checkpoint_bytes, 8 << 20);
  ASSERT_LT(meta->checkpoint_bytes, pack.size);

  testing::LogCapture log;
  XDCCOutcome second = Download(Context::Background(), o);
  ASSERT_TRUE(second.result.ok()) << second.result.error().message();
  EXPECT_EQ(second.result->SHA256, pack.sha256);
  EXPECT_EQ(second.result->VerifiedBy, "md5");  // over the whole file, the resumed prefix too
  EXPECT_EQ(Sha256Hex(testing::ReadFileOrEmpty(dest_)), pack.sha256);
  std::string want =
      fmt::format("DCC resume accepted bot={} offset={}", o.Bot, meta->checkpoint_bytes);
  EXPECT_GE(log.Count(want), 1) << want;
}

// Another user of the bot's channel repeats every phrase that once ended or stalled a job; the
// download goes on as if nothing was said.
TEST_F(BotDownload, ChannelChatterDuringTheOfferWaitChangesNothing) {
  BotPack pack = PackOf(bed_, 1);
  RawClient mallory(bed_->PlainPort(), RandomNick("mal"));
  mallory.Send("JOIN #open");
  // 366 ends the channel's name list, so the join is complete and the messages below reach the
  // channel.
  mallory.WaitFor(" 366 ");
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    while (!done) {
      // The texts imitate a ban notice, a numeric and join restrictions. They repeat about every
      // 300 ms so that some fall within the wait for the offer.
      for (const char* text :
           {"*** You are G-lined (3days): spamming", "lol 477 haha",
            "you must be in the channel for at least 600 minutes", "only identified users", "+r"}) {
        mallory.Send(std::string("PRIVMSG #open :") + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  XDCCOutcome out = Download(Context::Background(), Options(1, pack.name));
  // The thread is stopped and joined before any ASSERT can return, because destroying a joinable
  // std::thread terminates the program.
  done = true;
  chatter.join();
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  EXPECT_EQ(out.result->SHA256, pack.sha256);
}

// The bot says so at once: no waiting for the offer timeout.
TEST_F(BotDownload, UnknownPackEndsWhenTheBotSaysSo) {
  XDCCOptions o = Options(99, "01-small.bin");
  // The timeout is far above the 10 s bound checked below, so a fast end shows that the bot's
  // reply finished the job and not the timer.
  o.OfferTimeout = seconds(60);
  auto start = SteadyClock::now();
  XDCCOutcome out = Download(Context::Background(), o);
  EXPECT_LT(SteadyClock::now() - start, seconds(10));
  ASSERT_FALSE(out.result.ok());
  EXPECT_TRUE(Is(out.result.error(), kErrXDCCInvalidPack)) << out.result.error().message();
  EXPECT_EQ(out.result.error().message(),
            "xdcc_invalid_pack: message=\"** Invalid Pack Number, Try Again\"");
}

}  // namespace
}  // namespace pellomira::transfer
