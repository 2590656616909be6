/*
 * Checks how a Config is saved as two files, client.json and an irc-secrets.json beside it, and
 * read back. Persist moves the IRC secrets of each network that has a key into the second file,
 * and the tests compare file text, modes and directory listings to show that nothing leaks, tears
 * or is left over. The secrets file is replaced before client.json, an order the failure test
 * depends on. ClearCredentials and EnsureInstanceID are tested on top of Persist, both for the
 * record in memory and for what reaches the disk.
 */
#include "config/persist.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "config/identity.h"
#include "config/irc_secrets.h"
#include "config/load.h"
#include "fixture.h"
#include "support/failing_random.h"

namespace pellomira::config {
namespace {

using testing::ReadFileOrEmpty;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// directory_iterator returns entries in no fixed order, so the names are sorted to allow
// comparison with a fixed list.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigFileTest, LayoutKeyOrderEscapingAndTrailingLineFeed) {
  Config c;
  c.ServerBaseURL = "https://jobs.example/<x>&y";
  c.ClientID = "cid";
  c.ClientToken = "tok";
  c.InstanceID = "iid";
  c.PairedAt = At("2026-03-07T17:04:05.5Z");
  c.ClientName = "kitchen";
  c.DownloadDir = "/data";
  c.ExtractArchives = true;
  c.ExtractNestedDepth = 2;
  c.ExtractLayout = "same";
  c.ExtractDeleteOriginal = true;
  c.RevokedAt = At("2026-03-08T00:00:00Z");
  // Times are written in UTC: 02:00:01 at +02:00 is stored as 00:00:01Z.
  c.AuthPausedAt = At("2026-03-08T02:00:01+02:00");
  c.WebUIListenAddr = "127.0.0.1:9000";
  c.WebUIPasswordFile = "/p";
  c.WebUILANNoPassword = true;
  c.HeartbeatInterval = 99s;  // never stored
  c.IRC.DefaultNick = "nick";
  c.IRC.ReverseDCCEnabled = true;
  c.IRC.ReverseDCCPortMin = 40000;
  c.IRC.ReverseDCCPortMax = 40010;
  IRCNetwork n;
  n.Name = "Libera";
  n.Host = "irc.libera.chat";
  n.Port = 6697;
  n.TLS = true;
  n.Channels = {"#a"};
  n.Nick = "n";
  n.Username = "u";
  n.Realname = "r";
  n.NickServ.RegistrationPending = true;
  n.NickServ.Enabled = true;
  n.NickServ.Command = "IDENTIFY";
  c.IRC.Networks.push_back(n);
  EXPECT_EQ(EncodeConfigFile(c), R"({
  "server_base_url": "https://jobs.example/\u003cx\u003e\u0026y",
  "client_id": "cid",
  "client_token": "tok",
  "instance_id": "iid",
  "paired_at": "2026-03-07T17:04:05.5Z",
  "client_name": "kitchen",
  "download_dir": "/data",
  "extract_archives": true,
  "extract_nested_depth": 2,
  "extract_layout": "same",
  "extract_delete_original": true,
  "revoked_at": "2026-03-08T00:00:00Z",
  "auth_paused_at": "2026-03-08T00:00:01Z",
  "webui_addr": "127.0.0.1:9000",
  "webui_password_file": "/p",
  "webui_lan_no_password": true,
  "irc": {
    "default_nick": "nick",
    "networks": [
      {
        "name": "Libera",
        "host": "irc.libera.chat",
        "port": 6697,
        "tls": true,
        "channels": [
          "#a"
        ],
        "nick": "n",
        "username": "u",
        "realname": "r",
        "nickserv": {
          "registration_pending": true,
          "enabled": true,
          "password": "",
          "command": "IDENTIFY"
        },
        "sasl": {
          "enabled": false,
          "username": "",
          "password": ""
        }
      }
    ],
    "reverse_dcc_enabled": true,
    "reverse_dcc_port_min": 40000,
    "reverse_dcc_port_max": 40010
  }
}
)");
}

