#include "transfer/irc/dcc_offer.h"

#include <gtest/gtest.h>

#include "transfer/irc/dcc_destination.h"
#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ctcp(const std::string& text) { return ":bot!b@h PRIVMSG me :\x01" + text + "\x01"; }

TEST(ParseDCCSendLine, Offers) {
  // A bare number is the IPv4 address in network order: 3232235777 is 0xC0A80101, so the bytes are
  // 192, 168, 1, 1. The quotes keep the space inside the file name.
  auto quoted = ParseDCCSendLine(ctcp("DCC SEND \"My File.mkv\" 3232235777 5000 1048576"));
  ASSERT_TRUE(quoted.ok()) << quoted.error().message();
  EXPECT_EQ(quoted->Filename, "My File.mkv");
  EXPECT_EQ(quoted->IP, (Bytes{192, 168, 1, 1}));
  EXPECT_EQ(quoted->Port, 5000);
  EXPECT_EQ(quoted->Size, 1048576);
  EXPECT_EQ(quoted->Token, "");
  EXPECT_FALSE(quoted->Reverse());

  // Port 0 with a token after the size marks a reverse offer. The address 0 still parses, into
  // four zero bytes.
  auto reverse = ParseDCCSendLine(ctcp("DCC SEND file.bin 0 0 2048 abc123"));
  ASSERT_TRUE(reverse.ok());
  EXPECT_TRUE(reverse->Reverse());
  EXPECT_EQ(reverse->Token, "abc123");
  EXPECT_EQ(reverse->IP, (Bytes{0, 0, 0, 0}));

  // A size that is not a number becomes 0 instead of failing the offer, unlike a bad port or
  // address.
  auto bad_size = ParseDCCSendLine(ctcp("DCC SEND file.bin 1.2.3.4 5000 x"));
  ASSERT_TRUE(bad_size.ok());
  EXPECT_EQ(bad_size->Size, 0);
  EXPECT_EQ(bad_size->IP, (Bytes{1, 2, 3, 4}));

  auto iroffer = ParseDCCSendLine(ctcp("DCC SEND 01-small.bin 2130706433 54083 100003"));
  ASSERT_TRUE(iroffer.ok());
  EXPECT_EQ(iroffer->IP, (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(iroffer->Size, 100003);
}

TEST(ParseDCCSendLine, Errors) {
  struct Case {
    std::string line, err;
  };
  // The literals break after \x01 because a hex escape swallows every hex digit that follows, and
  // D and C are hex digits. The second row shows that an opening \x01 without a closing one is not
  // CTCP. 4294967296 is 2^32, one more than fits into an IPv4 address.
  const Case cases[] = {
      {"DCC SEND file.bin 1.2.3.4 5000 10", "no_ctcp"},
      {"\x01"
       "DCC SEND file.bin 1.2.3.4 5000 10",
       "no_ctcp"},
      {ctcp("DCC CHAT chat 1.2.3.4 5000"), "not_dcc_send"},
      {ctcp("DCC SEND   "), "dcc_send_empty"},
      {ctcp("DCC SEND \"open.bin 1.2.3.4 5000 10"), "bad_quote"},
      {ctcp("DCC SEND file.bin"), "bad_dcc"},
      {ctcp("DCC SEND file.bin 1.2.3.4 5000"), "bad_fields"},
      {ctcp("DCC SEND file.bin 1.2.3 5000 10"),
       "strconv.ParseUint: parsing \"1.2.3\": invalid syntax"},
      {ctcp("DCC SEND file.bin 1.2.3.999 5000 10"), "bad_ip"},
      {ctcp("DCC SEND file.bin 4294967296 5000 10"),
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {ctcp("DCC SEND file.bin 1.2.3.4 port 10"), "strconv.Atoi: parsing \"port\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseDCCSendLine(c.line);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.err) << c.line;
  }
}

TEST(ParseDCCIP, Forms) {
  EXPECT_EQ(*ParseDCCIP("3232235777"), (Bytes{192, 168, 1, 1}));
  EXPECT_EQ(*ParseDCCIP(" 8.8.8.8 "), (Bytes{8, 8, 8, 8}));
  EXPECT_EQ(*ParseDCCIP("::ffff:8.8.4.4"), (Bytes{8, 8, 4, 4}));
  EXPECT_EQ(*ParseDCCIP("::8.8.4.4"), Bytes{});
  EXPECT_EQ(ParseDCCIP("").error().message(), "empty_ip");
  EXPECT_FALSE(ParseDCCIP("2001:db8::1").ok());  // plain IPv6 is not an offer address
  EXPECT_FALSE(ParseDCCIP("-1").ok());
}

TEST(ParseWaitDuration, Table) {
  using std::chrono::seconds;
  const Duration fallback = seconds(7);
  struct Case {
    std::string text;
    Duration want;
  };
  // Number and unit must be separate words, and the unit must match as a whole: "90secs" and
  // "minutes." do not count. The scan goes on after a miss, so "5 minutes. then 3 min" gives 180
  // s. A minus sign is kept, so callers can receive a negative wait.
  const Case cases[] = {
      {"You must wait 90 secs", seconds(90)},
      {"wait 90secs", fallback},
      {"must be in the channel for at least 2 Minutes", seconds(120)},
      {"wait 5 minutes.", fallback},
      {"wait 5 minutes. then 3 min", seconds(180)},
      {"retry in -4 seconds", seconds(-4)},
      {"1 second", seconds(1)},
      {"nothing here", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWaitDuration(c.text, fallback), c.want) << c.text;
}

TEST(ValidateDCCDestination, Addresses) {
  auto offer = [](Bytes ip, int port, std::string token = "") {
    DCCOffer o;
    o.IP = std::move(ip);
    o.Port = port;
    o.Token = std::move(token);
    return o;
  };
  EXPECT_EQ(ValidateDCCDestination(nullptr).message(), "dcc_missing_offer");
  DCCOffer ok = offer({8, 8, 8, 8}, 5000);
  EXPECT_TRUE(ValidateDCCDestination(&ok).ok());
  // With a token and port 0 there is no address to connect to, so an empty one passes. The same
  // port without a token is refused below, with the bare code because no address is named.
  DCCOffer reverse = offer({}, 0, "tok");
  EXPECT_TRUE(ValidateDCCDestination(&reverse).ok());

  DCCOffer no_port = offer({8, 8, 8, 8}, 0);
  Error bare = ValidateDCCDestination(&no_port);
  EXPECT_EQ(bare.message(), "dcc_private_address_rejected");
  EXPECT_TRUE(Is(bare, kErrDCCPrivateAddressRejected));
  DCCOffer empty_ip = offer({}, 5000);
  EXPECT_EQ(ValidateDCCDestination(&empty_ip).message(), "dcc_private_address_rejected");

  Bytes mapped_private(16, 0);
  mapped_private[10] = mapped_private[11] = 0xff;
  mapped_private[12] = 10;
  mapped_private[15] = 1;
  Bytes v6_doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes v6_ula = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes v6_global = {0x2a, 0x00, 0x14, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    Bytes ip;
    std::string err;
  };
  const Case cases[] = {
      {{192, 168, 1, 20}, "dcc_private_address_rejected: 192.168.1.20"},
      {{10, 1, 2, 3}, "dcc_private_address_rejected: 10.1.2.3"},
      {{172, 31, 0, 1}, "dcc_private_address_rejected: 172.31.0.1"},
      {{127, 0, 0, 1}, "dcc_private_address_rejected: 127.0.0.1"},
      {{169, 254, 1, 1}, "dcc_private_address_rejected: 169.254.1.1"},
      {{255, 255, 255, 255}, "dcc_private_address_rejected: 255.255.255.255"},
      {{100, 64, 1, 1}, "dcc_private_address_rejected: 100.64.1.1"},
      {{198, 51, 100, 7}, "dcc_private_address_rejected: 198.51.100.7"},
      {{240, 0, 0, 1}, "dcc_private_address_rejected: 240.0.0.1"},
      {mapped_private, "dcc_private_address_rejected: 10.0.0.1"},
      {v6_doc, "dcc_private_address_rejected: 2001:db8::1"},
      {v6_ula, "dcc_private_address_rejected: fd00::1"},
      {{172, 32, 0, 1}, ""},
      {v6_global, ""},
  };
  for (const Case& c : cases) {
    DCCOffer o = offer(c.ip, 5000);
    Error err = ValidateDCCDestination(&o);
    EXPECT_EQ(err.message(), c.err) << IPText(c.ip);
    if (err) {
      EXPECT_TRUE(Is(err, kErrDCCPrivateAddressRejected));
    }
  }
}

TEST(IsBlockedSpecialDCCIP, Ranges) {
  EXPECT_TRUE(IsBlockedSpecialDCCIP({0, 1, 2, 3}));
  EXPECT_TRUE(IsBlockedSpecialDCCIP({100, 127, 255, 255}));
  EXPECT_FALSE(IsBlockedSpecialDCCIP({100, 128, 0, 0}));
  EXPECT_TRUE(IsBlockedSpecialDCCIP({192, 0, 2, 9}));
  EXPECT_TRUE(IsBlockedSpecialDCCIP({198, 19, 0, 1}));
  EXPECT_FALSE(IsBlockedSpecialDCCIP({198, 20, 0, 1}));
  EXPECT_TRUE(IsBlockedSpecialDCCIP({203, 0, 113, 1}));
  EXPECT_TRUE(IsBlockedSpecialDCCIP({239, 1, 1, 1}));
  EXPECT_FALSE(IsBlockedSpecialDCCIP({8, 8, 8, 8}));
  EXPECT_FALSE(IsBlockedSpecialDCCIP({192, 168, 1, 1}));
}

}  // namespace
}  // namespace pellomira::transfer
