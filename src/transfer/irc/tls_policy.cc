/*
 * Builds the TLS settings for an IRC connection from a policy mode and, where built-in
 * verification is switched off, supplies the hook that takes its place. Strict mode leaves chain
 * and name to the built-in verifier unless the host is on the legacy list; the hook for such a
 * host repeats that check and then considers the common name. The pin hook compares a digest of
 * the leaf's public key and looks at neither issuer nor name. The hooks hold their own copies of
 * host and pin and a share of the roots, so they can outlive the call that made them.
 */
#include "transfer/irc/tls_policy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"

namespace pellomira::transfer {
namespace {

// With `der` null, i2d_X509_PUBKEY allocates the buffer, which is why it is released with
// OPENSSL_free after hashing. The digest covers the key and its algorithm but not the rest of the
// certificate, so a renewed certificate with the same key keeps its pin.
std::string spkiDigest(X509* cert, Error* err) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) {
    // The error queue may be empty, and then the preset text in `buf` is reported.
    unsigned long code = ERR_get_error();
    char buf[256] = "unsupported public key";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    *err = Error::New(buf);
    return "";
  }
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(der, static_cast<size_t>(len), reinterpret_cast<unsigned char*>(digest.data()));
  OPENSSL_free(der);
  return digest;
}

Error pinCheck(const TLSConnectionState& state, const std::string& pin) {
  if (state.PeerCertificates.empty()) return Error::New("irc_tls_pin_missing_certificate");
  X509* leaf = state.PeerCertificates.front().get();
  // A positive result means the time is still to come, a negative one that it has passed. A
  // matching pin does not excuse a leaf outside its validity period.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0 ||
      X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    return Error::New("irc_tls_pin_certificate_expired_or_not_yet_valid");
  }
  Error key_err;
  std::string digest = spkiDigest(leaf, &key_err);
  if (key_err) return Wrapf(key_err, "irc_tls_pin_invalid_key: {}");
  std::optional<std::string> want = DecodeBase64Strict(pin);
  // A wrong-length pin is compared against zeros, so the comparison takes the same time.
  std::string expected = want && want->size() == digest.size() ? *want : std::string(32, '\0');
  // Both buffers hold 32 bytes here: a failed digest has already returned, and `expected` is
  // either as long as the digest or 32 zeros.
  bool equal = CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) == 0;
  // Equality alone does not decide: a pin that did not decode or has the wrong length is refused
  // whatever the comparison gave.
  if (!equal || !want || want->size() != digest.size()) return Error::New("irc_tls_pin_mismatch");
  return {};
}

std::string verifyErrorText(int code) {
  return std::string("x509: ") + X509_verify_cert_error_string(code);
}