// Some keys, such as client_id and download_dir, are written even when empty, while others, such
// as instance_id and paired_at, are left out. An empty network list is written as [], and unset
// DCC ports are stored with their default values.
TEST(PersistTest, MinimalFilesOmitEmptyKeysAndNeverWriteNull) {
  ConfigHome home;
  Config c;
  c.ConfigPath = home.Path("cfg/client.json");
  ASSERT_FALSE(Persist(c));
  EXPECT_EQ(ReadFileOrEmpty(c.ConfigPath), R"({
  "server_base_url": "",
  "client_id": "",
  "client_token": "",
  "client_name": "",
  "download_dir": "",
  "irc": {
    "default_nick": "",
    "networks": [],
    "reverse_dcc_enabled": false,
    "reverse_dcc_port_min": 36080,
    "reverse_dcc_port_max": 36090
  }
}
)");
  // Written on every persist, even without entries.
  EXPECT_EQ(ReadFileOrEmpty(home.Path("cfg/irc-secrets.json")), R"({
  "auto_register": false,
  "registration_email": "",
  "irc": {}
}
)");
  // Persist created this directory itself. The mask keeps only the permission bits.
  EXPECT_EQ(FileMode(home.Path("cfg")) & 0777, 0755u);
  // Exactly two names also shows that no temporary file stays behind.
  EXPECT_EQ(DirEntries(home.Path("cfg")),
            (std::vector<std::string>{"client.json", "irc-secrets.json"}));
}

// Two keyed networks (one by host, one by name) with NickServ and SASL secrets.
Config ConfigWithSecrets(const std::string& path) {
  Config c = Defaults(path);
  c.ClientID = "client-1";
  c.ClientToken = "token-1";
  c.InstanceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Nine fractional digits make the round trip fail if the stored time loses precision.
  c.PairedAt = At("2026-03-07T17:04:05.123456789Z");
  c.IRC.DefaultNick = "amberRaven7";
  c.IRC.AutoRegister = true;
  c.IRC.RegistrationEmail = "me@example.org";
  c.IRC.PublicIPServices = {"https://ip.example/plain"};
  IRCNetwork a;
  a.Name = "Example";
  a.Host = "IRC.Example.NET";
  a.TLS = true;
  a.Channels = {"#one", "#two"};
  a.RegistrationEmail = "a@example.org";
  a.NickServ.Enabled = true;
  a.NickServ.Password = "ns-secret-a";
  a.SASL.Enabled = true;
  a.SASL.Username = "sasl-user-a";
  a.SASL.Password = "sasl-secret-a";
  IRCNetwork b;
  b.Name = "Example Net";
  b.NickServ.Password = "ns-secret-b";
  b.SASL.Username = "sasl-user-b";
  b.SASL.Password = "sasl-secret-b";
  c.IRC.Networks = {a, b};
  return c;
}

