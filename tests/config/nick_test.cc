/*
 * Pins down how untidy IRC hosts, channels and nicks are cleaned, how a default nick gets into a
 * Config, and how network entries are completed, found and added. Most cases compare exact
 * strings, so a change in trimming, case folding or a byte limit fails at once. SanitizeNick's
 * rules show up again in the default, effective and candidate nicks tested later. Functions that
 * edit a Config or network in place report whether they changed it, and the tests check that
 * report along with the data.
 */
#include "config/nick.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace pellomira::config {
namespace {

TEST(NickTest, NormalizeHostAndChannel) {
  EXPECT_EQ(NormalizeHost("  IRCS://Irc.Example.NET/ "), "irc.example.net");
  EXPECT_EQ(NormalizeHost("irc://irc.example.net"), "irc.example.net");
  // Only one trailing slash is removed, so a second one survives.
  EXPECT_EQ(NormalizeHost("irc.example.net//"), "irc.example.net/");
  // A leading "&" already marks a channel, so no "#" is added. Blank input stays empty instead of
  // turning into a bare "#".
  EXPECT_EQ(NormalizeChannel("&local"), "&local");
  EXPECT_EQ(NormalizeChannel(" news "), "#news");
  EXPECT_EQ(NormalizeChannel("#Chan"), "#Chan");
  EXPECT_EQ(NormalizeChannel("   "), "");
}

// Spaces, dots, "^", "`" and non-ASCII letters are dropped, not replaced. A leading digit gets a
// "u" in front, and that letter counts towards the 30-byte limit: "1" plus 30 n's is 31 bytes and
// ends as "u1" plus 28 n's.
TEST(NickTest, SanitizeNick) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"9lives", "u9lives"},
      {" Jürgen Müller.^`x ", "JrgenMllerx"},
      {"a-b_[c]\\{d}|e", "a-b_[c]\\{d}|e"},
      {"...", ""},
      {std::string(40, 'n'), std::string(30, 'n')},
      {"1" + std::string(30, 'n'), "u1" + std::string(28, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeNick(c.in), c.want) << c.in;
}

// The number runs from 0 to 99 without a leading zero. The longest match, such as
// "crystalSparrow99", has 16 bytes, well under the 30-byte limit.
const RE2 kGenerated(
    "(silent|blue|lunar|pixel|crystal|rapid|mellow|solar|misty|brisk|amber|"
    "cobalt|frozen|gentle|shadow|bright)(Falcon|Tiger|Panda|Nova|River|Wolf|"
    "Leaf|Stone|Otter|Comet|Sparrow|Harbor|Forest|Echo|Raven|Meadow)"
    "([0-9]|[1-9][0-9])");

TEST(NickTest, EnsureDefaultNick) {
  Config cfg;
  // This client name is passed over and a generated nick is used, while "Living Room PC" below is
  // sanitised and becomes the nick itself.
  cfg.ClientName = " PelloMira ";
  EXPECT_TRUE(EnsureDefaultNick(&cfg));
  EXPECT_TRUE(RE2::FullMatch(cfg.IRC.DefaultNick, kGenerated)) << cfg.IRC.DefaultNick;
  EXPECT_FALSE(EnsureDefaultNick(&cfg));  // a valid nick stays

  Config named;
  named.ClientName = "Living Room PC";
  EXPECT_TRUE(EnsureDefaultNick(&named));
  EXPECT_EQ(named.IRC.DefaultNick, "LivingRoomPC");

  Config dirty;
  // A stored nick that needs cleaning is rewritten in place, which counts as a change.
  dirty.IRC.DefaultNick = "my nick";
  EXPECT_TRUE(EnsureDefaultNick(&dirty));
  EXPECT_EQ(dirty.IRC.DefaultNick, "mynick");
  EXPECT_FALSE(EnsureDefaultNick(nullptr));
}

TEST(NickTest, GeneratedNicksUseTheWordLists) {
  // The words and number are drawn at random, so this samples the combinations and does not cover
  // them all.
  for (int i = 0; i < 200; ++i) {
    std::string nick = GenerateDefaultNick();
    ASSERT_TRUE(RE2::FullMatch(nick, kGenerated)) << nick;
  }
}

