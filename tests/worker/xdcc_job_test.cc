// The IRC settings of XDCC jobs: the network entry in the shared configuration, what the
// transfer is given from it, and what the transfer's callbacks save.
#include "worker/xdcc_job.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "runner_fixture.h"
#include "support/ports.h"
#include "transfer/irc/errors.h"

namespace pellomira::worker::testing {
namespace {

// A shared configuration whose saves are recorded with whether the lock was held.
struct SharedRecord {
  // Tests hold this same pointer, so an edit made through it stands for a change made elsewhere
  // while a job is running.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::vector<config::Config> saved;
  // Once true it stays true, so one save without the lock is still seen after later locked ones.
  bool saved_unlocked = false;

  // The returned function keeps a plain pointer to this record, so the record has to outlive every
  // settings object or runner that is given it.
  std::function<Error()> Persist() {
    return [this] {
      bool unlocked = false;
      // The probe needs its own thread, because calling try_lock on a std::mutex the calling
      // thread already owns is undefined. Success there means nobody held the lock. The join makes
      // the result ready before it is read below.
      std::thread([&] {
        if (mu->try_lock()) {
          unlocked = true;
          mu->unlock();
        }
      }).join();
      saved_unlocked = saved_unlocked || unlocked;
      // Stored as a copy, so a test can check what was written at that moment even if the
      // configuration changes afterwards.
      saved.push_back(*cfg);
      return Error{};
    };
  }
  // Each call builds a fresh settings object over the same configuration and lock, the way a
  // second job would share them.
  std::shared_ptr<XDCCJobSettings> Settings(std::string fallback_nick = "jobnick") {
    return std::make_shared<XDCCJobSettings>(cfg, mu, Persist(), std::move(fallback_nick));
  }
};

instruction::IRCInstruction Job(const std::string& host = "irc.example.net") {
  instruction::IRCInstruction irc;
  irc.Host = host;
  irc.Port = 6667;
  irc.Channel = "#files";
  irc.Bot = "Bot";
  irc.Package = 7;
  irc.Filename = "a.mkv";
  // "#files" repeats the main channel on purpose. The stored entry is expected to list it once and
  // first, giving {"#files", "#lobby"}.
  irc.PrerequisiteChannels = {"#lobby", "#files"};
  return irc;
}

// Host and port match Job(), so Prepare finds this entry instead of adding one. It lacks "#lobby",
// so preparing Job() still changes it and causes a save.
config::IRCNetwork Network(const std::string& host = "irc.example.net") {
  config::IRCNetwork n;
  n.Host = host;
  n.Port = 6667;
  n.Nick = "Stored";
  n.Channels = {"#files"};
  return n;
}

TEST(XDCCJobSettingsTest, ANewServerGetsANetworkEntrySavedBeforeTheTransfer) {
  SharedRecord shared;
  shared.cfg->IRC.DefaultNick = "amberRaven7";
  shared.cfg->IRC.RegistrationEmail = "me@example.net";
  shared.cfg->IRC.ReverseDCCEnabled = true;
  shared.cfg->IRC.ReverseDCCPortMin = 40000;
  shared.cfg->IRC.ReverseDCCPortMax = 40010;
  shared.cfg->IRC.PublicIPServices = {"https://ip.example.net/"};
  auto settings = shared.Settings();
  auto options = settings->Prepare(Job());
  ASSERT_TRUE(options.ok()) << options.error().message();

  // Exactly one save has happened by the time Prepare returns, and it already contains the new
  // network.
  ASSERT_EQ(shared.saved.size(), 1u);
  EXPECT_FALSE(shared.saved_unlocked);
  ASSERT_EQ(shared.saved[0].IRC.Networks.size(), 1u);
  const config::IRCNetwork& added = shared.saved[0].IRC.Networks[0];
  EXPECT_EQ(added.Host, "irc.example.net");
  EXPECT_EQ(added.Channels, (std::vector<std::string>{"#files", "#lobby"}));

  // The configured default nick wins over the fallback "jobnick" that Settings() passes in.
  EXPECT_EQ(options->Nick, "amberRaven7");
  EXPECT_EQ(options->Host, "irc.example.net");
  EXPECT_EQ(options->Bot, "Bot");
  EXPECT_EQ(options->Package, 7);
  EXPECT_EQ(options->Filename, "a.mkv");
  EXPECT_EQ(options->RegistrationEmail, "me@example.net");
  EXPECT_TRUE(options->ReverseDCCEnabled);
  EXPECT_EQ(options->PortMin, 40000);
  EXPECT_EQ(options->PortMax, 40010);
  EXPECT_EQ(options->PublicIPServices, shared.cfg->IRC.PublicIPServices);
  // The test sets neither automatic registration nor an offer timeout, so the options must leave
  // them off and zero.
  EXPECT_FALSE(options->AutoRegister);
  EXPECT_EQ(options->OfferTimeout.count(), 0);

  // The second job for the same server finds the entry and saves nothing.
  ASSERT_TRUE(shared.Settings()->Prepare(Job()).ok());
  EXPECT_EQ(shared.saved.size(), 1u);
}

TEST(XDCCJobSettingsTest, TheEntrysNickAndCredentialsAreUsed) {
  SharedRecord shared;
  config::IRCNetwork n = Network();
  n.Username = "user1";
  n.NickServ = {.Enabled = true, .Password = "nspass", .Command = "IDENTIFY"};
  n.SASL = {.Enabled = true, .Username = "acct", .Password = "saslpass"};
  // The matching entry is second and the job spells the host in other letter case, so taking the
  // first entry or comparing exactly would fail the checks below.
  shared.cfg->IRC.Networks = {Network("other.example.net"), n};
  auto options = shared.Settings()->Prepare(Job("IRC.Example.net"));
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->Nick, "Stored");
  EXPECT_EQ(options->Username, "user1");
  EXPECT_TRUE(options->NickServEnabled);
  EXPECT_EQ(options->NickServPassword, "nspass");
  EXPECT_TRUE(options->SASLEnabled);
  EXPECT_EQ(options->SASLUsername, "acct");
  EXPECT_EQ(options->SASLPassword, "saslpass");
}

TEST(XDCCJobSettingsTest, WithoutAConfigurationTheJobsNickIsUsed) {
  // Both the configuration and the save function are null, so Prepare has to work from the
  // instruction and the fallback nick alone.
  XDCCJobSettings settings(nullptr, std::make_shared<std::mutex>(), nullptr, "jobnick");
  auto options = settings.Prepare(Job());
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->Nick, "jobnick");
  EXPECT_FALSE(options->NickServEnabled);
  settings.OnNick("other");  // nothing to save into
}

