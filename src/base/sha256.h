// SHA-256 over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellomira {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Lower-case hexadecimal digest; the object must not be updated afterwards.
  std::string HexDigest();
  // Digest of the bytes so far; the object may be updated afterwards.
  std::string HexDigestSoFar() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);

}  // namespace pellomira