TEST(PersistTest, RoundTripKeepsSecretsOutOfClientJson) {
  ConfigHome home;
  LogCapture log;
  Config saved = ConfigWithSecrets(home.DefaultPath());
  ASSERT_FALSE(Persist(saved));

  std::string client_json = ReadFileOrEmpty(home.DefaultPath());
  std::string secrets_json = ReadFileOrEmpty(home.Path("xdg/pellomira/irc-secrets.json"));
  // Account names and e-mail addresses are treated as secrets just like passwords. Each must be
  // missing from client.json and the log but present in irc-secrets.json, so a value that was
  // simply dropped fails too.
  for (const char* secret : {"ns-secret-a", "sasl-secret-a", "sasl-user-a", "a@example.org",
                             "ns-secret-b", "sasl-secret-b", "sasl-user-b", "me@example.org"}) {
    EXPECT_EQ(client_json.find(secret), std::string::npos) << secret;
    EXPECT_NE(secrets_json.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  }
  auto secrets = DecodeIRCSecrets(secrets_json);
  ASSERT_TRUE(secrets.ok());
  // The key is built from TLS, the lower-case host and the port, here the default 6697 because
  // none was set. The second network has no host, so its lower-case name is the key.
  EXPECT_EQ(secrets->IRC.count("ircs://irc.example.net:6697"), 1u);
  EXPECT_EQ(secrets->IRC.count("example net"), 1u);
  EXPECT_EQ(FileMode(home.DefaultPath()), 0600u);
  EXPECT_EQ(FileMode(home.Path("xdg/pellomira/irc-secrets.json")), 0600u);

  LoadInputs in;
  in.env = home.Env();
  LoadOutcome loaded = LoadWith(in, nullptr);
  Config want = saved;
  // The loaded record has its defaults filled in, such as port 6697, so the expected one must get
  // them too.
  want.IRC = want.IRC.WithDefaults();
  EXPECT_EQ(loaded.config, want);
  EXPECT_EQ(loaded.config.IRC.Networks[0].Port, 6697);
  EXPECT_EQ(log.Text().find("sasl-secret"), std::string::npos);
}

TEST(PersistTest, NetworkWithoutKeyKeepsItsSecretsInClientJson) {
  ConfigHome home;
  Config c = Defaults(home.Path("client.json"));
  IRCNetwork n;  // neither host nor name: no key
  n.NickServ.Password = "kept-here";
  c.IRC.Networks.push_back(n);
  ASSERT_FALSE(Persist(c));
  EXPECT_NE(ReadFileOrEmpty(c.ConfigPath).find("kept-here"), std::string::npos);
  Config back;
  ASSERT_TRUE(ReadConfigFile(c.ConfigPath, back));
  EXPECT_EQ(back.IRC.Networks[0].NickServ.Password, "kept-here");
}

// Persist separates secrets and fills in defaults for the files only. If that reached the caller's
// record, a running client would lose its passwords after a save.
TEST(PersistTest, PersistDoesNotChangeTheCallersRecord) {
  ConfigHome home;
  Config c = ConfigWithSecrets(home.Path("client.json"));
  Config before = c;
  ASSERT_FALSE(Persist(c));
  EXPECT_EQ(c, before);
}

TEST(PersistTest, ErrorsAndNothingHalfWritten) {
  ConfigHome home;
  Config c;
  EXPECT_EQ(Persist(c).message(), "config path missing");

  // The directory cannot be created: a regular file stands in its way.
  home.Write("blocker", "x");
  c.ConfigPath = home.Path("blocker/pellomira/client.json");
  Error err = Persist(c);
  // The message names the path that is in the way, not the deeper directory that was asked for.
  EXPECT_EQ(err.message(), "mkdir " + home.Path("blocker") + ": not a directory");

  // The secrets file cannot be replaced: client.json keeps its old content.
  c = ConfigWithSecrets(home.Path("cfg/client.json"));
  ASSERT_FALSE(Persist(c));
  std::string old_client = ReadFileOrEmpty(c.ConfigPath);
  std::string secrets = home.Path("cfg/irc-secrets.json");
  ASSERT_EQ(::unlink(secrets.c_str()), 0);
  // A regular file cannot be renamed over a directory, so replacing the secrets file fails even
  // when the tests run as root.
  ASSERT_EQ(::mkdir(secrets.c_str(), 0755), 0);
  // The new ID would show up in client.json if that file were written despite the error.
  c.ClientID = "changed";
  err = Persist(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.message(), "rename " + secrets + ":")) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(c.ConfigPath), old_client);
  EXPECT_EQ(DirEntries(home.Path("cfg")),
            (std::vector<std::string>{"client.json", "irc-secrets.json"}));
}