TEST(XDCCJobSettingsTest, UnfinishedOrUnsafeSetupsFailBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<void(config::IRCNetwork&)> network;
    std::string tls_verification;
    // An empty error means that the setup must be accepted.
    std::string error;
  };
  const std::string unverified = "irc_tls_unverified_credentials_not_allowed";
  // A stored password is refused over unverified TLS even when its login method is switched off.
  // The last two rows show the limits of the rule: unverified TLS passes without credentials, and
  // credentials pass with "strict".
  const Case cases[] = {
      {"registration pending", [](auto& n) { n.NickServ.RegistrationPending = true; }, "",
       kRegistrationPending},
      {"registration required", [](auto& n) { n.NickServ.RequiresRegistration = true; }, "",
       kRegistrationPending},
      {"sasl unverified", [](auto& n) { n.SASL.Enabled = true; }, "unverified", unverified},
      {"nickserv unverified", [](auto& n) { n.NickServ.Enabled = true; }, "unverified", unverified},
      {"nickserv password unverified", [](auto& n) { n.NickServ.Password = "p"; }, "unverified",
       unverified},
      {"sasl password unverified", [](auto& n) { n.SASL.Password = "p"; }, "unverified",
       unverified},
      {"no credentials unverified", [](auto&) {}, "unverified", ""},
      {"sasl verified", [](auto& n) { n.SASL.Enabled = true; }, "strict", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRecord shared;
    config::IRCNetwork n = Network();
    // Each row alters its own fresh entry, so nothing carries over from the row before.
    c.network(n);
    shared.cfg->IRC.Networks = {n};
    instruction::IRCInstruction irc = Job();
    // A row that names a verification mode runs with TLS. The two registration rows leave it empty
    // and run without, so their error cannot come from the TLS rule.
    irc.TLS = !c.tls_verification.empty();
    irc.Port = 6667;
    irc.TLSVerification = c.tls_verification;
    auto options = shared.Settings()->Prepare(irc);
    if (c.error.empty()) {
      EXPECT_TRUE(options.ok()) << options.error().message();
    } else {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error().message(), c.error);
    }
  }
}

