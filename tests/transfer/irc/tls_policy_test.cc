/*
 * Checks what TLS settings each verification mode gives and how a server certificate is then
 * judged, without any network. Certificates are minted in memory with chosen names, dates and
 * signers, then passed as a connection state to a config's callback or straight to the
 * verification function. Pinned mode and listed legacy hosts install such a callback, while plain
 * strict and unverified modes have none. The legacy host list lives in an environment variable, so
 * tests that depend on it set or clear it first.
 */
#include "transfer/irc/tls_policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/log_capture.h"

namespace pellomira::transfer {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The day counts are offsets from now, negative for the past. The defaults give a certificate
// valid since yesterday and for 30 more days; -10 and -1 give one that ran out yesterday.
struct CertFields {
  std::string cn;
  std::string san;  // "DNS:a,DNS:b"; empty: no subjectAltName
  bool ca = false;
  long not_before_days = -1;
  long not_after_days = 30;
};

// A certificate for `key`, signed by `issuer`/`issuer_key` (self-signed when null).
X509Ptr mint(const CertFields& fields, const KeyPtr& key, X509* issuer = nullptr,
             const KeyPtr& issuer_key = nullptr) {
  static long serial = 1;
  X509Ptr cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.not_after_days * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(fields.cn.c_str()), -1, -1, 0);
  // Chain building finds the issuer by this name, so it must equal the signer's subject. A
  // self-signed certificate repeats its own.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  // An issuer needs both the CA flag and the right to sign certificates, or chain verification
  // rejects what it signed. Leaves are marked for server use instead.
  if (fields.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_ext_key_usage, "serverAuth");
  }
  if (!fields.san.empty()) add(NID_subject_alt_name, fields.san);
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256());
  return cert;
}

X509StorePtr storeWith(X509* root) {
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference, so the caller keeps and releases its root as usual.
  X509_STORE_add_cert(store.get(), root);
  return store;
}

TEST(PinnedPolicy, ChecksKeyAndValidityOnly) {
  KeyPtr key = newKey();
  // The names belong to another host, yet this certificate must pass for irc.example, because a
  // pin binds the key and not the name.
  X509Ptr other_host = mint({"elsewhere.example", "DNS:elsewhere.example"}, key);
  std::string pin = SPKIPinSHA256(other_host.get());
  ASSERT_EQ(pin.size(), 44u);
  IRCTLSConfig config = IRCTLSConfigForPolicy("irc.example", "pinned", pin);
  // The library's own check is switched off because the callback does the checking in its place.
  EXPECT_TRUE(config.InsecureSkipVerify);
  EXPECT_EQ(config.ServerName, "irc.example");
  ASSERT_TRUE(config.VerifyPeerCertificate);
  EXPECT_TRUE(config.VerifyPeerCertificate({{other_host}}).ok());

  // These two use the pinned key, so only their dates can cause the rejection.
  X509Ptr expired = mint({"irc.example", "", false, -10, -1}, key);
  X509Ptr future = mint({"irc.example", "", false, 2, 10}, key);
  X509Ptr other_key = mint({"irc.example"}, newKey());
  struct Case {
    TLSConnectionState state;
    std::string pin, err;
  };
  // The last two pins are malformed, one cut to 43 characters and one encoding just 5 bytes. They
  // must end as a mismatch, never as a match.
  const Case cases[] = {
      {{}, pin, "irc_tls_pin_missing_certificate"},
      {{{expired}}, pin, "irc_tls_pin_certificate_expired_or_not_yet_valid"},
      {{{future}}, pin, "irc_tls_pin_certificate_expired_or_not_yet_valid"},
      {{{other_key}}, pin, "irc_tls_pin_mismatch"},
      {{{other_host}}, pin.substr(0, 43), "irc_tls_pin_mismatch"},
      {{{other_host}}, EncodeBase64("short"), "irc_tls_pin_mismatch"},
  };
  for (const Case& c : cases) {
    Error err =
        IRCTLSConfigForPolicy("irc.example", "pinned", c.pin).VerifyPeerCertificate(c.state);
    EXPECT_EQ(err.message(), c.err);
  }
}

