// The TLS settings of an IRC connection for the policies "strict", "pinned" and "unverified",
// and the narrowly allowed common-name fallback for old certificates of listed hosts.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellomira::transfer {

using X509Ptr = std::shared_ptr<X509>;
using X509StorePtr = std::shared_ptr<X509_STORE>;

// What the server presented, leaf first.
struct TLSConnectionState {
  std::vector<X509Ptr> PeerCertificates;
};

struct IRCTLSConfig {
  std::string ServerName;           // SNI (omitted for IP addresses) and the name verified
  bool InsecureSkipVerify = false;  // no built-in chain and name verification
  X509StorePtr Roots;               // null: the system's trusted roots (honours SSL_CERT_FILE)
  // Called after the handshake; an error fails the connection with that error.
  std::function<Error(const TLSConnectionState&)> VerifyPeerCertificate;
};

// "" or "strict": IRCTLSConfigWithRoots(host, system roots). "unverified": no verification.
// Any other mode ("pinned"): no built-in verification, the pin check after the handshake:
// "irc_tls_pin_missing_certificate", "irc_tls_pin_certificate_expired_or_not_yet_valid",
// "irc_tls_pin_invalid_key: ...", "irc_tls_pin_mismatch". The pin is compared in constant time.
IRCTLSConfig IRCTLSConfigForPolicy(std::string_view host, std::string_view mode,
                                   std::string_view pin);

// Ordinary verification of chain and host name against `roots` (null: system roots), except for
// hosts LegacyCNEnabled() allows: those get VerifyIRCServerCertificate as their hook.
IRCTLSConfig IRCTLSConfigWithRoots(std::string_view host, X509StorePtr roots);

// Chain and name check with the common-name fallback for a certificate without subjectAltName.
// Errors: "irc_tls_no_peer_certificate", "irc_tls_verification_failed: ...",
// "irc_tls_san_required: ...", "irc_tls_common_name_mismatch: ...",
// "irc_tls_legacy_cn_chain_invalid: ...". Logs the accepted fallback.
Error VerifyIRCServerCertificate(const TLSConnectionState& state, std::string_view host,
                                 const X509StorePtr& roots);

// True for a host name (never an IP address) listed in PELLOMIRA_IRC_TLS_LEGACY_CN_HOSTS
// (comma-separated, trimmed, case-insensitive). Read at every call.
bool LegacyCNEnabled(std::string_view host);

// True when `host` is an IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view host);

// The Base64 SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string SPKIPinSHA256(X509* cert);

}  // namespace pellomira::transfer
