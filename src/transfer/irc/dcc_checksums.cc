/*
 * Computes CRC-32 and MD5 over a stream fed in pieces, and finds the values to compare them with.
 * Expected CRCs come from tags in file names, expected MD5s from the text of a bot's messages. Hex
 * results are lower case on both sides, so they can be compared as plain strings.
 */
#include "transfer/irc/dcc_checksums.h"

#include <fmt/format.h>
#include <isa-l/crc.h>

#include "base/strings.h"

namespace pellomira::transfer {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 32 hex digits that follow `key` (after blanks and one optional ":"), lower-cased.
std::optional<std::string> hexAfter(std::string_view text, std::string_view key) {
  std::string lower = ToLower(text);
  size_t at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + key.size());
  if (rest.starts_with(':')) rest.remove_prefix(1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && isHex(rest[n])) ++n;
  // The run must be exactly 32 digits, so a longer digest such as a 40-digit one is refused, not
  // cut.
  if (n != 32) return std::nullopt;
  return std::string(rest.substr(0, 32));
}

int twoDigits(std::string_view d, size_t at) { return (d[at] - '0') * 10 + (d[at + 1] - '0'); }

bool isYear(std::string_view d, size_t at) {
  int century = twoDigits(d, at);
  return century == 19 || century == 20;
}

bool isMonthDay(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

// Eight decimal digits that read as a date: YYYYMMDD, DDMMYYYY or MMDDYYYY.
bool isDate(std::string_view d) {
  // For example, 20240131 passes here, while 31012024 has its year at the end and passes below.
  if (isYear(d, 0) && isMonthDay(twoDigits(d, 4), twoDigits(d, 6))) return true;
  if (!isYear(d, 4)) return false;
  return isMonthDay(twoDigits(d, 2), twoDigits(d, 0)) ||
         isMonthDay(twoDigits(d, 0), twoDigits(d, 2));
}

}  // namespace

DCCChecksums::DCCChecksums(bool crc32, bool md5) : crc32_on_(crc32) {
  if (md5) {
    md5_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
  }
}

DCCChecksums::~DCCChecksums() {
  if (md5_ != nullptr) EVP_MD_CTX_free(md5_);
}

void DCCChecksums::Update(std::string_view bytes) {
  if (crc32_on_) {
    // Feeding the previous result back in makes the pieces add up to the CRC of the whole stream.
    crc32_ =
        crc32_gzip_refl(crc32_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  if (md5_ != nullptr) EVP_DigestUpdate(md5_, bytes.data(), bytes.size());
}

std::string DCCChecksums::CRC32Hex() const {
  // Padding keeps leading zeros: 0xab12 becomes "0000ab12", as long as a file name tag.
  return crc32_on_ ? fmt::format("{:08x}", crc32_) : std::string();
}

std::string DCCChecksums::MD5Hex() const {
  if (md5_ == nullptr) return {};
  // Finalizing ends a digest context, so a copy is finalized and Update() can go on afterwards.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, md5_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, digest, &len);
  EVP_MD_CTX_free(copy);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Looks for eight hex digits in matching brackets: "Show [1A2B3C4D].mkv" gives "1a2b3c4d". Two or
// more such tags give none, even when they are equal, since nothing tells which one is the
// checksum.
std::optional<std::string> FilenameCRC32Tag(std::string_view name) {
  std::optional<std::string> tag;
  int count = 0;
  for (size_t i = 0; i + 9 < name.size(); ++i) {
    char open = name[i];
    char close = name[i + 9];
    if (!((open == '[' && close == ']') || (open == '(' && close == ')'))) continue;
    std::string_view body = name.substr(i + 1, 8);
    bool hex = true;
    bool digits_only = true;
    for (char c : body) {
      hex = hex && isHex(c);
      digits_only = digits_only && c >= '0' && c <= '9';
    }
    // All-digit tags are valid hex too, so those that read as a date are skipped.
    if (!hex || (digits_only && isDate(body))) continue;
    ++count;
    tag = ToLower(body);
  }
  if (count != 1) return std::nullopt;
  return tag;
}

std::optional<std::string> ExpectedCRC32(std::string_view expected, std::string_view offered) {
  auto want = FilenameCRC32Tag(expected);
  // The offered name only has to carry a tag; the value returned is that of the expected name.
  if (!want || !FilenameCRC32Tag(offered)) return std::nullopt;
  return want;
}

// Takes messages in the order they arrive, because an info header decides whether a later "md5sum"
// line counts. With pack_ at 7, a header for "#12" sets info_pack_ to 12 and the MD5 line after it
// is ignored.
void BotChecksumAnnouncements::Observe(std::string_view text) {
  std::string lower = ToLower(text);
  if (Contains(lower, "transfer completed")) {
    completion_seen_ = true;
    if (auto md5 = hexAfter(text, "md5sum")) md5_ = md5;
    return;
  }
  constexpr std::string_view kInfo = "pack info for pack #";
  if (size_t at = lower.find(kInfo); at != std::string::npos) {
    long long n = 0;
    std::string digits;
    for (char c : lower.substr(at + kInfo.size())) {
      if (c < '0' || c > '9') break;
      digits += c;
    }
    // A number that does not parse becomes -1, which cannot match because pack_ must be above
    // zero.
    info_pack_ = ParseInt64(digits, n) ? n : -1;
    return;
  }
  if (info_pack_ == pack_ && pack_ > 0 && TrimView(lower).starts_with("md5sum")) {
    if (auto md5 = hexAfter(text, "md5sum")) md5_ = md5;
  }
}

}  // namespace pellomira::transfer