TEST(NickTest, IRCConfigWithDefaults) {
  IRCConfig c;
  c.DefaultNick = " nick ";
  // The bounds are given in the wrong order on purpose: WithDefaults swaps them instead of
  // rejecting the range.
  c.ReverseDCCPortMin = 40000;
  c.ReverseDCCPortMax = 39000;
  IRCNetwork n;
  n.Name = " Net ";
  n.Host = " IRC.Example.NET ";
  n.TLS = true;
  n.Channels = {"news"};
  n.NickServ.Password = " pw ";
  n.NickServ.Command = " ID ";
  n.SASL.Username = " u ";
  c.Networks.push_back(n);
  IRCConfig d = c.WithDefaults();
  EXPECT_EQ(d.DefaultNick, "nick");
  EXPECT_EQ(d.ReverseDCCPortMin, 39000);
  EXPECT_EQ(d.ReverseDCCPortMax, 40000);
  const IRCNetwork& m = d.Networks[0];
  EXPECT_EQ(m.Name, "Net");
  EXPECT_EQ(m.Host, "IRC.Example.NET");  // case kept
  EXPECT_EQ(m.Port, 6697);
  EXPECT_EQ(m.Channels, std::vector<std::string>{"news"});  // channels untouched
  EXPECT_EQ(m.NickServ.Password, "pw");
  EXPECT_EQ(m.NickServ.Command, " ID ");  // a non-empty command is not trimmed
  EXPECT_EQ(m.SASL.Username, "u");

  // Zero ports mean unset and become 36080 to 36090. A network's port depends on TLS: 6697 with
  // it, 6667 without.
  IRCConfig zero = IRCConfig{}.WithDefaults();
  EXPECT_EQ(zero.ReverseDCCPortMin, 36080);
  EXPECT_EQ(zero.ReverseDCCPortMax, 36090);
  IRCNetwork plain;
  zero.Networks = {plain};
  EXPECT_EQ(zero.WithDefaults().Networks[0].Port, 6667);
  EXPECT_EQ(zero.WithDefaults().Networks[0].NickServ.Command, "IDENTIFY");
}

// Unlike IRCConfig::WithDefaults, this normalises the host and channels and sanitises the nick,
// but leaves spaces in the name and the NickServ password. A command of blanks only counts as
// missing.
TEST(NickTest, WithNetworkDefaults) {
  IRCNetwork n;
  n.Name = " Keep ";
  n.Host = "ircs://IRC.Example.NET/";
  n.TLS = true;
  n.Nick = "9 lives";
  n.Channels = {"a", "&b"};
  n.NickServ.Command = "  ";
  n.NickServ.Password = " pw ";
  IRCNetwork d = WithNetworkDefaults(n, "fallback");
  EXPECT_EQ(d.Name, " Keep ");
  EXPECT_EQ(d.Host, "irc.example.net");
  EXPECT_EQ(d.Port, 6697);
  EXPECT_EQ(d.Nick, "u9lives");
  EXPECT_EQ(d.Username, "u9lives");
  EXPECT_EQ(d.Realname, "pellomira client");
  EXPECT_EQ(d.Channels, (std::vector<std::string>{"#a", "&b"}));
  EXPECT_EQ(d.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(d.NickServ.Password, " pw ");

  // The fallback argument stands in for a missing nick, and the username follows it.
  IRCNetwork no_nick;
  EXPECT_EQ(WithNetworkDefaults(no_nick, "fallback").Username, "fallback");
}

TEST(NickTest, FindAndEnsureNetwork) {
  Config cfg;
  cfg.IRC.DefaultNick = "otter";
  EXPECT_EQ(FindNetwork(&cfg, "irc.example.net", 0).index, -1);
  EXPECT_EQ(FindNetwork(nullptr, "irc.example.net", 0).index, -1);
  EXPECT_EQ(EnsureNetwork(nullptr, "h", 1, false, "").index, -1);

  // The name keeps the typed case of the host, while the stored host is lower case, which is what
  // later lookups rely on.
  EnsuredNetwork first = EnsureNetwork(&cfg, " Irc.Example.NET ", 6667, false, "news");
  EXPECT_EQ(first.index, 0);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.network->Name, "Irc.Example.NET");
  EXPECT_EQ(first.network->Host, "irc.example.net");
  EXPECT_EQ(first.network->Username, "otter");
  EXPECT_EQ(first.network->Channels, std::vector<std::string>{"#news"});

  // Scheme, case and spaces do not make a new network or channel, so nothing is added.
  EnsuredNetwork same = EnsureNetwork(&cfg, "irc://irc.example.net", 6667, false, "#NEWS ");
  EXPECT_EQ(same.index, 0);
  EXPECT_FALSE(same.changed);

  EnsuredNetwork more = EnsureNetwork(&cfg, "irc.example.net", 6667, false, "#other");
  EXPECT_TRUE(more.changed);
  EXPECT_EQ(cfg.IRC.Networks[0].Channels, (std::vector<std::string>{"#news", "#other"}));

  // The port is part of a network's identity: the same host on 6697 becomes a second entry.
  EnsuredNetwork other_port = EnsureNetwork(&cfg, "irc.example.net", 6697, true, "");
  EXPECT_EQ(other_port.index, 1);
  EXPECT_TRUE(other_port.changed);
  EXPECT_TRUE(other_port.network->Channels.empty());

  // Port 0 matches any port, and the first entry for the host wins.
  EXPECT_EQ(FindNetwork(&cfg, "IRC.EXAMPLE.NET", 0).index, 0);
  EXPECT_EQ(FindNetwork(&cfg, "irc.example.net", 6697).index, 1);

  // An entry edited by hand is brought back to its defaults and reported as changed.
  cfg.IRC.Networks[0].Realname = "";
  EnsuredNetwork fixed = EnsureNetwork(&cfg, "irc.example.net", 0, false, "");
  EXPECT_EQ(fixed.index, 0);
  EXPECT_TRUE(fixed.changed);
  EXPECT_EQ(fixed.network->Realname, "pellomira client");

  // Ensuring a default nick alone is not a change of the network.
  Config fresh;
  fresh.ClientName = "Box";
  // The entry is already complete with the same nick, "Box", so EnsureNetwork has nothing to fill
  // in.
  fresh.IRC.Networks.push_back(WithNetworkDefaults(IRCNetwork{.Host = "h", .Port = 1}, "Box"));
  EnsuredNetwork quiet = EnsureNetwork(&fresh, "h", 1, false, "");
  EXPECT_FALSE(quiet.changed);
  EXPECT_EQ(fresh.IRC.DefaultNick, "Box");
}

