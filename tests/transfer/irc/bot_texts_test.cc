// What the common bot (iroffer 1.4, as recorded from the testbed's bot; see
// tests/testbeds/irc/README.md) says about refused requests and its packs' checksums.
#include <gtest/gtest.h>

#include "transfer/irc/bot_refusal.h"
#include "transfer/irc/dcc_checksums.h"
#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

using std::chrono::seconds;

// Each text runs through ClassifyBotRefusal, which must return either nothing or the expected kind
// and wait. The wait is checked for every refusal, so a text that names no time has to report zero
// and leave the fallback to BotRefusalError.
TEST(BotRefusal, TheBotsTexts) {
  struct Case {
    const char* text;
    std::optional<BotRefusalKind> kind;
    // Stays zero unless the text itself counts down: "(150 seconds remaining" gives 150 s, while
    // "You already requested that pack" is pending with no time known.
    Duration retry_after{0};
  };
  // The opening words alone do not decide the kind. "All Slots Full" starts a pending answer (that
  // item is queued), two denials (too many items queued, main queue full) and a success (added to
  // the queue), so a change to the matching has to keep all four apart.
  const Case cases[] = {
      // Seen on the testbed.
      {"** Invalid Pack Number, Try Again", BotRefusalKind::kInvalidPack},
      {"** You already requested that pack", BotRefusalKind::kPending},
      {"** You have a DCC pending, Set your client to receive the transfer. (150 seconds "
       "remaining until timeout)",
       BotRefusalKind::kReminder, seconds(150)},
      {"** You have a DCC pending, Set your client to receive the transfer. (30 seconds remaining "
       "until timeout)",
       BotRefusalKind::kReminder, seconds(30)},
      {"** All Slots Full, Denied, You already have that item queued.", BotRefusalKind::kPending},
      {"** All Slots Full, Denied, You already have 1 items queued, Try Again Later",
       BotRefusalKind::kDenied},
      {"** All Slots Full, Main queue of size 1 is Full, Try Again Later", BotRefusalKind::kDenied},
      {"** XDCC SEND denied, you must be on a known channel to request a pack",
       BotRefusalKind::kDenied},
      // From the bot's source, not seen.
      {"** XDCC SEND denied, I don't send transfers to MALLORY!M@HOST", BotRefusalKind::kDenied},
      {"** The Owner Has Requested That No New Connections Are Made In The Next 5 Minutes",
       BotRefusalKind::kDenied},
      {"** Sorry, I have exceeded my transfer limit for today.  Try again tomorrow.",
       BotRefusalKind::kDenied},
      // Answers that are not refusals.
      {"** Sending you pack #1 (\"01-small.bin\"), which is 98KB (resume supported)", {}},
      {"** All Slots Full, Added you to the main queue in position 1. To Remove youself at a "
       "later time type \"/msg XdccBot xdcc remove\".",
       {}},
      {"** Transfer Completed (97 KB, 0.001 sec, 97659.2 KB/sec, md5sum: "
       "ca028b309cd7c0fe8358639382716eb6)",
       {}},
      {"** Closing Connection: DCC Timeout (180 Sec Timeout)", {}},
      {"Pack Info for Pack #1:", {}},
  };
  for (const Case& c : cases) {
    auto got = ClassifyBotRefusal(c.text);
    // Must stop the test on a mismatch, because both optionals are dereferenced below once this
    // has shown that they agree.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->Kind, *c.kind) << c.text;
    EXPECT_EQ(got->RetryAfter, c.retry_after) << c.text;
  }
}

// BotRefusalError turns a classified refusal into one of three error codes and quotes the bot's
// text in the message. Its last argument is the offer timeout, which matters only for a pending
// offer without a time of its own.
TEST(BotRefusal, Errors) {
  Error invalid = BotRefusalError({BotRefusalKind::kInvalidPack},
                                  "** Invalid Pack Number, Try Again", seconds(120));
  EXPECT_TRUE(Is(invalid, kErrXDCCInvalidPack));
  EXPECT_EQ(invalid.message(), "xdcc_invalid_pack: message=\"** Invalid Pack Number, Try Again\"");
  // A denial shares the code of an offer that never came, so a check for kErrIRCDCCOfferTimeout
  // catches both; only the words bot_refused in the message tell them apart.
  Error denied = BotRefusalError({BotRefusalKind::kDenied}, "** XDCC SEND denied", seconds(120));
  EXPECT_TRUE(Is(denied, kErrIRCDCCOfferTimeout));
  EXPECT_EQ(denied.message(), "irc_dcc_offer_timeout: bot_refused message=\"** XDCC SEND denied\"");
  // A pending offer is retried when the bot says it ends, else after the offer timeout.
  Error named = BotRefusalError({BotRefusalKind::kReminder, seconds(90)}, "pending", seconds(120));
  EXPECT_TRUE(Is(named, kErrXDCCOfferPending));
  // The bot's own 90 s win over the 120 s passed as the offer timeout.
  EXPECT_EQ(As<XDCCBotRefusalError>(named)->RetryAfter, seconds(90));
  // RetryAfter is left at zero here, so the 120 s offer timeout takes its place and is printed as
  // 2m0s.
  Error unnamed = BotRefusalError({BotRefusalKind::kPending}, "requested", seconds(120));
  EXPECT_EQ(unnamed.message(), "xdcc_offer_pending: retry_after=2m0s message=\"requested\"");
}

