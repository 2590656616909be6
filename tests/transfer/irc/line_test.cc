/*
 * Pins, mostly with tables of input and result, how IRC lines are split, stripped of formatting
 * and searched for bans, how a request line is built from an instruction, and how a network text
 * becomes host, port and TLS. Error and request texts are compared in full, so their wording is
 * part of what callers may rely on. The tests share no state and can run in any order.
 */
#include "transfer/irc/line.h"

#include <gtest/gtest.h>

#include "transfer/irc/address.h"
#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

TEST(ParseIRCLine, Table) {
  struct Case {
    std::string line, prefix, command, trailing;
  };
  // A lone ":prefix" has no space to end the prefix, so it is taken as the command and upper-cased
  // like any other. Trailing is filled only from the first " :" on: "JOIN #chan" leaves it empty,
  // and "a :b" keeps its second colon.
  const Case cases[] = {
      {":nick!user@host PRIVMSG me :hello there", "nick!user@host", "PRIVMSG", "hello there"},
      {"PING :abc", "", "PING", "abc"},
      {":prefix", "", ":PREFIX", ""},
      {"  :srv 001 me :Welcome home \r\n", "srv", "001", "Welcome home"},
      {":srv 366 me #chan :End of /NAMES list.", "srv", "366", "End of /NAMES list."},
      {":n!u@h JOIN :#chan", "n!u@h", "JOIN", "#chan"},
      {":n!u@h JOIN #chan", "n!u@h", "JOIN", ""},
      {"privmsg bot :a :b", "", "PRIVMSG", "a :b"},
      {"QUIT", "", "QUIT", ""},
      {"", "", "", ""},
      {"AUTHENTICATE +", "", "AUTHENTICATE", ""},
  };
  for (const Case& c : cases) {
    IRCLine got = ParseIRCLine(c.line);
    EXPECT_EQ(got.Prefix, c.prefix) << c.line;
    EXPECT_EQ(got.Command, c.command) << c.line;
    EXPECT_EQ(got.Trailing, c.trailing) << c.line;
  }
}

TEST(IRCPrefixNick, Table) {
  EXPECT_EQ(IRCPrefixNick("nick!user@host"), "nick");
  // The nick is lower-cased, and an @ ends it even when there is no exclamation mark.
  EXPECT_EQ(IRCPrefixNick("NickServ@services."), "nickserv");
  EXPECT_EQ(IRCPrefixNick("irc.server.net"), "irc.server.net");
  EXPECT_EQ(IRCPrefixNick(""), "");
}

TEST(StripIRCFormatting, KeepsColourDigitsAndReplacesInvalidBytes) {
  EXPECT_EQ(StripIRCFormatting("\x02"
                               "Bold\x0f \x03"
                               "04red"),
            "Bold 04red");
  // Split because b, c and d are hex digits and would otherwise extend the escape before them.
  EXPECT_EQ(StripIRCFormatting("a\x16"
                               "b\x1d"
                               "c\x1f"
                               "d"),
            "abcd");
  EXPECT_EQ(StripIRCFormatting("caf\xc3\xa9"), "caf\xc3\xa9");
  // Each bad byte becomes U+FFFD, both the stray one in the middle and the lead byte cut off at
  // the end.
  EXPECT_EQ(StripIRCFormatting("x\xff"
                               "y\xc3"),
            "x\xef\xbf\xbdy\xef\xbf\xbd");
}

TEST(ParseIRCGLine, BanNoticesAndLengths) {
  struct Case {
    std::string line;
    bool ban;
    std::string text;
  };
  // G-lined and G:Line count as a ban in any letter case, even with formatting codes inside. The
  // word banned alone does not: it counts in the Closing Link error but not in a notice or a 465.
  // A length becomes hours, so 3days gives 72h0m0s, while the row with "2 days" is a ban without
  // retry_after.
  const Case cases[] = {
      {":srv NOTICE me :You are G-Lined (3days)", true,
       "irc_gline: retry_after=72h0m0s message=\":srv NOTICE me :You are G-Lined (3days)\""},
      {"ERROR :Closing link: (u@127.0.0.1) [G-lined: spam 24hours]", true,
       "irc_gline: retry_after=24h0m0s message=\"ERROR :Closing link: (u@127.0.0.1) [G-lined: "
       "spam 24hours]\""},
      {"ERROR :Closing Link: you are banned for 2 days", true,
       "irc_gline: message=\"ERROR :Closing Link: you are banned for 2 days\""},
      {"NOTICE * :*** \x02G:Line\x02 active 1day.", true,
       "irc_gline: retry_after=24h0m0s message=\"NOTICE * :*** G:Line active 1day.\""},
      {":srv NOTICE me :banned for 3 days", false, ""},
      {":srv 465 me :You're banned!", false, ""},
      {"PING :x", false, ""},
  };
  for (const Case& c : cases) {
    Error err = ParseIRCGLine(c.line);
    ASSERT_EQ(static_cast<bool>(err), c.ban) << c.line;
    if (!c.ban) continue;
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(Is(err, kErrIRCGLine));
    ASSERT_NE(As<IRCGLineError>(err), nullptr);
  }
  EXPECT_EQ(As<IRCGLineError>(ParseIRCGLine("You are G-Lined (3days)"))->RetryAfter,
            std::chrono::hours(72));
  // An absurd length is capped at 100 years of 366 days, 24 * 366 * 100 = 878400 hours, so it
  // cannot overflow the duration.
  EXPECT_EQ(As<IRCGLineError>(ParseIRCGLine("g-lined 99999999999999days"))->RetryAfter,
            std::chrono::hours(24LL * 366 * 100));
}