// A process killed at any moment while persisting leaves both files whole: each is the old or
// the new version, never a torn mix.
TEST(PersistTest, KilledWriterLeavesWholeFiles) {
  ConfigHome home;
  Config a = ConfigWithSecrets(home.Path("client.json"));
  Config b = a;
  b.ClientID = "client-2";
  b.IRC.Networks[0].NickServ.Password = std::string(20000, 'p');  // larger than one write
  // Both files must exist before the first kill, or an early one could find nothing to read back.
  ASSERT_FALSE(Persist(a));
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 10; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never returns into the test: it loops until it is killed, or leaves through _exit,
    // which skips the destructors and exit handlers it inherited from the parent.
    if (pid == 0) {
      ::close(pipefd[0]);
      for (int i = 0;; ++i) {
        // Even rounds write b and odd rounds write a, so each persist replaces the other version's
        // content.
        if (Persist(i % 2 ? a : b)) ::_exit(3);
        // One byte tells the parent that one persist has finished.
        if (::write(pipefd[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(pipefd[1]);
    // The time of one persist, measured on the child's own reports.
    char c;
    // The first byte only marks a starting point, which keeps the cost of fork out of the measured
    // time. The parent has closed its write end, so if the child exits early, read returns 0 and
    // the assertion fails instead of blocking.
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    auto period = std::chrono::steady_clock::now() - start;
    // Not a synchronisation: the pause only picks a random point inside the next persist.
    std::this_thread::sleep_for(period * std::uniform_real_distribution<>(0, 1)(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    // A child that left through _exit(3) or _exit(4) was not ended by a signal and fails here, so
    // a persist error in the child cannot go unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status));

    Config back;
    ASSERT_TRUE(ReadConfigFile(a.ConfigPath, back));
    EXPECT_TRUE(back.ClientID == "client-1" || back.ClientID == "client-2");
    auto secrets = LoadIRCSecrets(a.ConfigPath);
    ASSERT_TRUE(secrets.ok()) << secrets.error().message();
    std::string pw = secrets->IRC["ircs://irc.example.net:6697"].NickServ.Password;
    // The two files are checked separately because a kill between the two replacements may leave
    // the new secrets next to the old client.json.
    EXPECT_TRUE(pw == "ns-secret-a" || pw == std::string(20000, 'p'));
  }
}

// Valid JSON with a value of the wrong type is handled like broken JSON. The old content is kept
// under another name, because overwriting it would destroy what a user might still recover by
// hand.
TEST(PersistTest, MalformedFilesAreMovedAsideBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    const char* file;  // "client.json" or "irc-secrets.json"
    const char* content;
  } cases[] = {
      {"broken client.json", "client.json", "{\"client_token\": \"sekrit-tok"},
      {"wrongly typed client.json", "client.json", R"({"client_id": 5})"},
      {"broken irc-secrets.json", "irc-secrets.json", R"({"irc": {"x": {"nickserv": 1}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHome home;
    home.Write(std::string("cfg/") + c.file, c.content);
    LogCapture log;
    Config cfg = Defaults(home.Path("cfg/client.json"));
    ASSERT_FALSE(Persist(cfg));
    std::vector<std::string> names = DirEntries(home.Path("cfg"));
    // These are the two freshly written files and the one moved aside.
    ASSERT_EQ(names.size(), 3u);
    std::string aside;
    for (const std::string& n : names) {
      // The end of the name varies, so only the prefix is compared.
      if (StartsWith(n, std::string(c.file) + ".corrupt-")) aside = n;
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(ReadFileOrEmpty(home.Path("cfg/" + aside)), c.content);
    EXPECT_NE(log.Text().find("moved it aside to " + home.Path("cfg/" + aside)), std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("sekrit"), std::string::npos);  // content is never logged
    // The next persist finds a good file and moves nothing.
    ASSERT_FALSE(Persist(cfg));
    EXPECT_EQ(DirEntries(home.Path("cfg")).size(), 3u);
  }
}

TEST(ClearCredentialsTest, ClearsAndPersists) {
  ConfigHome home;
  Config c = ConfigWithSecrets(home.Path("client.json"));
  // All three times are set so that clearing each of them can be seen.
  c.RevokedAt = c.PairedAt;
  c.AuthPausedAt = c.PairedAt;
  ASSERT_FALSE(ClearCredentials(&c));
  EXPECT_TRUE(c.ClientID.empty() && c.ClientToken.empty());
  EXPECT_FALSE(c.PairedAt || c.RevokedAt || c.AuthPausedAt);
  Config back;
  ASSERT_TRUE(ReadConfigFile(c.ConfigPath, back));
  EXPECT_TRUE(back.ClientID.empty());
  EXPECT_FALSE(back.PairedAt || back.RevokedAt || back.AuthPausedAt);
  // The instance ID is not a credential and outlives the clearing.
  EXPECT_EQ(back.InstanceID, c.InstanceID);

  // Without a path the credentials are cleared in memory only and no error is returned, whereas
  // Persist itself reports "config path missing".
  Config unsaved = ConfigWithSecrets("");
  EXPECT_FALSE(ClearCredentials(&unsaved));
  EXPECT_TRUE(unsaved.ClientToken.empty());
}

// A stored ID must be a version 4 UUID: a 4 at index 14 and 8, 9, a or b at index 19. Upper case
// is accepted and lowered, but a trailing line feed is not trimmed. A bad ID is reported as an
// error, not silently replaced by a new identity.
TEST(EnsureInstanceIDTest, StoredIdentity) {
  struct Case {
    const char* stored;
    const char* want;  // null: error
  } cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-8165-70867728950e", "0f8fad5b-d9cb-469f-8165-70867728950e"},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", nullptr},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", nullptr},  // other variant
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", nullptr},
      {"not-a-uuid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Config cfg;
    cfg.InstanceID = c.stored;
    Error err = EnsureInstanceID(&cfg);
    if (c.want) {
      EXPECT_FALSE(err);
      EXPECT_EQ(cfg.InstanceID, c.want);
    } else {
      EXPECT_EQ(err.message(), "invalid persisted instance_id");
    }
  }
  EXPECT_EQ(EnsureInstanceID(nullptr).message(), "client configuration missing");
}

TEST(EnsureInstanceIDTest, GeneratesAndPersistsVersion4) {
  ConfigHome home;
  // A random digit would pass the variant check one time in four, so a single ID would prove
  // little.
  for (int i = 0; i < 20; ++i) {
    Config cfg = Defaults(home.Path("client.json"));
    ASSERT_FALSE(EnsureInstanceID(&cfg));
    const std::string& id = cfg.InstanceID;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(ToLower(id), id);
    Config back;
    ASSERT_TRUE(ReadConfigFile(cfg.ConfigPath, back));
    EXPECT_EQ(back.InstanceID, id);
    Config again = back;
    // A second call on the stored record must keep the identity, not generate another.
    ASSERT_FALSE(EnsureInstanceID(&again));
    EXPECT_EQ(again.InstanceID, id);
  }
}

// An ID that could not be stored is removed from the record again. Otherwise the client would run
// under an identity that is gone after a restart.
TEST(EnsureInstanceIDTest, FailedPersistLeavesNoIdentity) {
  ConfigHome home;
  home.Write("blocker", "x");
  Config cfg = Defaults(home.Path("blocker/client.json"));
  Error err = EnsureInstanceID(&cfg);
  EXPECT_EQ(err.message(),
            "persist instance_id: mkdir " + home.Path("blocker") + ": not a directory");
  EXPECT_TRUE(cfg.InstanceID.empty());
}

TEST(EnsureInstanceIDTest, FailingRandomSourceLeavesNoIdentity) {
  ConfigHome home;
  Config cfg = Defaults(home.Path("client.json"));
  // The object is not passed to anything: while it exists, the secure random source fails.
  testing::FailingSecureRandom failing;
  Error err = EnsureInstanceID(&cfg);
  // The cause can still be matched with Is, although the message has a prefix.
  EXPECT_TRUE(Is(err, kErrSecureRandom));
  EXPECT_EQ(err.message(), "create instance_id: secure random source failed");
  EXPECT_TRUE(cfg.InstanceID.empty());
  // The ID is generated before anything is written, so no config file appears.
  EXPECT_FALSE(std::filesystem::exists(cfg.ConfigPath));
}

}  // namespace
}  // namespace pellomira::config
