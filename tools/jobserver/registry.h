// Pairing codes and paired clients: the register/start and register/poll exchange, the admin's
// decisions on codes, revocation, and the check of a client's credentials.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "jobserver/records.h"
#include "jobserver/reply.h"

namespace pellomira::jobserver {

struct RegistryOptions {
  int pairing_ttl_seconds = 600;
  int poll_after_seconds = 2;
  bool auto_approve = false;  // every new code is approved at once
};

// The authenticated client, or the refusal to send instead.
struct AuthResult {
  std::string client_id;
  std::optional<Reply> refusal;
};

// Not thread-safe: the Store serialises every call. Callers run Expire() before the others so
// that an expired code is never approved.
class Registry {
 public:
  explicit Registry(RegistryOptions options) : options_(options) {}

  // register/start: a new pairing with a fresh code; 200 with pairing_id, pairing_code,
  // expires_at and poll_after_seconds.
  Reply Start(const Json& request, SysTime now);
  // register/poll: the pairing's status. The first poll after approval creates the client and
  // carries its id and token; later polls of that pairing are 404 "pairing_not_found".
  Reply Poll(const Json& request, SysTime now);

  // Admin decision on a pending code: `decision` is "approve", "reject" or "expire"; the request
  // names the pairing by "code" (any case, dashes and blanks ignored) or "pairing_id".
  // 404 for an unknown pairing, 409 "pairing_not_pending" when it was already decided.
  Reply Decide(const Json& request, std::string_view decision);
  // Marks the client revoked; 404 when unknown.
  Reply Revoke(const std::string& client_id, SysTime now);

  // Checks an Authorization value "Client ID:TOKEN". Refusals: 401 "invalid client credentials"
  // for a missing or malformed value or a wrong token; 403 "CLIENT_REVOKED_OR_MISSING" for an
  // unknown or revoked client.
  AuthResult Authenticate(std::string_view authorization) const;
  // Remembers the metadata of the client's latest lease request.
  void NoteLease(const std::string& client_id, const Json& request, SysTime now);

  // Pending codes past their expiry become "EXPIRED"; long-expired pairings are dropped.
  void Expire(SysTime now);

  Json PairingsJson() const;
  Json ClientsJson() const;
  Json ToJSON() const;
  Error FromJSON(const Json& j);

 private:
  PairingRecord* FindPairing(const Json& request);
  // Fails only when no client id can be drawn; the pairing is then unchanged.
  Error Approve(PairingRecord& pairing);

  RegistryOptions options_;
  std::map<std::string, PairingRecord> pairings_;  // by pairing id
  std::map<std::string, ClientRecord> clients_;    // by client id
};

// A readable pairing code: eight characters without look-alikes (no 0, O, 1, I), "ABCD-EFGH".
// Fails with kErrSecureRandom.
Result<std::string> NewPairingCode();
// The comparable form of a typed code: upper case without dashes and blanks.
std::string NormalizePairingCode(std::string_view code);

}  // namespace pellomira::jobserver
