// Random and mutated IRC lines and DCC offers through every parser and judge. The run lasts
// PELLOMIRA_IRC_FUZZ_SECONDS (default 2); crashes and sanitizer reports are the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "base/strings.h"
#include "transfer/irc/address.h"
#include "transfer/irc/channel_join.h"
#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/filename_match.h"
#include "transfer/irc/line.h"
#include "transfer/irc/nickserv.h"

namespace pellomira::transfer {
namespace {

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
};

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string kAlphabet =
      std::string(" :!@#\"\x01\x02\x03\x0f\r\n.[](){}-_0123456789") + "\xc3\xa9\xff\xef\xbf\xbd" +
      "abcDCCSEND";
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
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
  std::string s(rng() % 200, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 256);
  return s;
}

void exercise(const std::string& line, const std::string& other) {
  IRCLine parsed = ParseIRCLine(line);
  (void)IRCPrefixNick(parsed.Prefix);
  std::string stripped = StripIRCFormatting(line);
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
  auto offer = ParseDCCSendLine(line);
  if (offer.ok()) {
    (void)ValidateDCCDestination(&*offer);
    (void)FilenameMatchDetailed(other, offer->Filename);
  }
  (void)FilenameMatchDetailed(line, other);
  (void)SignificantFilenameTokens(line);
}

TEST(IRCFuzz, ParsersSurviveRandomAndMutatedInput) {
  const char* env = std::getenv("PELLOMIRA_IRC_FUZZ_SECONDS");
  double seconds = env != nullptr ? std::atof(env) : 2.0;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds));
  const size_t n = std::size(kSeeds);
  long iterations = 0;
  while (std::chrono::steady_clock::now() < end || iterations < 1000) {
    std::string line = rng() % 5 == 0 ? randomBytes(rng) : mutate(kSeeds[rng() % n], rng);
    std::string other = mutate(kSeeds[rng() % n], rng);
    exercise(line, other);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << Quote(line) << " other: " << Quote(other);
      return;
    }
    ++iterations;
  }
  RecordProperty("iterations", static_cast<int>(iterations));
}

}  // namespace
}  // namespace pellomira::transfer