TEST(NickTest, RememberJobChannels) {
  IRCNetwork n;
  n.Channels = {"#a"};
  EXPECT_FALSE(RememberJobChannels(nullptr, {"#x"}));
  EXPECT_FALSE(RememberJobChannels(&n, {" #A ", "", "  "}));
  // "b" is stored as "#b" first, so "#B" from the same list is then a duplicate.
  EXPECT_TRUE(RememberJobChannels(&n, {"b", "#B", "&c"}));
  EXPECT_EQ(n.Channels, (std::vector<std::string>{"#a", "#b", "&c"}));
}

TEST(NickTest, EffectiveNick) {
  Config cfg;
  cfg.ClientName = "Den";
  IRCNetwork with_nick;
  with_nick.Nick = " net.nick ";
  IRCNetwork without;
  // Sanitising leaves nothing of this nick, so the default nick is used.
  without.Nick = "...";
  EXPECT_EQ(EffectiveNick(&cfg, &with_nick), "netnick");
  EXPECT_EQ(cfg.IRC.DefaultNick, "Den");  // ensured on the way
  EXPECT_EQ(EffectiveNick(&cfg, &without), "Den");
  EXPECT_EQ(EffectiveNick(&cfg, nullptr), "Den");
  EXPECT_EQ(EffectiveNick(nullptr, &with_nick), "netnick");
  EXPECT_EQ(EffectiveNick(nullptr, nullptr), "");
}

TEST(NickTest, NickCandidates) {
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> c = NickCandidates(" otter ");
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0], "otter");
    EXPECT_EQ(c[1], "otter_");
    EXPECT_TRUE(RE2::FullMatch(c[2], "otter_[1-9][0-9]")) << c[2];
    EXPECT_EQ(c[3], "otter|2");
    // The last number starts at 3, so it cannot repeat the "|2" before it.
    EXPECT_TRUE(RE2::FullMatch(c[4], "otter\\|([3-9]|1[01])")) << c[4];
  }
  // A 30-byte nick is shortened to make room for each suffix, so a taken one can be replaced.
  std::string full(30, 'n');
  std::vector<std::string> cut = NickCandidates(full);
  ASSERT_EQ(cut.size(), 5u);
  EXPECT_EQ(cut[0], full);
  EXPECT_EQ(cut[1], std::string(29, 'n') + "_");
  EXPECT_TRUE(RE2::FullMatch(cut[2], std::string(27, 'n') + "_[1-9][0-9]")) << cut[2];
  EXPECT_EQ(cut[3], std::string(28, 'n') + "|2");
  for (const std::string& c : cut) EXPECT_LE(c.size(), 30u) << c;
  EXPECT_EQ(NickWithSuffix("9lives", "|12"), "u9lives|12");
  // The four-byte suffix leaves 26 bytes for the base.
  EXPECT_EQ(NickWithSuffix(std::string(40, 'a'), "|123"), std::string(26, 'a') + "|123");
  std::vector<std::string> guest = NickCandidates("");
  ASSERT_GE(guest.size(), 2u);
  EXPECT_EQ(guest[0], "guest");
  EXPECT_EQ(guest[1], "guest_");
}

// A server's limit keeps every candidate within it, and the base gives way to the suffix.
TEST(NickTest, NickCandidatesWithinAServerLimit) {
  // With a limit of 9, "_" leaves 8 bytes of the base, "|2" leaves 7, and "_10" or "|10" leaves 6.
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> c = NickCandidates("pellomiraAgent1", 9);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0], "pellomira");
    EXPECT_EQ(c[1], "pellomir_");
    EXPECT_TRUE(RE2::FullMatch(c[2], "pellom_[1-9][0-9]")) << c[2];
    EXPECT_EQ(c[3], "pellomi|2");
    EXPECT_TRUE(RE2::FullMatch(c[4], "pellomi\\|[3-9]|pellom\\|1[01]")) << c[4];
    for (const std::string& n : c) EXPECT_LE(n.size(), 9u) << n;
  }
  EXPECT_EQ(NickCandidates("otter", 9)[1], "otter_");
  for (int i = 0; i < 50; ++i) {
    std::string s = ShortGeneratedNick(30);
    EXPECT_TRUE(RE2::FullMatch(s, "guest[0-9]{4}")) << s;
    // The argument is an upper limit: 30 still gives nine bytes, while 4 shortens the word to "g"
    // with three digits.
    EXPECT_TRUE(RE2::FullMatch(ShortGeneratedNick(4), "g[0-9]{3}"));
  }
}

}  // namespace
}  // namespace pellomira::config