TEST(XDCCJobSettingsTest, TheTransfersNickIsSavedUnlessTheEntryHasIt) {
  SharedRecord shared;
  shared.cfg->IRC.Networks = {Network()};
  auto settings = shared.Settings();
  ASSERT_TRUE(settings->Prepare(Job()).ok());
  shared.saved.clear();  // the job's channels were remembered
  // Nicks are compared trimmed and without regard to case, so " stored " equals the entry's
  // "Stored". An empty nick is ignored.
  settings->OnNick(" stored ");
  settings->OnNick("");
  EXPECT_TRUE(shared.saved.empty());

  // The trailing underscore makes this a different nick, so it is stored and saved once. "STORED_"
  // below differs only in case and adds no second save.
  settings->OnNick("Stored_");
  ASSERT_EQ(shared.saved.size(), 1u);
  EXPECT_FALSE(shared.saved_unlocked);
  EXPECT_EQ(shared.cfg->IRC.Networks[0].Nick, "Stored_");
  settings->OnNick("STORED_");
  EXPECT_EQ(shared.saved.size(), 1u);

  // An entry removed meanwhile is not written to.
  shared.cfg->IRC.Networks.clear();
  // With the list empty there is no entry for the host, so the callback must neither add one nor
  // save.
  settings->OnNick("third");
  EXPECT_EQ(shared.saved.size(), 1u);
}

// The user deletes an earlier network in the web interface while the job runs: the callbacks
// write into the job's own entry, found again by its host, never into the one now at its index.
TEST(XDCCJobSettingsTest, CallbacksFindTheEntryByHostAfterAnEarlierOneWasRemoved) {
  SharedRecord shared;
  // The job's own entry sits at index 1, between two others with the same nick.
  shared.cfg->IRC.Networks = {Network("first.example.net"), Network(), Network("last.example.net")};
  auto settings = shared.Settings();
  ASSERT_TRUE(settings->Prepare(Job()).ok());
  // This shifts the job's entry from index 1 to 0 and the last network from 2 to 1. A callback
  // that wrote to the remembered index 1 would change "last.example.net".
  shared.cfg->IRC.Networks.erase(shared.cfg->IRC.Networks.begin());
  settings->OnNick("Renamed");
  settings->OnRegistered("Renamed", "secret");
  const auto& networks = shared.cfg->IRC.Networks;
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].Host, "irc.example.net");
  EXPECT_EQ(networks[0].Nick, "Renamed");
  EXPECT_EQ(networks[0].NickServ.Password, "secret");
  // The neighbour keeps its original nick and gets no password.
  EXPECT_EQ(networks[1].Host, "last.example.net");
  EXPECT_EQ(networks[1].Nick, "Stored");
  EXPECT_EQ(networks[1].NickServ.Password, "");
}

// A job with only a legacy address uses (or adds) the entry of that address's host; without any
// host it is refused and no nameless entry is added.
TEST(XDCCJobSettingsTest, LegacyNetworkAddressNeedsAHost) {
  SharedRecord shared;
  // Host and port are blanked so that both can come only from the address in Network.
  instruction::IRCInstruction legacy = Job("");
  legacy.Port = 0;
  legacy.Network = "ircs://IRC.Legacy.example:7000/";
  auto options = shared.Settings()->Prepare(legacy);
  ASSERT_TRUE(options.ok()) << options.error().message();
  ASSERT_EQ(shared.cfg->IRC.Networks.size(), 1u);
  // The entry is filled from the parsed address: the host in lower case, port 7000 from the text
  // after the colon, and TLS from the "ircs" scheme.
  EXPECT_EQ(shared.cfg->IRC.Networks[0].Host, "irc.legacy.example");
  EXPECT_EQ(shared.cfg->IRC.Networks[0].Port, 7000);
  EXPECT_TRUE(shared.cfg->IRC.Networks[0].TLS);
  // The options still carry the job's own fields, an empty host and the address exactly as
  // written. Only the stored entry is normalised.
  EXPECT_EQ(options->Host, "");
  EXPECT_EQ(options->Network, "ircs://IRC.Legacy.example:7000/");

  // Two addresses have no host, and the third has a host but a port that is not a number. All
  // three are refused with the same error, before the configuration is changed or saved.
  for (const char* network : {"irc://:6667", "ircs://", "irc://host:abc"}) {
    SCOPED_TRACE(network);
    SharedRecord empty;
    instruction::IRCInstruction job = Job("");
    job.Network = network;
    auto refused = empty.Settings()->Prepare(job);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kNetworkHostMissing);
    EXPECT_TRUE(empty.cfg->IRC.Networks.empty());
    EXPECT_TRUE(empty.saved.empty());
  }
}