// "123456789" is the customary check input for CRC-32. Feeding it as 4 + 0 + 5 bytes shows that
// the sums depend on the bytes alone and not on how reads split them, and that an empty piece
// changes nothing.
TEST(DCCChecksums, KnownValuesInPieces) {
  DCCChecksums sums(true, true);
  sums.Update("1234");
  sums.Update("");
  sums.Update("56789");
  EXPECT_EQ(sums.CRC32Hex(), "cbf43926");
  EXPECT_EQ(sums.MD5Hex(), "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(sums.MD5Hex(), "25f9e794323b453885f5181f1b624d0b");  // reading does not finish it
  // A checksum that was not asked for reads as an empty string, not as the hash of empty input, so
  // callers can tell "not computed" from a real value.
  DCCChecksums none(false, false);
  none.Update("x");
  EXPECT_EQ(none.CRC32Hex(), "");
  EXPECT_EQ(none.MD5Hex(), "");
}

// A tag is exactly eight hex digits in matching square or round brackets and comes back in lower
// case. Two different tags, or digits that form a plausible date, give no tag at all.
TEST(DCCChecksums, FilenameTags) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
  };
  // Digits alone are ambiguous, so three date orders are tried. 31122023 is a date as 31-12-2023
  // and 12312023 as 12-31-2023, but 20241301 fits none: month 13 year first, month 24 day first,
  // month 20 month first. It therefore counts as a checksum.
  const Case cases[] = {
      {"Show - 01 [1080p][A1B2C3D4].mkv", "a1b2c3d4"},
      {"[Group] Show - 01 (a1b2c3d4).mkv", "a1b2c3d4"},
      {"Show_-_01_[1080p][A1B2C3D4].mkv", "a1b2c3d4"},  // the name as iroffer offers it
      {"Show - 01 [A1B2C3D4][0000FFFF].mkv", {}},       // two tags: which one?
      {"Show - 01.mkv", {}},
      {"Show [20240101].mkv", {}},               // a date
      {"Show (31122023).mkv", {}},               // a date, day first
      {"Show [12312023].mkv", {}},               // a date, month first
      {"Show - 01 [54135391].mkv", "54135391"},  // a CRC-32 without letters, not a date
      {"Show [20241301].mkv", "20241301"},       // no month 13
      {"Show [A1B2C3D].mkv", {}},                // seven digits
      {"Show [A1B2C3D45].mkv", {}},              // nine
      {"Show [A1B2C3DG].mkv", {}},               // not hex
      {"Show {A1B2C3D4}.mkv", {}},               // braces are not used for it
      {"Show [A1B2C3D4).mkv", {}},               // unmatched
  };
  for (const Case& c : cases) EXPECT_EQ(FilenameCRC32Tag(c.name), c.tag) << c.name;
  // Both names have to carry the tag; if either one lacks it, nothing is expected. Spaces turned
  // into underscores do not matter.
  EXPECT_EQ(ExpectedCRC32("Show - 01 [A1B2C3D4].mkv", "Show_-_01_[A1B2C3D4].mkv"), "a1b2c3d4");
  EXPECT_EQ(ExpectedCRC32("Show - 01 [A1B2C3D4].mkv", "Show_-_01.mkv"), std::nullopt);
  EXPECT_EQ(ExpectedCRC32("Show - 01.mkv", "Show - 01 [A1B2C3D4].mkv"), std::nullopt);
}

// Observe takes the bot's lines one at a time and collects two separate facts: whether the
// transfer was reported complete, and which MD5 was announced. Either can arrive without the
// other.
TEST(BotChecksumAnnouncements, CompletionNoticeAndPackInfo) {
  const std::string md5 = "ca028b309cd7c0fe8358639382716eb6";
  {
    BotChecksumAnnouncements a(1);
    a.Observe("** Sending you pack #1 (\"01-small.bin\"), which is 98KB (resume supported)");
    EXPECT_FALSE(a.CompletionSeen());
    a.Observe("** Transfer Completed (97 KB, 0.001 sec, 97659.2 KB/sec, md5sum: " + md5 + ")");
    EXPECT_TRUE(a.CompletionSeen());
    EXPECT_EQ(a.MD5(), md5);
  }
  {
    BotChecksumAnnouncements a(1);  // started with --no-md5
    a.Observe("** Transfer Completed (97 KB, 0.001 sec, 97659.2 KB/sec)");
    EXPECT_TRUE(a.CompletionSeen());
    EXPECT_EQ(a.MD5(), std::nullopt);
  }
  // The answer to XDCC INFO counts for our pack only.
  const std::vector<std::string> info = {"Pack Info for Pack #1:",
                                         " Filename       01-small.bin",
                                         " Filesize       100003 [ 98KB]",
                                         " Last Modified  2026-12-17-23:59:54",
                                         " Gets           0",
                                         " md5sum         " + md5};
  BotChecksumAnnouncements ours(1);
  BotChecksumAnnouncements other(2);
  // Only the heading line names the pack, so the object has to remember it until the md5sum line
  // five lines later. Both objects see the same lines, and the one made for pack 2 must not adopt
  // pack 1's checksum.
  for (const std::string& line : info) {
    ours.Observe(line);
    other.Observe(line);
  }
  EXPECT_EQ(ours.MD5(), md5);
  EXPECT_FALSE(ours.CompletionSeen());
  EXPECT_EQ(other.MD5(), std::nullopt);
}

}  // namespace
}  // namespace pellomira::transfer
