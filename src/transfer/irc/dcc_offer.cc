/*
 * Turns the text of a bot's messages into values: a CTCP send line into a DCCOffer, and a phrase
 * such as "5 minutes" into a duration. ParseDCCSendLine cuts the line into a filename and fields,
 * then hands the address to ParseDCCIP and the port to atoi, passing their errors on unchanged.
 * Nothing is kept between calls, and whether the address may be contacted is not decided here.
 */
#include "transfer/irc/dcc_offer.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/strings.h"

namespace pellomira::transfer {
namespace {

// Go's strconv.ParseUint(text, 10, bits) with its error texts.
pellomira::Result<uint64_t> parseUint(std::string_view text, int bits) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("strconv.ParseUint: parsing {}: invalid syntax", Quote(text));
  }
  uint64_t limit = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : text) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with 32 bits and v = 429496729, a digit 5 gives
    // the limit 4294967295 and passes, while a digit 6 is refused.
    if (v > (limit - d) / 10) {
      return Errorf("strconv.ParseUint: parsing {}: value out of range", Quote(text));
    }
    v = v * 10 + d;
  }
  return v;
}

// Go's strconv.Atoi with its error texts.
pellomira::Result<int> atoi(std::string_view text) {
  long long v = 0;
  if (!ParseInt64(text, v)) {
    // ParseInt64 only reports failure, so the error text is chosen here: digits after one optional
    // sign count as out of range, anything else as invalid syntax.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    return Errorf("strconv.Atoi: parsing {}: {}", Quote(text),
                  numeric ? "value out of range" : "invalid syntax");
  }
  if (v < INT32_MIN || v > INT32_MAX) {
    return Errorf("strconv.Atoi: parsing {}: value out of range", Quote(text));
  }
  return static_cast<int>(v);
}

bool isMinuteWord(std::string_view w) {
  return w == "min" || w == "mins" || w == "minute" || w == "minutes";
}
bool isSecondWord(std::string_view w) {
  return w == "sec" || w == "secs" || w == "second" || w == "seconds";
}

}  // namespace

bool DCCOffer::Reverse() const { return Port == 0 && !TrimView(Token).empty(); }

pellomira::Result<DCCOffer> ParseDCCSendLine(std::string_view line) {
  size_t first = line.find('\x01');
  size_t last = line.rfind('\x01');
  // A single byte 1 is found by both searches, so last == first means the closing one is absent.
  if (first == std::string_view::npos || last == first) return Error::New("no_ctcp");
  std::string_view ctcp = TrimView(line.substr(first + 1, last - first - 1));
  if (!StartsWith(ctcp, "DCC SEND")) return Error::New("not_dcc_send");
  std::string_view rest = TrimView(ctcp.substr(8));
  if (rest.empty()) return Error::New("dcc_send_empty");

  DCCOffer offer;
  std::string_view params;
  // Quotes let a filename keep its spaces; without them the name ends at the first space.
  if (rest.front() == '"') {
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return Error::New("bad_quote");
    offer.Filename = std::string(rest.substr(1, close - 1));
    params = TrimView(rest.substr(close + 1));
  } else {
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return Error::New("bad_dcc");
    offer.Filename = std::string(rest.substr(0, space));
    params = TrimView(rest.substr(space + 1));
  }
  std::vector<std::string> fields = Fields(params);
  if (fields.size() < 3) return Error::New("bad_fields");

  auto ip = ParseDCCIP(fields[0]);
  if (!ip.ok()) return ip.error();
  offer.IP = std::move(*ip);
  auto port = atoi(fields[1]);
  if (!port.ok()) return port.error();
  offer.Port = *port;
  long long size = 0;
  // An unreadable size does not reject the offer; 0 then stands for unknown.
  offer.Size = ParseInt64(fields[2], size) ? size : 0;
  if (fields.size() > 3) offer.Token = Trim(fields[3]);
  return offer;
}

pellomira::Result<std::vector<uint8_t>> ParseDCCIP(std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return Error::New("empty_ip");
  if (std::count(text.begin(), text.end(), '.') == 3) {
    std::array<uint8_t, 16> buf{};
    if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
      return std::vector<uint8_t>(buf.begin(), buf.begin() + 4);
    }
    // Three dots also occur in IPv6 text that ends in an IPv4 part; the mapped form is reduced to
    // its last four bytes.
    if (inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return Error::New("bad_ip");
    static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), buf.begin())) {
      return std::vector<uint8_t>(buf.begin() + 12, buf.end());
    }
    return std::vector<uint8_t>{};
  }
  auto n = parseUint(text, 32);
  if (!n.ok()) return n.error();
  // The highest byte comes first: 16909060 is 0x01020304 and gives the bytes 1, 2, 3, 4.
  auto v = static_cast<uint32_t>(*n);
  return std::vector<uint8_t>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Duration ParseWaitDuration(std::string_view text, Duration fallback) {
  // Bounded so that absurd numbers cannot overflow the duration.
  constexpr long long kMaxSeconds = 100LL * 366 * 24 * 3600;
  std::vector<std::string> fields = Fields(ToLower(text));
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    long long n = 0;
    // A number without a known unit after it is passed over, and the first full pair wins: "pack 7
    // wait 2 minutes 30 seconds" gives 120 seconds.
    if (!ParseInt64(fields[i], n)) continue;
    const std::string& unit = fields[i + 1];
    if (isMinuteWord(unit)) {
      // Clamped in minutes before the multiplication by 60, which therefore cannot overflow.
      return std::chrono::seconds(std::clamp(n, -kMaxSeconds / 60, kMaxSeconds / 60) * 60);
    }
    if (isSecondWord(unit)) return std::chrono::seconds(std::clamp(n, -kMaxSeconds, kMaxSeconds));
  }
  return fallback;
}

}  // namespace pellomira::transfer
