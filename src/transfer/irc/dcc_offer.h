// A bot's CTCP "DCC SEND" offer and the waiting times bots announce. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::transfer {

struct DCCOffer {
  std::string Filename;     // as sent (between the quotes when quoted)
  std::vector<uint8_t> IP;  // 4 bytes for IPv4; empty for a reverse offer or a non-IPv4 address
  int Port = 0;             // 0 for a reverse (passive) offer
  int64_t Size = 0;         // 0 when missing or not a number
  std::string Token;        // reverse-DCC token; empty for an ordinary offer

  // Port 0 and a non-blank token: the bot waits for us to listen.
  bool Reverse() const;
};

// Parses the CTCP text between the first and last byte 1. Errors: "no_ctcp", "not_dcc_send",
// "dcc_send_empty", "bad_quote", "bad_dcc", "bad_fields", the ParseDCCIP errors and the
// number parser's error for the port ("strconv.Atoi: parsing ...").
pellomira::Result<DCCOffer> ParseDCCSendLine(std::string_view line);

// A dotted address (exactly three dots; IPv4 or IPv4-mapped gives 4 bytes, other valid
// addresses give none) or the classic unsigned 32-bit integer in network byte order.
// Errors: "empty_ip", "bad_ip", "strconv.ParseUint: parsing ...".
pellomira::Result<std::vector<uint8_t>> ParseDCCIP(std::string_view text);

// The first "<integer> <unit>" pair of the lower-cased text (min, mins, minute, minutes, sec,
// secs, second, seconds); `fallback` when there is none.
Duration ParseWaitDuration(std::string_view text, Duration fallback);

}  // namespace pellomira::transfer
