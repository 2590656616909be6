/*
 * Computes SHA-256 digests by feeding bytes into an OpenSSL context, owned by each object for its
 * lifetime, and finishing it as lower-case hexadecimal.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace pellomira {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Sha256::HexDigestSoFar() const {
  // Finalising ends a context, so the running state is copied and the copy is finished; this
  // object can go on taking data.
  Sha256 copy;
  EVP_MD_CTX_copy_ex(copy.impl_->ctx, impl_->ctx);
  return copy.HexDigest();
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace pellomira
