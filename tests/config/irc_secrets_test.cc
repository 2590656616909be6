/*
 * Follows IRC credentials between client.json and irc-secrets.json. SplitIRCSecrets moves them out
 * of an IRCConfig into a map whose keys come from NetworkSecretKey, and MergeIRCSecrets puts them
 * back by the same keys, so a change to the key form would cut stored secrets off from their
 * networks. The load, encode and decode tests cover the file itself, and ReadConfigFile is used to
 * check both files together.
 */
#include "config/irc_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/load.h"
#include "config/persist.h"
#include "fixture.h"

namespace pellomira::config {
namespace {

// Sets just the fields that the secret key depends on; tests add credentials afterwards.
IRCNetwork Net(const char* name, const char* host, int port, bool tls) {
  IRCNetwork n;
  n.Name = name;
  n.Host = host;
  n.Port = port;
  n.TLS = tls;
  return n;
}

// The host is trimmed and lower-cased, and TLS picks the scheme and the port used for 0: 6697 with
// TLS, 6667 without. With no host, the trimmed, lower-cased name is the key. With neither, the key
// is empty.
TEST(NetworkSecretKeyTest, Forms) {
  struct Case {
    IRCNetwork network;
    const char* want;
  } cases[] = {
      {Net("", "IRC.Example.NET", 0, true), "ircs://irc.example.net:6697"},
      {Net("", " irc.example.net ", 0, false), "irc://irc.example.net:6667"},
      {Net("", "irc.example.net", 7000, true), "ircs://irc.example.net:7000"},
      {Net(" Example Net ", "", 6697, true), "example net"},
      {Net("", "  ", 6667, false), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NetworkSecretKey(c.network), c.want);
}

TEST(SplitIRCSecretsTest, SplitsKeyedNetworksOnly) {
  IRCConfig irc;
  irc.AutoRegister = true;
  irc.RegistrationEmail = " me@example.org ";
  IRCNetwork a = Net("A", "irc.a.net", 0, false);
  a.RegistrationEmail = " a@example.org ";
  a.NickServ.Password = " pw-a ";
  IRCNetwork empty = Net("Quiet", "irc.quiet.net", 6667, false);  // nothing secret
  // Without name and host there is no key to file the password under, so it has to stay in the
  // public part or it would be lost.
  IRCNetwork keyless = Net("", "", 0, false);
  keyless.SASL.Password = "stays";
  irc.Networks = {a, empty, keyless};

  auto [pub, secrets] = SplitIRCSecrets(irc);
  EXPECT_TRUE(secrets.AutoRegister);
  EXPECT_EQ(secrets.RegistrationEmail, "me@example.org");
  // One entry for three networks: the second has no secrets and the third has no key.
  ASSERT_EQ(secrets.IRC.size(), 1u);
  // Port 0 was resolved before the key was built, hence 6667. The stored values are trimmed.
  const IRCNetworkSecrets& sa = secrets.IRC.at("irc://irc.a.net:6667");
  EXPECT_EQ(sa.RegistrationEmail, "a@example.org");
  EXPECT_EQ(sa.NickServ.Password, "pw-a");
  EXPECT_FALSE(pub.AutoRegister);
  EXPECT_TRUE(pub.RegistrationEmail.empty());
  EXPECT_TRUE(pub.Networks[0].NickServ.Password.empty());
  EXPECT_TRUE(pub.Networks[0].RegistrationEmail.empty());
  EXPECT_EQ(pub.Networks[2].SASL.Password, "stays");
  EXPECT_EQ(irc.Networks[0].NickServ.Password, " pw-a ");  // the input is untouched
}

// A network is looked up by its full key, and an entry under the bare lower-case host is accepted
// too. An empty user name or password in an entry does not overwrite the value from client.json,
// and a network without an entry keeps what it has.
TEST(MergeIRCSecretsTest, KeysOlderHostKeysAndEmptyValues) {
  IRCConfig irc;
  IRCNetwork a = Net("", "irc.a.net", 6697, true);
  a.NickServ.Password = "from-client-json";
  a.SASL.Username = "user-from-client-json";
  a.RegistrationEmail = "old@example.org";
  IRCNetwork legacy = Net("", "IRC.Legacy.NET", 6667, false);
  IRCNetwork unknown = Net("", "irc.unknown.net", 6667, false);
  unknown.NickServ.Password = "untouched";
  irc.Networks = {a, legacy, unknown};
  IRCSecrets s;
  s.AutoRegister = true;
  s.RegistrationEmail = " me@example.org ";
  // The braces hold the registration e-mail, the NickServ password, then the SASL user name and
  // password.
  s.IRC["ircs://irc.a.net:6697"] = {"", {" pw-a "}, {"", "sasl-a"}};
  s.IRC["irc.legacy.net"] = {"l@example.org", {"pw-legacy"}, {}};

  IRCConfig merged = MergeIRCSecrets(irc, s);
  EXPECT_TRUE(merged.AutoRegister);
  EXPECT_EQ(merged.RegistrationEmail, "me@example.org");
  EXPECT_EQ(merged.Networks[0].NickServ.Password, "pw-a");
  EXPECT_EQ(merged.Networks[0].SASL.Username, "user-from-client-json");
  EXPECT_EQ(merged.Networks[0].SASL.Password, "sasl-a");
  EXPECT_EQ(merged.Networks[0].RegistrationEmail, "");  // the entry's e-mail, even empty
  EXPECT_EQ(merged.Networks[1].NickServ.Password, "pw-legacy");
  EXPECT_EQ(merged.Networks[1].RegistrationEmail, "l@example.org");
  EXPECT_EQ(merged.Networks[2].NickServ.Password, "untouched");
}

TEST(LoadIRCSecretsTest, MissingMalformedAndUnreadable) {
  ConfigHome home;
  std::string cfg = home.Path("c/client.json");
  // A missing file is the normal case of having no secrets, so it gives an empty result and no
  // error.
  auto missing = LoadIRCSecrets(cfg);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, IRCSecrets{});

  home.Write("c/irc-secrets.json", R"({"auto_register":true})");
  auto no_map = LoadIRCSecrets(cfg);
  ASSERT_TRUE(no_map.ok());
  EXPECT_TRUE(no_map->AutoRegister);
  EXPECT_TRUE(no_map->IRC.empty());

  // The JSON breaks off inside a password. The error may give a byte position but must not quote
  // the text, or the password would end up wherever the message is printed.
  home.Write("c/irc-secrets.json", R"({"irc":{"k":{"nickserv":{"password":"hunter2)");
  auto broken = LoadIRCSecrets(cfg);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().find("hunter2"), std::string::npos)
      << broken.error().message();
  EXPECT_EQ(broken.error().message().rfind("decode irc-secrets.json: invalid JSON at byte", 0), 0u)
      << broken.error().message();