TEST(XDCCJobSettingsTest, RegisteredCredentialsSwitchNickServOn) {
  SharedRecord shared;
  config::IRCNetwork n = Network();
  // The empty command lets the test see that registering fills in "IDENTIFY".
  n.NickServ.Command = "";
  shared.cfg->IRC.Networks = {n};
  shared.cfg->IRC.AutoRegister = true;
  shared.cfg->IRC.RegistrationEmail = "me@example.net";
  auto settings = shared.Settings();
  ASSERT_TRUE(settings->Prepare(Job()).ok());
  shared.saved.clear();
  // A password of blanks counts as none, so nothing is stored, not even the new nick.
  settings->OnRegistered("newnick", "  ");
  EXPECT_TRUE(shared.saved.empty());

  // Both values are stored without the surrounding blanks, and everything goes into a single save.
  settings->OnRegistered(" newnick ", " secret ");
  ASSERT_EQ(shared.saved.size(), 1u);
  EXPECT_FALSE(shared.saved_unlocked);
  const config::IRCNetwork& entry = shared.cfg->IRC.Networks[0];
  EXPECT_EQ(entry.Nick, "newnick");
  EXPECT_TRUE(entry.NickServ.Enabled);
  EXPECT_EQ(entry.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(entry.NickServ.Password, "secret");
  // A successful registration switches automatic registration off for the whole configuration but
  // keeps the e-mail address.
  EXPECT_FALSE(shared.cfg->IRC.AutoRegister);
  EXPECT_EQ(shared.cfg->IRC.RegistrationEmail, "me@example.net");
}

TEST(XDCCJobSettingsTest, AuthenticationFailuresNameTheirNetwork) {
  // Wrapping keeps the sentinel error reachable while the message carries the server's numeric.
  const Error nick_required =
      Error::Wrap(transfer::kErrIRCRegisteredNickRequired, "irc_registered_nick_required: 477");
  struct Case {
    Error err;
    std::string text;
  };
  // Login and registration errors gain a "; network=" suffix, whatever the case of "NickServ". The
  // dial error in the last row is not about authentication and must come back unchanged.
  const Case cases[] = {
      {nick_required, "irc_registered_nick_required: 477; network=irc.h"},
      {Error::New("NickServ IDENTIFY failed: bad password"),
       "NickServ IDENTIFY failed: bad password; network=irc.h"},
      {Error::New("nickserv register failed"), "nickserv register failed; network=irc.h"},
      {Error::New("sasl_auth_failed"), "sasl_auth_failed; network=irc.h"},
      {Error::New("irc_dial_failed: refused"), "irc_dial_failed: refused"},
  };
  for (const Case& c : cases) {
    Error marked = WithAuthNetwork(c.err, "irc.h");
    EXPECT_EQ(marked.message(), c.text);
    // The added text must not hide the original error, since callers may still test for it with
    // Is.
    EXPECT_TRUE(Is(marked, c.err));
  }
}

class XDCCRunnerTest : public RunnerTest {};

// Through the worker: the completion tells why, and nothing connected to the server.
TEST_F(XDCCRunnerTest, AnUnsafeSetupIsReportedWithoutConnecting) {
  int port = 0;
  // The kernel completes connections into the backlog without an accept call, so an attempt by the
  // worker would leave the listener readable.
  int listener = pellomira::testing::ListenOnLoopback(&port, 4);
  ASSERT_GE(listener, 0);
  auto shared = std::make_shared<SharedRecord>();
  config::IRCNetwork n = Network("127.0.0.1");
  n.Port = port;
  // Stored SASL credentials together with the job's "unverified" TLS make up the setup that has to
  // be refused.
  n.SASL = {.Enabled = true, .Username = "acct", .Password = "pw"};
  shared->cfg->IRC.Networks = {n};
  StartRun([&](RunnerOptions& r) {
    r.IRCConfig = shared->cfg;
    r.ConfigMu = shared->mu;
    r.PersistConfig = shared->Persist();
  });
  Json irc = {
      {"host", "127.0.0.1"}, {"port", port}, {"tls", true}, {"tls_verification", "unverified"},
      {"channel", "#files"}, {"bot", "Bot"}, {"package", 1}};
  Enqueue({{"job_id", "x1"},
           {"schema_version", 3},
           {"instruction",
            {{"mode", "xdcc"},
             {"quality", Json::object()},
             {"irc", irc},
             {"output", {{"filename_video", "a.mkv"}}}}}});
  // The first completion marks the end of the attempt, so the listener is checked only after the
  // worker has had its chance to connect.
  ASSERT_TRUE(AdvanceUntil([&] { return !Job("x1")["completions"].empty(); }));
  Json result = Job("x1")["completions"][0]["body"]["result"];
  // The refusal is reported as retryable, so the job may succeed once the settings are corrected.
  EXPECT_EQ(JsonString(result, "status"), "RETRYABLE_ERROR") << WriteJson(result);
  EXPECT_EQ(JsonString(result, "error"), "irc_tls_unverified_credentials_not_allowed");
  struct pollfd p = {listener, POLLIN, 0};
  // With a zero timeout poll returns at once: 0 if no connection is waiting, 1 if one reached the
  // queue.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the IRC server";
  ::close(listener);
}

}  // namespace
}  // namespace pellomira::worker::testing