TEST(TLSPolicy, StrictAndUnverifiedSettings) {
  // A value inherited from the environment could list the host and give strict mode a callback.
  unsetenv("PELLOMIRA_IRC_TLS_LEGACY_CN_HOSTS");
  for (const char* mode : {"", "strict"}) {
    IRCTLSConfig strict = IRCTLSConfigForPolicy("irc.example", mode, "");
    EXPECT_FALSE(strict.InsecureSkipVerify);
    EXPECT_FALSE(strict.VerifyPeerCertificate);
    EXPECT_EQ(strict.Roots, nullptr);
  }
  IRCTLSConfig unverified = IRCTLSConfigForPolicy("irc.example", "unverified", "");
  EXPECT_TRUE(unverified.InsecureSkipVerify);
  EXPECT_FALSE(unverified.VerifyPeerCertificate);
}

TEST(LegacyCNEnabled, ListedHostNamesOnly) {
  // The list is trimmed, compared without regard to case and tolerant of empty entries. An IP
  // address is ignored even when listed.
  setenv("PELLOMIRA_IRC_TLS_LEGACY_CN_HOSTS", " Legacy.Example , 127.0.0.1,,", 1);
  EXPECT_TRUE(LegacyCNEnabled("legacy.example"));
  EXPECT_FALSE(LegacyCNEnabled("other.example"));
  EXPECT_FALSE(LegacyCNEnabled("127.0.0.1"));
  EXPECT_TRUE(IRCTLSConfigForPolicy("LEGACY.example", "strict", "").VerifyPeerCertificate);
  EXPECT_TRUE(IRCTLSConfigForPolicy("LEGACY.example", "strict", "").InsecureSkipVerify);
  EXPECT_FALSE(IRCTLSConfigForPolicy("other.example", "strict", "").VerifyPeerCertificate);
  unsetenv("PELLOMIRA_IRC_TLS_LEGACY_CN_HOSTS");
  // The variable is read on each call, so removing it takes effect at once.
  EXPECT_FALSE(LegacyCNEnabled("legacy.example"));
}

TEST(VerifyIRCServerCertificate, LegacyCommonNameRules) {
  KeyPtr ca_key = newKey();
  X509Ptr ca = mint({"Test CA", "", true, -1, 365}, ca_key);
  KeyPtr rogue_key = newKey();
  X509Ptr rogue = mint({"Rogue CA", "", true, -1, 365}, rogue_key);
  X509StorePtr roots = storeWith(ca.get());
  const std::string host = "legacy.example";
  // With trusted set to false the leaf is signed by the rogue CA, which is not in roots, so its
  // chain can't be verified.
  auto leaf = [&](const std::string& cn, const std::string& san, bool trusted = true) {
    return mint({cn, san}, newKey(), trusted ? ca.get() : rogue.get(),
                trusted ? ca_key : rogue_key);
  };

  testing::LogCapture log;
  // The common name differs from the host only in case and there is no SAN, so this takes the
  // legacy path, which must log exactly one record.
  Error legacy = VerifyIRCServerCertificate({{leaf("Legacy.Example", "")}}, host, roots);
  std::vector<std::string> records = log.Records();
  EXPECT_TRUE(legacy.ok()) << legacy.message();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Contains(records[0],
                       "IRC TLS: accepted CA-verified legacy CN certificate for "
                       "explicitly allowed host legacy.example (no SAN)"));

  // A matching SAN is enough by itself; the unrelated common name "x" isn't held against it.
  EXPECT_TRUE(VerifyIRCServerCertificate({{leaf("x", "DNS:legacy.example")}}, host, roots).ok());

  struct Case {
    TLSConnectionState state;
    std::string host, prefix;
  };
  // Each prefix shows which rule rejected the certificate. A SAN for another host fails even
  // though the common name matches, so the fallback needs a certificate without SAN. A wildcard
  // common name fails even against the identical host string, and a matching common name doesn't
  // make up for an untrusted chain.
  const Case cases[] = {
      {{}, host, "irc_tls_no_peer_certificate"},
      {{{leaf("legacy.example", "DNS:legacy.example", false)}},
       host,
       "irc_tls_verification_failed: x509: "},
      {{{leaf("legacy.example", "DNS:other.example")}}, host, "irc_tls_san_required: x509: "},
      {{{leaf("other.example", "")}},
       host,
       "irc_tls_common_name_mismatch: x509: certificate is not valid for legacy.example"},
      {{{leaf("*.example", "")}}, "*.example", "irc_tls_common_name_mismatch: "},
      {{{leaf("legacy.example", "", false)}}, host, "irc_tls_legacy_cn_chain_invalid: x509: "},
  };
  for (const Case& c : cases) {
    Error err = VerifyIRCServerCertificate(c.state, c.host, roots);
    EXPECT_TRUE(StartsWith(err.message(), c.prefix)) << err.message();
  }
}

}  // namespace
}  // namespace pellomira::transfer
