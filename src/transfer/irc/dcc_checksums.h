// The checksums a received XDCC file is compared with: the CRC-32 tag that release names carry
// ("Show - 01 [1080p][A1B2C3D4].mkv") and the MD5 that the bot announces for its pack.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/http/receive_pipeline.h"

namespace pellomira::transfer {

// CRC-32 (ISA-L, the zlib/gzip polynomial) and MD5 of a byte stream, each only when asked for.
// Fed by the receive's hashing thread beside the SHA-256; not thread-safe.
class DCCChecksums : public DigestSink {
 public:
  DCCChecksums(bool crc32, bool md5);
  ~DCCChecksums() override;
  DCCChecksums(const DCCChecksums&) = delete;
  DCCChecksums& operator=(const DCCChecksums&) = delete;

  void Update(std::string_view bytes) override;
  bool HasCRC32() const { return crc32_on_; }
  bool HasMD5() const { return md5_ != nullptr; }
  // Eight lower-case hex digits; empty when not computed.
  std::string CRC32Hex() const;
  // 32 lower-case hex digits of everything fed so far; empty when not computed.
  std::string MD5Hex() const;

 private:
  bool crc32_on_;
  uint32_t crc32_ = 0;
  EVP_MD_CTX* md5_ = nullptr;
};

// The CRC-32 tag of a file name: exactly one group of eight hex digits in square brackets or
// parentheses, lower-cased. None with no tag or more than one. Eight decimal digits that read as
// a date ("[20240101]", "[01012024]") are not counted; other all-decimal groups are: about one
// CRC-32 in 43 has no letter.
std::optional<std::string> FilenameCRC32Tag(std::string_view name);

// The CRC-32 to check: the expected name's tag when both the expected and the offered name
// carry exactly one.
std::optional<std::string> ExpectedCRC32(std::string_view expected, std::string_view offered);

// What the bot says about its pack's MD5 in its direct messages to us: the completion notice
// ("** Transfer Completed (..., md5sum: <hex>)") and the answer to XDCC INFO #n ("Pack Info for
// Pack #n:" ... " md5sum <hex>", counted only for our pack). Not thread-safe.
class BotChecksumAnnouncements {
 public:
  explicit BotChecksumAnnouncements(int64_t pack) : pack_(pack) {}
  // One text from the bot to us (formatting stripped).
  void Observe(std::string_view text);
  // The announced MD5 (lower-case hex), when one was seen.
  const std::optional<std::string>& MD5() const { return md5_; }
  // A completion notice arrived (with or without MD5): nothing more will be announced.
  bool CompletionSeen() const { return completion_seen_; }

 private:
  int64_t pack_;
  int64_t info_pack_ = -1;  // the pack of the XDCC INFO answer being read
  bool completion_seen_ = false;
  std::optional<std::string> md5_;
};

}  // namespace pellomira::transfer