  ASSERT_EQ(::unlink(home.Path("c/irc-secrets.json").c_str()), 0);
  // A directory exists under the name but cannot be read as a file; that has to be an error and
  // not pass for a missing file.
  ASSERT_EQ(::mkdir(home.Path("c/irc-secrets.json").c_str(), 0700), 0);
  EXPECT_FALSE(LoadIRCSecrets(cfg).ok());
}

TEST(SecretsPathTest, BesideTheConfiguration) {
  // The last path component is replaced; a bare file name gains no "./".
  EXPECT_EQ(SecretsPath("/etc/pm/client.json"), "/etc/pm/irc-secrets.json");
  EXPECT_EQ(SecretsPath("client.json"), "irc-secrets.json");
}

// Reading through the file rules: older host keys merge, a malformed secrets file leaves the
// IRC settings without secrets and the rest of client.json in force.
TEST(SecretsOnLoadTest, OlderKeysAndMalformedFile) {
  ConfigHome home;
  std::string path = home.Path("c/client.json");
  home.Write("c/client.json", R"({"client_id":"cid","irc":{"networks":[
      {"host":"irc.example.net","nickserv":{"password":""}}]}})");
  home.Write("c/irc-secrets.json", R"({"irc":{"irc.example.net":{"nickserv":{"password":"pw"}}}})");
  Config cfg;
  ASSERT_TRUE(ReadConfigFile(path, cfg));
  EXPECT_EQ(cfg.IRC.Networks.at(0).NickServ.Password, "pw");

  // Valid JSON, but a list where an object is needed, so decoding fails. The port check below
  // shows that the networks still get their defaults afterwards.
  home.Write("c/irc-secrets.json", "[]");
  Config without;
  ASSERT_TRUE(ReadConfigFile(path, without));
  EXPECT_EQ(without.ClientID, "cid");
  EXPECT_EQ(without.IRC.Networks.at(0).NickServ.Password, "");
  EXPECT_EQ(without.IRC.Networks.at(0).Port, 6667);
}

TEST(SecretsFileTest, KeysWrittenInByteOrder) {
  // The keys go in unsorted. In byte order the upper-case "Zed" comes before both "irc" keys,
  // which a case-insensitive sort would put first.
  IRCSecrets s;
  s.IRC["irc://b:6667"] = {"", {"1"}, {}};
  s.IRC["Zed"] = {"z@example.org", {"2"}, {}};
  s.IRC["irc://a:6667"] = {"", {"3"}, {}};
  std::string text = EncodeIRCSecrets(s);
  EXPECT_LT(text.find("\"Zed\""), text.find("\"irc://a:6667\""));
  EXPECT_LT(text.find("\"irc://a:6667\""), text.find("\"irc://b:6667\""));
  // No entry may write an empty e-mail ahead of its nickserv block.
  EXPECT_EQ(text.find("registration_email\": \"\",\n      \"nickserv"), std::string::npos);
  auto back = DecodeIRCSecrets(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace pellomira::config
