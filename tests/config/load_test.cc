/*
 * Drives the start-up configuration through LoadWith and checks the outcome it returns. The load
 * tests lay out files in a private ConfigHome, and RunLoad adds a fake environment and an argument
 * list. Sources rank from built-in defaults over the default-path client.json and the environment
 * up to flags. A file named with -config is read on top of that, under rules that differ by group
 * of fields. Bad flags and help requests come back in flag_error, so tests can inspect them as
 * values. The last tests cover the nick from clients.json and the choice of per-user paths.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/flags.h"
#include "base/strings.h"
#include "buildinfo/stamp.h"
#include "config/clients.h"
#include "config/irc_secrets.h"
#include "config/persist.h"
#include "fixture.h"
#include "support/log_capture.h"

namespace pellomira::config {
namespace {

using namespace std::chrono_literals;

// Loads with nothing but what the test supplies. ConfigHome::Env adds XDG_CONFIG_HOME if `env`
// lacks it, so the default path lies inside `home`, and variables not listed read as unset. `args`
// carries no program name; it starts at the first flag. Calls can be repeated on one `home` with
// other arguments, as the usage tests do.
LoadOutcome RunLoad(const ConfigHome& home, std::map<std::string, std::string> env,
                    std::vector<std::string> args,
                    const localization::Localizer* localizer = nullptr) {
  LoadInputs in;
  in.args = std::move(args);
  in.env = home.Env(std::move(env));
  return LoadWith(in, localizer);
}

TEST(LoadTest, DefaultsWithoutFileEnvironmentOrFlags) {
  ConfigHome home;
  LoadOutcome out = RunLoad(home, {}, {});
  ASSERT_FALSE(out.flag_error) << out.flag_error.message();
  const Config& c = out.config;
  // The path is filled in even though no file exists there.
  EXPECT_EQ(c.ConfigPath, home.DefaultPath());
  EXPECT_EQ(c.ServerBaseURL, buildinfo::kDefaultServerURL);
  EXPECT_EQ(c.ClientName, "pellomira");
  EXPECT_EQ(c.DownloadDir, "./downloads");
  EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
  EXPECT_TRUE(c.EnableWebUI);
  EXPECT_EQ(c.HeartbeatInterval, 20s);
  EXPECT_EQ(c.HeartbeatExtendSeconds, 600);
  EXPECT_EQ(c.DedupeClaimTTLSeconds, 1800);
  EXPECT_EQ(c.MaxConcurrentDownloads, 1);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.ExtractLayout, "separate");
  // Ids and the pairing time have no built-in value; they stay empty or unset until a source
  // supplies them.
  EXPECT_TRUE(c.ClientID.empty());
  EXPECT_TRUE(c.InstanceID.empty());
  EXPECT_FALSE(c.PairedAt);
  EXPECT_TRUE(c.IRC.Networks.empty());
  EXPECT_EQ(c.IRC.ReverseDCCPortMin, 36080);
  EXPECT_EQ(c.IRC.ReverseDCCPortMax, 36090);
}

struct PrecedenceCase {
  const char* name;
  const char* file;  // content of the default-path client.json; null: no file
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // Checks the final configuration. An ASSERT_ macro in the lambda returns from the lambda alone,
  // so after a failure the loop still goes on to the next row.
  std::function<void(const Config&)> check;
};

// Each row names its sources and checks which one wins. A file counts as a whole or not at all: in
// the row with the port written as the string "6667", the valid server_base_url ahead of it is
// dropped too, and the built-in address stays. Unknown keys do no such harm, so a file with extra
// settings still loads.
TEST(LoadTest, Precedence) {
  const PrecedenceCase cases[] = {
      {"file over defaults",
       R"({"server_base_url":"https://file","client_name":"kitchen","client_id":"id-f",
           "client_token":"tok-f","download_dir":"/f","instance_id":"iid",
           "paired_at":"2026-03-07T17:04:05.25Z","webui_addr":"127.0.0.1:9000"})",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "https://file");
         EXPECT_EQ(c.ClientName, "kitchen");
         EXPECT_EQ(c.ClientID, "id-f");
         EXPECT_EQ(c.ClientToken, "tok-f");
         EXPECT_EQ(c.DownloadDir, "/f");
         EXPECT_EQ(c.InstanceID, "iid");
         ASSERT_TRUE(c.PairedAt);
         EXPECT_EQ(FormatRFC3339UTC(*c.PairedAt), "2026-03-07T17:04:05.25Z");
         EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:9000");
       }},
      {"empty file values keep the defaults",
       R"({"server_base_url":"","client_name":"","download_dir":"","webui_addr":""})",
       {},
       {},
       [](const Config& c) {
         // An empty string in the file counts as not given, so it cannot blank out a default.
         EXPECT_EQ(c.ServerBaseURL, buildinfo::kDefaultServerURL);
         EXPECT_EQ(c.ClientName, "pellomira");
         EXPECT_EQ(c.DownloadDir, "./downloads");
         EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
       }},
      {"environment over file",
       R"({"server_base_url":"https://file","client_id":"id-f","webui_lan_no_password":true})",
       {{"SERVER_BASE_URL", "https://env"},
        {"CLIENT_ID", "id-e"},
        {"PELLOMIRA_WEBUI_ADDR", "127.0.0.1:1"},
        {"PELLOMIRA_WEBUI_LAN_NO_PASSWORD", "off"}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "https://env");
         EXPECT_EQ(c.ClientID, "id-e");
         EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:1");
         // The word "off" beats the file's true, so the environment can switch a boolean off as
         // well as on.
         EXPECT_FALSE(c.WebUILANNoPassword);
       }},
      {"flag over environment",
       nullptr,
       {{"DOWNLOAD_DIR", "/env"}, {"MAX_CONCURRENT_DOWNLOADS", "3"}, {"LOG_LEVEL", "debug"}},
       {"-dir", "/flag", "--max-concurrent=5", "-log-level", "info"},
       [](const Config& c) {
         // The arguments mix the accepted spellings: one dash or two, and the value after "=" or
         // as the next argument.
         EXPECT_EQ(c.DownloadDir, "/flag");
         EXPECT_EQ(c.MaxConcurrentDownloads, 5);
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {"environment integers: blanks and words fall back, a sign is fine",
       nullptr,
       {{"HEARTBEAT_INTERVAL_SECONDS", " 30"},
        {"HEARTBEAT_EXTEND_SECONDS", "ten"},
        {"DEDUPE_CLAIM_TTL_SECONDS", "+90"},
        {"MAX_CONCURRENT_DOWNLOADS", "99999999999"}},
       {},
       [](const Config& c) {
         // The leading blank makes " 30" no integer, so the default of 20 stays, and "ten" leaves
         // 600 in the same way. "+90" reads as 90. 99999999999 does not fit a 32-bit int and falls
         // back to 1; it is not cut down to the largest value.
         EXPECT_EQ(c.HeartbeatInterval, 20s);
         EXPECT_EQ(c.HeartbeatExtendSeconds, 600);
         EXPECT_EQ(c.DedupeClaimTTLSeconds, 90);
         EXPECT_EQ(c.MaxConcurrentDownloads, 1);
       }},
      {"heartbeat interval from environment and from flag",
       nullptr,
       {{"HEARTBEAT_INTERVAL_SECONDS", "30"}},
       {"-heartbeat-interval", "45"},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatInterval, 45s); }},
      {"web interface switched off by the environment",
       nullptr,
       {{"PELLOMIRA_WEBUI", " OFF "}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.EnableWebUI); }},
      {"an unknown boolean word keeps the default",
       nullptr,
       {{"PELLOMIRA_WEBUI", "maybe"}, {"PELLOMIRA_OPEN_BROWSER", "maybe"}},
       {},
       [](const Config& c) {
         // The same word leaves one switch on and the other off, since each keeps its own default.
         EXPECT_TRUE(c.EnableWebUI);
         EXPECT_FALSE(c.OpenBrowser);
       }},
      {"headless alone switches the web interface and the browser off",
       nullptr,
       {{"PELLOMIRA_OPEN_BROWSER", "yes"}},
       {"-headless"},
       [](const Config& c) {
         // -headless overrides the environment's "yes" for the browser. The web interface goes off
         // here because neither a flag nor a variable asked for it; the next two rows each ask for
         // it and keep it.
         EXPECT_TRUE(c.Headless);
         EXPECT_FALSE(c.EnableWebUI);
         EXPECT_FALSE(c.OpenBrowser);
       }},
      {"headless with the webui flag keeps it on",
       nullptr,
       {},
       {"-headless", "-webui"},
       [](const Config& c) { EXPECT_TRUE(c.EnableWebUI); }},
      {"headless with PELLOMIRA_WEBUI=1 keeps it on",
       nullptr,
       {{"PELLOMIRA_WEBUI", "1"}},
       {"--headless"},
       [](const Config& c) { EXPECT_TRUE(c.EnableWebUI); }},
      {"no-browser wins over open-browser",
       nullptr,
       {},
       {"-open-browser", "-no-browser"},
       [](const Config& c) { EXPECT_FALSE(c.OpenBrowser); }},
      {"legacy extraction values from the file are normalised",
       R"({"extract_layout":"Same","extract_nested_depth":7,"extract_archives":true})",
       {},
       {},
       [](const Config& c) {
         // The match is case-sensitive, so "Same" is not "same" and becomes "separate". Depth 7
         // turns into 0 and not into the nearest allowed depth. The valid extract_archives beside
         // them is kept.
         EXPECT_EQ(c.ExtractLayout, "separate");
         EXPECT_EQ(c.ExtractNestedDepth, 0);
         EXPECT_TRUE(c.ExtractArchives);
       }},
      {"an out-of-range depth in the environment is ignored, one from a flag normalised",
       R"({"extract_nested_depth":2,"extract_layout":"same"})",
       {{"PELLOMIRA_EXTRACT_NESTED_DEPTH", "5"}, {"PELLOMIRA_EXTRACT_LAYOUT", "weird"}},
       {},
       [](const Config& c) {
         // The two variables are treated differently. Depth 5 is dropped, so the file's 2
         // survives. The unknown layout "weird" first replaces the file's "same" and is then
         // normalised to "separate".
         EXPECT_EQ(c.ExtractNestedDepth, 2);
         EXPECT_EQ(c.ExtractLayout, "separate");
       }},
      {"flag depth out of range becomes 0",
       nullptr,
       {},
       {"-extract-nested-depth", "9", "-extract-layout", "same"},
       [](const Config& c) {
         // The 9 is not reported as a flag error; it ends as 0, like the 7 from the file above.
         EXPECT_EQ(c.ExtractNestedDepth, 0);
         EXPECT_EQ(c.ExtractLayout, "same");
       }},
      {"command-line-only switches come from the command line",
       nullptr,
       {},
       {"-re-pair", "-print-code-only", "rest", "-headless"},
       [](const Config& c) {
         EXPECT_TRUE(c.RePair);
         EXPECT_TRUE(c.PrintCodeOnly);
         EXPECT_FALSE(c.Headless);  // parsing stops at the first non-flag
       }},
      {"a malformed file is ignored",
       R"({"server_base_url":"https://file",)",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, buildinfo::kDefaultServerURL); }},
      {"a value of the wrong type makes the whole file malformed",
       R"({"server_base_url":"https://file","irc":{"networks":[{"port":"6667"}]}})",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, buildinfo::kDefaultServerURL); }},
      {"unknown keys are ignored",
       R"({"server_base_url":"https://file","future_key":{"x":[1,2]}})",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.ServerBaseURL, "https://file"); }},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, so that no file written by one row is read by the next.
    ConfigHome home;
    if (c.file) home.WriteDefault(c.file);
    LoadOutcome out = RunLoad(home, c.env, c.args);
    ASSERT_FALSE(out.flag_error) << out.flag_error.message();
    c.check(out.config);
  }
}

TEST(LoadTest, UnreadableFileIsIgnored) {
  ConfigHome home;
  // Writing the file first creates its parent directories, which the mkdir below relies on.
  home.WriteDefault("{}");
  // A directory where the file should be: reading fails with something other than "missing".
  std::string path = home.DefaultPath();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  LoadOutcome out = RunLoad(home, {}, {});
  // The load still completes, with the built-in values.
  EXPECT_EQ(out.config.ServerBaseURL, buildinfo::kDefaultServerURL);
}

// A reverse-DCC port outside 1024..65535 in the file is reported and replaced by the default
// range; the rest of the file (credentials included) stays in force.
TEST(LoadTest, ReverseDCCPortOutsideTheRangeIsReported) {
  struct Case {
    const char* irc;
    int min, max;
    const char* log;  // empty: nothing reported
  };
  // One bad port discards the pair: with 40000 and 70000 the valid minimum is dropped as well,
  // giving 36080 to 36090. The second row sets just the minimum and still gets both defaults. The
  // last row shows that 1024 and 65535 themselves are allowed.
  const Case cases[] = {
      {R"({"reverse_dcc_port_min":40000,"reverse_dcc_port_max":70000})", 36080, 36090,
       "client.json: reverse_dcc_port_range_invalid: irc.reverse_dcc_port_max=70000 is outside "
       "1024-65535; the default reverse DCC port range is used"},
      {R"({"reverse_dcc_port_min":80})", 36080, 36090,
       "client.json: reverse_dcc_port_range_invalid: irc.reverse_dcc_port_min=80 is outside "
       "1024-65535; the default reverse DCC port range is used"},
      {R"({"reverse_dcc_port_min":1024,"reverse_dcc_port_max":65535})", 1024, 65535, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.irc);
    ConfigHome home;
    home.WriteDefault(std::string(R"({"client_id":"cid","client_token":"tok","irc":)") + c.irc +
                      "}");
    // Has to exist before the load, or the report would be missed.
    pellomira::testing::LogCapture log;
    LoadOutcome out = RunLoad(home, {}, {});
    EXPECT_EQ(out.config.ClientID, "cid");
    EXPECT_EQ(out.config.IRC.ReverseDCCPortMin, c.min);
    EXPECT_EQ(out.config.IRC.ReverseDCCPortMax, c.max);
    if (*c.log != '\0') {
      // The report may appear more than once; for a valid range there must be none.
      EXPECT_GE(log.Count(c.log), 1) << log.Text();
    } else {
      EXPECT_EQ(log.Count("reverse_dcc_port_range_invalid"), 0) << log.Text();
    }
  }
}

// A FIFO in place of a configuration file must not block start-up: it is not read at all.
TEST(LoadTest, FIFOsAreNotOpened) {
  ConfigHome home;
  std::string path = home.DefaultPath();
  home.WriteDefault("{}");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string secrets = home.Path("xdg/pellomira/irc-secrets.json");
  ASSERT_EQ(::mkfifo(secrets.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a loader
  // that opened it would hang at this call instead of failing a check.
  LoadOutcome out = RunLoad(home, {}, {});
  EXPECT_EQ(out.config.ServerBaseURL, buildinfo::kDefaultServerURL);
  // RunLoad gives no error for the secrets file, so it is read directly to see the message.
  auto loaded = LoadIRCSecrets(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "open " + secrets + ": not a regular file");
}

// Times the clock cannot hold read as its first or last instant, and saving writes back the
// text that was read, never another date.
TEST(LoadTest, TimesBeyondTheClockAreClampedAndKept) {
  ConfigHome home;
  home.WriteDefault(R"({"client_id":"c","paired_at":"0000-01-01T00:00:00Z",)"
                    R"("auth_paused_at":"9999-12-31T23:59:59Z"})");
  LoadOutcome out = RunLoad(home, {}, {});
  ASSERT_TRUE(out.config.PairedAt);
  EXPECT_EQ(*out.config.PairedAt, SysTime::min());
  ASSERT_TRUE(out.config.AuthPausedAt);
  EXPECT_EQ(*out.config.AuthPausedAt, SysTime::max());
  // Persist returns an Error that is false on success. The clamped values alone would be written
  // as dates in 1677 and 2262, so the text read from the file has to travel with the configuration
  // for the checks below to hold.
  ASSERT_FALSE(Persist(out.config));
  std::string saved = testing::ReadFileOrEmpty(home.DefaultPath());
  EXPECT_NE(saved.find(R"("paired_at": "0000-01-01T00:00:00Z")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("auth_paused_at": "9999-12-31T23:59:59Z")"), std::string::npos) << saved;

  Config resumed = out.config;
  // Clearing the time has to win over the kept text. Otherwise the old auth_paused_at would be
  // written again and return on the next load.
  resumed.AuthPausedAt.reset();
  ASSERT_FALSE(Persist(resumed));
  EXPECT_EQ(testing::ReadFileOrEmpty(home.DefaultPath()).find("auth_paused_at"), std::string::npos);
}

// The -config second reading.
struct ExplicitCase {
  const char* name;
  const char* default_file;  // null: none
  // Must not be null, unlike default_file: it is turned into a std::string without a check.
  const char* explicit_file;
  std::map<std::string, std::string> env;
  // Appended after "-config <path>".
  std::vector<std::string> extra_args;
  std::function<void(const Config&)> check;
};

// What the second file may change depends on the field. Server, name and directory are taken if no
// earlier source set them; what counts is the source and not the value, so a default-path file
// that says "pellomira" keeps that name against "other". Credentials and pause markers fill gaps.
// The instance id is replaced. Extraction and web interface settings are replaced unless a flag or
// the environment gave them. IRC settings are taken as a block if there are none yet.
TEST(LoadTest, ExplicitConfigFile) {
  const ExplicitCase cases[] = {
      {"client id stays from the default-path file, instance id comes from the explicit file",
       R"({"client_id":"id-default","client_token":"tok-default","instance_id":"iid-default"})",
       R"({"client_id":"id-explicit","client_token":"tok-explicit","instance_id":"iid-explicit"})",
       {},
       {},
       [](const Config& c) {
         // Id and token both stay with the first file, so they still belong together; the instance
         // id is the one value that changes.
         EXPECT_EQ(c.ClientID, "id-default");
         EXPECT_EQ(c.ClientToken, "tok-default");
         EXPECT_EQ(c.InstanceID, "iid-explicit");
       }},
      {"credentials fill empty fields",
       nullptr,
       R"({"client_id":"id-explicit","client_token":"tok-explicit",
           "paired_at":"2026-01-02T03:04:05Z"})",
       {},
       {},
       [](const Config& c) {
         // With no default-path file these fields are empty, so the explicit file may fill them.
         EXPECT_EQ(c.ClientID, "id-explicit");
         EXPECT_EQ(c.ClientToken, "tok-explicit");
         ASSERT_TRUE(c.PairedAt);
         EXPECT_EQ(FormatRFC3339UTC(*c.PairedAt), "2026-01-02T03:04:05Z");
       }},
      {"the explicit file sets server, name and directory left at their built-in defaults",
       nullptr,
       R"({"server_base_url":"https://other","client_name":"other","download_dir":"/other"})",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "https://other");
         EXPECT_EQ(c.ClientName, "other");
         EXPECT_EQ(c.DownloadDir, "/other");
       }},
      {"the default-path file's values stay",
       R"({"server_base_url":"https://default","client_name":"default","download_dir":"/d"})",
       R"({"server_base_url":"https://other","client_name":"other","download_dir":"/other"})",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "https://default");
         EXPECT_EQ(c.ClientName, "default");
         EXPECT_EQ(c.DownloadDir, "/d");
       }},
      {"the default-path file counts even when it repeats the built-in default",
       R"({"client_name":"pellomira"})",
       R"({"client_name":"other"})",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.ClientName, "pellomira"); }},
      {"environment values stay",
       nullptr,
       R"({"server_base_url":"https://other","client_name":"other","download_dir":"/other"})",
       {{"SERVER_BASE_URL", "https://env"}, {"CLIENT_NAME", "env"}, {"DOWNLOAD_DIR", "/env"}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.ServerBaseURL, "https://env");
         EXPECT_EQ(c.ClientName, "env");
         EXPECT_EQ(c.DownloadDir, "/env");
       }},
      {"flag values stay, an empty flag value is filled",
       nullptr,
       R"({"server_base_url":"https://other","client_name":"other","download_dir":"/other"})",
       {},
       {"-server", "https://flag", "-name=flag", "-dir="},
       [](const Config& c) {
         // "-dir=" leaves the directory empty, and an empty value counts as a gap, so "/other" is
         // used. The two flags with a value hold.
         EXPECT_EQ(c.ServerBaseURL, "https://flag");
         EXPECT_EQ(c.ClientName, "flag");
         EXPECT_EQ(c.DownloadDir, "/other");
       }},
      {"extraction options unless a flag or the environment set them",
       R"({"extract_archives":true,"extract_layout":"same"})",
       R"({"extract_archives":false,"extract_layout":"same","extract_nested_depth":3,
           "extract_delete_original":true})",
       {{"PELLOMIRA_EXTRACT_NESTED_DEPTH", "1"}},
       {"-extract-delete-original=false"},
       [](const Config& c) {
         // The explicit false replaces the first file's true. Depth stays at the environment's 1
         // against 3, and the flag's false holds against the file's true.
         EXPECT_FALSE(c.ExtractArchives);
         EXPECT_EQ(c.ExtractLayout, "same");
         EXPECT_EQ(c.ExtractNestedDepth, 1);
         EXPECT_FALSE(c.ExtractDeleteOriginal);
       }},
      {"pause markers only when absent",
       R"({"revoked_at":"2026-01-01T00:00:00Z"})",
       R"({"revoked_at":"2027-01-01T00:00:00Z","auth_paused_at":"2027-01-02T00:00:00Z"})",
       {},
       {},
       [](const Config& c) {
         // Decided marker by marker: revoked_at is already set and keeps its 2026 date, while
         // auth_paused_at is unset and comes from the explicit file.
         ASSERT_TRUE(c.RevokedAt && c.AuthPausedAt);
         EXPECT_EQ(FormatRFC3339UTC(*c.RevokedAt), "2026-01-01T00:00:00Z");
         EXPECT_EQ(FormatRFC3339UTC(*c.AuthPausedAt), "2027-01-02T00:00:00Z");
       }},
      {"IRC settings when the current ones are empty",
       nullptr,
       R"({"irc":{"default_nick":" otter ","networks":[{"host":"irc.example.net"}]}})",
       {},
       {},
       [](const Config& c) {
         // Trimming and the default port apply to this second reading too: " otter " loses its
         // blanks, and the network without a port gets 6667.
         EXPECT_EQ(c.IRC.DefaultNick, "otter");
         ASSERT_EQ(c.IRC.Networks.size(), 1u);
         EXPECT_EQ(c.IRC.Networks[0].Port, 6667);
       }},
      {"IRC settings of the default-path file stay",
       R"({"irc":{"default_nick":"mine"}})",
       R"({"irc":{"default_nick":"other","networks":[{"host":"irc.example.net"}]}})",
       {},
       {},
       [](const Config& c) {
         // A nick alone is enough to make the IRC settings non-empty, so the explicit file's block
         // is skipped whole, networks included. The two lists are not merged.
         EXPECT_EQ(c.IRC.DefaultNick, "mine");
         EXPECT_TRUE(c.IRC.Networks.empty());
       }},
      {"web interface settings from the explicit file",
       R"({"webui_addr":"127.0.0.1:1","webui_password_file":"/a","webui_lan_no_password":true})",
       R"({"webui_password_file":"/b"})",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
         EXPECT_EQ(c.WebUIPasswordFile, "/b");
         EXPECT_FALSE(c.WebUILANNoPassword);
       }},
      {"web interface settings given by flag or environment stay",
       nullptr,
       R"({"webui_addr":"127.0.0.1:2","webui_password_file":"/b","webui_lan_no_password":true})",
       {{"PELLOMIRA_WEBUI_PASSWORD_FILE", "/env"}},
       {"-webui-addr", "127.0.0.1:3", "-webui-lan-no-password=false"},
       [](const Config& c) {
         // The flag's false is a given value, not a missing one, so the file's true does not
         // replace it.
         EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:3");
         EXPECT_EQ(c.WebUIPasswordFile, "/env");
         EXPECT_FALSE(c.WebUILANNoPassword);
       }},
  };
  for (const ExplicitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHome home;
    if (c.default_file) home.WriteDefault(c.default_file);
    home.Write("other/other.json", c.explicit_file);
    std::vector<std::string> args = {"-config", home.Path("other/other.json")};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    LoadOutcome out = RunLoad(home, c.env, args);
    ASSERT_FALSE(out.flag_error) << out.flag_error.message();
    // The configuration now belongs to the named file, even where its values came from the
    // default-path file.
    EXPECT_EQ(out.config.ConfigPath, home.Path("other/other.json"));
    c.check(out.config);
  }
}

TEST(LoadTest, ExplicitConfigMergesItsOwnSecrets) {
  ConfigHome home;
  Config saved = Defaults(home.Path("other/client.json"));
  IRCNetwork n;
  n.Host = "irc.example.net";
  n.NickServ.Password = "ns-secret";
  saved.IRC.Networks.push_back(n);
  // Writes to saved.ConfigPath, which lies outside the default directory. Nothing is stored at the
  // default path, so the network and its password checked below can come from nowhere but this
  // save.
  ASSERT_FALSE(Persist(saved));
  LoadOutcome out = RunLoad(home, {}, {"--config", saved.ConfigPath});
  ASSERT_EQ(out.config.IRC.Networks.size(), 1u);
  EXPECT_EQ(out.config.IRC.Networks[0].NickServ.Password, "ns-secret");
}

TEST(LoadTest, UsageShowsEffectiveDefaultsAndCatalogTexts) {
  ConfigHome home;
  home.WriteDefault(R"({"download_dir":"/srv/dl"})");
  localization::Localizer de("de");
  // Help is answered after the file and the environment have been read. That is why the text shows
  // /srv/dl from the file and 4 from the variable as defaults instead of the built-in values.
  LoadOutcome out = RunLoad(home, {{"MAX_CONCURRENT_DOWNLOADS", "4"}}, {"-h"}, &de);
  // Help arrives as an error value like a bad flag, so a caller has to test for kErrHelp to tell
  // the two apart.
  EXPECT_TRUE(Is(out.flag_error, kErrHelp));
  const std::string& u = out.usage;
  EXPECT_TRUE(StartsWith(u, "Usage of pellomira:\n")) << u;
  EXPECT_NE(u.find("  -config string\n    \tPfad zur client.json (default \"" + home.DefaultPath() +
                   "\")\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -dir string\n    \tDOWNLOAD_DIR (default \"/srv/dl\")\n"), std::string::npos)
      << u;
  EXPECT_NE(u.find("  -max-concurrent int\n    \tMAX_CONCURRENT_DOWNLOADS (default 4)\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -webui\n    \tLokale Statusoberfläche aktivieren (default true)\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -heartbeat-interval int\n    \tHEARTBEAT_INTERVAL_SECONDS (default 20)\n"),
            std::string::npos)
      << u;
  // This text is English in the German run as well. No default is printed, because the value is
  // false; -webui above shows its true.
  EXPECT_NE(u.find("  -webui-lan-no-password\n    \tExplicitly allow LAN Web UI without password "
                   "(trusted LAN only)\n"),
            std::string::npos)
      << u;

  // Without a localizer the texts are English, and --help works like -h.
  LoadOutcome en = RunLoad(home, {}, {"--help"});
  EXPECT_TRUE(Is(en.flag_error, kErrHelp));
  EXPECT_NE(en.usage.find("\tStart pairing and discard the stored credentials for this client\n"),
            std::string::npos)
      << en.usage;
}

// The usage text goes to standard error and into bug reports: it never shows the stored token.
TEST(LoadTest, UsageNeverShowsTheToken) {
  ConfigHome home;
  home.WriteDefault(R"({"client_id":"id-1","client_token":"sekrit-token"})");
  LoadOutcome help = RunLoad(home, {}, {"-h"});
  EXPECT_EQ(help.usage.find("sekrit-token"), std::string::npos) << help.usage;
  // The line ends without a "(default ...)" part although a token is loaded, while other flags do
  // show their current value.
  EXPECT_NE(help.usage.find("  -token string\n    \tCLIENT_TOKEN (X-Client-Token)\n"),
            std::string::npos)
      << help.usage;
  EXPECT_EQ(RunLoad(home, {}, {}).config.ClientToken, "sekrit-token");
  EXPECT_EQ(RunLoad(home, {}, {"-token", "new"}).config.ClientToken, "new");
  // An empty flag value is not the same as no flag: the call without -token keeps the stored
  // token, and "-token=" clears it.
  EXPECT_EQ(RunLoad(home, {}, {"-token="}).config.ClientToken, "");
}

TEST(LoadTest, FlagErrors) {
  ConfigHome home;
  // Flags are strict where the environment is lenient: a bad number or boolean word stops with an
  // error here, but is ignored in a variable. Messages name the flag with a single dash. The last
  // row has no value after -config because the arguments end there.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-max-concurrent", "many"}, "invalid value \"many\" for flag -max-concurrent: parse error"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-config"}, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    LoadOutcome out = RunLoad(home, {}, c.args);
    EXPECT_EQ(out.flag_error.message(), c.want);
  }
}

TEST(LoadClientsConfigTest, LegacyNickAndOverride) {
  ConfigHome home;
  EXPECT_EQ(LoadClientsConfig(home.Env()), "");
  EXPECT_EQ(LoadClientsConfig(home.Env({{"IRC_NICK", "envnick"}})), "envnick");
  home.Write("xdg/pellomira/clients.json", R"({"irc_nick":" filenick "})");
  // The nick is returned with its blanks, so trimming is left to the caller. IRC_NICK wins over
  // the file in the next check.
  EXPECT_EQ(LoadClientsConfig(home.Env()), " filenick ");
  EXPECT_EQ(LoadClientsConfig(home.Env({{"IRC_NICK", "envnick"}})), "envnick");
  home.Write("xdg/pellomira/clients.json", R"({"irc_nick":42})");
  // A number where a string is expected gives an empty nick, the same result as a missing file.
  EXPECT_EQ(LoadClientsConfig(home.Env()), "");
}

// An absolute XDG_CONFIG_HOME comes first, then .config below HOME. The relative value "rel" is
// passed over as if unset, since it would depend on the working directory. With neither variable
// the file is looked for in the current directory. clients.json follows the same choice, so it
// sits beside client.json.
TEST(PathsTest, PerUserConfigDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/pellomira/client.json"},
      {{{"HOME", "/h"}}, "/h/.config/pellomira/client.json"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.config/pellomira/client.json"},
      {{}, "./client.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultConfigPath(FakeEnv(c.env)), c.want);
  }
  EXPECT_EQ(ClientsConfigPath(FakeEnv({{"HOME", "/h"}})), "/h/.config/pellomira/clients.json");
  EXPECT_EQ(ClientsConfigPath(FakeEnv({})), "./clients.json");
}

}  // namespace
}  // namespace pellomira::config