TEST(IRCRequestLine, ByMethod) {
  instruction::IRCInstruction xdcc;
  xdcc.Bot = "Bot";
  xdcc.Package = 5;
  xdcc.DownloadMethod = "xdcc_numeric";
  EXPECT_EQ(IRCRequestLine(xdcc), "PRIVMSG Bot :XDCC SEND 5");
  // An instruction without a method is treated as an XDCC request.
  xdcc.DownloadMethod = "";
  EXPECT_EQ(IRCRequestLine(xdcc), "PRIVMSG Bot :XDCC SEND 5");
  instruction::IRCInstruction cmd;
  cmd.DownloadMethod = "irc_command";
  cmd.CommandTarget = "#chan";
  cmd.DownloadCommand = "!bot file.mkv";
  EXPECT_EQ(IRCRequestLine(cmd), "PRIVMSG #chan :!bot file.mkv");
}

TEST(ParseNetwork, Table) {
  struct Case {
    std::string text, host;
    int port;
    bool tls;
    std::string err;
  };
  // The scheme sets TLS and the default port: 6697 for ircs, 6667 for irc or no scheme. An
  // explicit port replaces only the port, so 7000 keeps TLS. A bare "::1" is a whole host, not a
  // host with a port, and a colon with nothing after it is an error, not a request for the
  // default.
  const Case cases[] = {
      {"IRCS://Irc.Example.NET:7000/", "Irc.Example.NET", 7000, true, ""},
      {"irc.example.net", "irc.example.net", 6667, false, ""},
      {" irc://irc.example.net:6668 ", "irc.example.net", 6668, false, ""},
      {"ircs://irc.example.net", "irc.example.net", 6697, true, ""},
      {"irc://[::1]:6667", "::1", 6667, false, ""},
      {"[::1]", "::1", 6667, false, ""},
      {"::1", "::1", 6667, false, ""},
      {"irc.example.net:abc", "", 0, false, "invalid_port"},
      {"irc.example.net:", "", 0, false, "invalid_port"},
      {"  ", "", 0, false, "empty_network"},
  };
  for (const Case& c : cases) {
    auto got = ParseNetwork(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Host, c.host) << c.text;
    EXPECT_EQ(got->Port, c.port) << c.text;
    EXPECT_EQ(got->TLS, c.tls) << c.text;
  }
}

TEST(ResolveIRCAddress, HostNetworkAndErrors) {
  instruction::IRCInstruction in;
  in.Host = "irc.example.net";
  in.Port = 6697;
  in.TLS = true;
  auto a = ResolveIRCAddress(in);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Port, 6697);
  EXPECT_TRUE(a->TLS);
  // With a host given, a zero port is an error; no default is filled in.
  in.Port = 0;
  EXPECT_EQ(ResolveIRCAddress(in).error().message(), "missing irc.port");
  in.Host = "";
  // The network text is consulted only now that Host is empty, and it brings its own port, so the
  // zero left in Port does no harm.
  in.Network = "ircs://legacy.net:7000";
  a = ResolveIRCAddress(in);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Host, "legacy.net");
  in.Network = "";
  EXPECT_EQ(ResolveIRCAddress(in).error().message(),
            "missing irc.host and no legacy network fallback");
  // An IPv6 host gets brackets, since its own colons would otherwise run into the one before the
  // port.
  EXPECT_EQ(IRCDialAddress("::1", 6667), "[::1]:6667");
  EXPECT_EQ(IRCDialAddress("127.0.0.1", 6667), "127.0.0.1:6667");
}

// CR or LF inside an argument would end the line early and send the rest as a second command; NUL
// is not allowed in an IRC message.
TEST(HasLineBreak, RefusesCRLFAndNUL) {
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_TRUE(HasLineBreak("a\nb"));
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "a".
  EXPECT_TRUE(HasLineBreak(std::string("a\0b", 3)));
  EXPECT_FALSE(HasLineBreak("plain text"));
}

}  // namespace
}  // namespace pellomira::transfer
