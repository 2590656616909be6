/*
 * Checks the functions that classify single raw IRC lines from NickServ, without any connection.
 * Phrase predicates run from one table of line and expected verdict, and separate tests cover the
 * sender check, the extraction of the text and the waiting time read from a notice. They are pure
 * calls on a string, so the order of the tests does not matter.
 */
#include "transfer/irc/nickserv.h"

#include <gtest/gtest.h>

#include <functional>

namespace pellomira::transfer {
namespace {

using Phrase = std::function<bool(std::string_view)>;

// Holds the predicate as a value, so functions for success, failure, prompt and registration share
// one loop.
struct PhraseCase {
  const char* test;
  Phrase fn;
  std::string line;
  bool want;
};

// The predicates look at sender and text together. "Password accepted" counts from services but
// not from a bot, yet a bot's line passes once its text names NickServ. Negations matter as well:
// "is not registered" must not be read as a successful registration.
TEST(NickServPhrases, Table) {
  const std::string ns = ":NickServ!NickServ@services.testbed.local NOTICE me :";
  const PhraseCase cases[] = {
      {"success services", IsNickServIdentifySuccess, ":services!s@h NOTICE me :PASSWORD Accepted",
       true},
      {"success atheme", IsNickServIdentifySuccess,
       ns + "You are now identified for \x02testuser\x02.", true},
      {"success other sender", IsNickServIdentifySuccess, ":bot!b@h NOTICE me :password accepted",
       false},
      {"success mention", IsNickServIdentifySuccess,
       ":bot!b@h NOTICE me :NickServ says you are now logged in", true},
      {"failure atheme", IsNickServIdentifyFailure, ns + "Invalid password for \x02me\x02.", true},
      {"failure not logged in", IsNickServIdentifyFailure, ns + "You are not logged in.", true},
      {"failure unrelated", IsNickServIdentifyFailure, ns + "Hello", false},
      {"prompt atheme", IsNickServPromptToIdentify,
       ns + "This nickname is registered. Please choose a different nickname, or identify via "
            "\x02/msg NickServ identify <password>\x02.",
       true},
      {"prompt none", IsNickServPromptToIdentify, ns + "Welcome", false},
      {"already registered", IsNickServAlreadyRegistered, ns + "\x02me\x02 is already registered.",
       true},
      {"already exists", IsNickServAlreadyRegistered, ns + "Account already exists", true},
      {"register success dot", IsNickServRegisterSuccess, ns + "Nickname registered.", true},
      {"register success atheme", IsNickServRegisterSuccess,
       ns + "\x02me\x02 is now registered to \x02a@b.c\x02, with the password \x02pw\x02.", false},
      // The loose rule: "nick " together with " registered " is enough.
      {"register success nick words", IsNickServRegisterSuccess,
       ns + "Your nick me is registered now", true},
      {"register success nick with registered", IsNickServRegisterSuccess,
       ns + "Nick me registered under your account", true},
      {"register not registered", IsNickServRegisterSuccess, ns + "Nickname me is not registered.",
       false},
      {"register account", IsNickServRegisterSuccess, ns + "Account registered!", true},
      {"register failure email", IsNickServRegisterFailure,
       ns + "\x02x\x02 is not a valid email address. Invalid email", true},
      {"register failure", IsNickServRegisterFailure, ns + "Too many registrations", true},
      {"register failure none", IsNickServRegisterFailure, ns + "ok", false},
  };
  for (const PhraseCase& c : cases) EXPECT_EQ(c.fn(c.line), c.want) << c.test << ": " << c.line;
}

// The match is loose and ignores case: a sender that merely contains the name counts, and so does
// a line from another sender whose text mentions nickserv.
TEST(NickServSource, Senders) {
  EXPECT_TRUE(IsNickServSource(":NickServ!s@h NOTICE me :x"));
  EXPECT_TRUE(IsNickServSource(":services!s@h NOTICE me :x"));
  EXPECT_TRUE(IsNickServSource(":Service!s@h NOTICE me :x"));
  EXPECT_TRUE(IsNickServSource(":Atheme!s@h NOTICE me :x"));
  EXPECT_TRUE(IsNickServSource(":MyNickServBot!s@h NOTICE me :x"));
  EXPECT_TRUE(IsNickServSource(":bot!b@h NOTICE me :ask nickserv"));
  EXPECT_FALSE(IsNickServSource(":bot!b@h NOTICE me :hello"));
}

// The text after the second colon is trimmed, lowered and freed of bold markers. Without such a
// part the whole line comes back in lower case, which is why the two MODE lines give different
// results.
TEST(NickServText, TrailingOrWholeLine) {
  EXPECT_EQ(NickServText(":NickServ!s@h NOTICE me :  You are \x02NOW\x02 identified "),
            "you are now identified");
  EXPECT_EQ(NickServText(":me MODE me +r"), ":me mode me +r");
  EXPECT_EQ(NickServText(":me MODE me :+r"), "+r");
}

// A stated time is taken as it stands, so 2 minutes stay 2 minutes. A wait without a number, or
// with 0, falls back to 30 seconds.
TEST(NickServRegisterWait, Durations) {
  Duration d{};
  EXPECT_TRUE(NickServRegisterWait(
      ":NickServ!s@h NOTICE me :You must be using this nick for at least 2 minutes", &d));
  EXPECT_EQ(d, std::chrono::minutes(2));
  EXPECT_TRUE(NickServRegisterWait(":NickServ!s@h NOTICE me :Please wait a moment", &d));
  EXPECT_EQ(d, std::chrono::seconds(30));
  EXPECT_TRUE(NickServRegisterWait(":NickServ!s@h NOTICE me :wait 0 seconds", &d));
  EXPECT_EQ(d, std::chrono::seconds(30));
  // The wording fits, but the sender is a bot and the text does not name NickServ.
  EXPECT_FALSE(NickServRegisterWait(":bot!b@h NOTICE me :wait 5 seconds", &d));
  EXPECT_FALSE(NickServRegisterWait(":NickServ!s@h NOTICE me :registered", &d));
}

}  // namespace
}  // namespace pellomira::transfer