// Verifies the leaf against `roots` with the other certificates as intermediates, for server
// authentication, requiring `host` when it is not empty.
Error verifyChain(const TLSConnectionState& state, const X509StorePtr& roots,
                  std::string_view host) {
  X509_STORE* store = roots.get();
  std::shared_ptr<X509_STORE> system;
  // Without roots from the caller, a temporary store with OpenSSL's default paths is used;
  // `system` keeps it alive until the function returns.
  if (store == nullptr) {
    system.reset(X509_STORE_new(), X509_STORE_free);
    X509_STORE_set_default_paths(system.get());
    store = system.get();
  }
  // Frees only the stack. The certificates in it still belong to `state`, so sk_X509_pop_free
  // would release them once too often.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // Starts at 1 because entry 0 is the leaf. The others may help to build the chain but do not
  // count as trust anchors.
  for (size_t i = 1; i < state.PeerCertificates.size(); ++i) {
    sk_X509_push(untrusted.get(), state.PeerCertificates[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(),
                                                                 X509_STORE_CTX_free);
  // The context borrows the store and the stack; being declared after them, it is destroyed first.
  X509_STORE_CTX_init(ctx.get(), store, state.PeerCertificates.front().get(), untrusted.get());
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (!host.empty()) {
    // Matches subjectAltName only. Otherwise OpenSSL would accept a common name by itself, past
    // the conditions in VerifyIRCServerCertificate.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    std::string h(host);
    if (IsIPLiteral(h)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
    }
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return Error::New(verifyErrorText(X509_STORE_CTX_get_error(ctx.get())));
}

// Returns the first common name as UTF-8, or an empty string if there is none or it cannot be
// converted. The explicit length keeps a NUL inside the name instead of cutting the name there.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

// Copies the view because inet_pton needs a terminated string. "::1" is a literal, "[::1]" is not.
bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string SPKIPinSHA256(X509* cert) {
  Error err;
  std::string digest = spkiDigest(cert, &err);
  return err ? "" : EncodeBase64(digest);
}

bool LegacyCNEnabled(std::string_view host) {
  if (IsIPLiteral(host)) return false;
  const char* list = std::getenv("PELLOMIRA_IRC_TLS_LEGACY_CN_HOSTS");
  if (list == nullptr) return false;
  // Empty entries are skipped, so an empty variable or a trailing comma allows no host.
  for (const std::string& entry : Split(list, ",")) {
    std::string name = Trim(entry);
    if (!name.empty() && EqualFold(name, host)) return true;
  }
  return false;
}

IRCTLSConfig IRCTLSConfigForPolicy(std::string_view host, std::string_view mode,
                                   std::string_view pin) {
  if (mode.empty() || mode == "strict") return IRCTLSConfigWithRoots(host, nullptr);
  IRCTLSConfig config;
  config.ServerName = std::string(host);
  config.InsecureSkipVerify = true;
  // Any mode but "unverified" gets the pin hook, so a mistyped mode ends in a pin check, not in no
  // check.
  if (mode != "unverified") {
    config.VerifyPeerCertificate = [pin = std::string(pin)](const TLSConnectionState& state) {
      return pinCheck(state, pin);
    };
  }
  return config;
}

IRCTLSConfig IRCTLSConfigWithRoots(std::string_view host, X509StorePtr roots) {
  IRCTLSConfig config;
  config.ServerName = std::string(host);
  config.Roots = roots;
  if (LegacyCNEnabled(host)) {
    // The built-in check would reject a certificate without subjectAltName before the hook could
    // judge it, so the hook does the whole verification.
    config.InsecureSkipVerify = true;
    config.VerifyPeerCertificate = [h = std::string(host), roots](const TLSConnectionState& state) {
      return VerifyIRCServerCertificate(state, h, roots);
    };
  }
  return config;
}

Error VerifyIRCServerCertificate(const TLSConnectionState& state, std::string_view host,
                                 const X509StorePtr& roots) {
  if (state.PeerCertificates.empty()) return Error::New("irc_tls_no_peer_certificate");
  Error verify_err = verifyChain(state, roots, host);
  if (!verify_err) return {};

  X509* leaf = state.PeerCertificates.front().get();
  std::string h(host);
  // Finds out why the first check failed. If the name matches, the chain is at fault and the
  // fallback cannot help; a negative result, an internal error, also ends here.
  int name_ok = IsIPLiteral(h) ? X509_check_ip_asc(leaf, h.c_str(), 0)
                               : X509_check_host(leaf, h.c_str(), h.size(),
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  if (name_ok != 0) return Wrapf(verify_err, "irc_tls_verification_failed: {}");

  Error name_err = Errorf("x509: certificate is not valid for {}", h);
  // A certificate that carries subjectAltName is judged by it alone, whatever its common name
  // says.
  if (X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0) {
    return Wrapf(verify_err, "irc_tls_san_required: {}");
  }
  if (h.empty() || IsIPLiteral(h) || Contains(h, "*") || !EqualFold(commonName(leaf), h)) {
    return Wrapf(name_err, "irc_tls_common_name_mismatch: {}");
  }
  // The common name has matched by now, so only the chain is verified again, without a host.
  Error chain_err = verifyChain(state, roots, "");
  if (chain_err) return Wrapf(chain_err, "irc_tls_legacy_cn_chain_invalid: {}");
  Logf(
      "IRC TLS: accepted CA-verified legacy CN certificate for explicitly allowed host {} (no "
      "SAN)",
      h);
  return {};
}

}  // namespace pellomira::transfer
