/*
 * Takes a pairing from a fresh code to a client with its own token. Start stores the pairing,
 * Decide or auto-approval settles its status, and the first Poll after approval creates the client
 * and hands out the token. Only the token's SHA-256 is kept, and Authenticate compares against
 * that. Poll and Decide go by the status alone and do not look at expiry times, which is why
 * Expire has to run before them.
 */
#include "jobserver/registry.h"

#include <openssl/crypto.h>

#include <chrono>

#include "base/log.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace pellomira::jobserver {
namespace {

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kApproved = "APPROVED";
constexpr std::string_view kRejected = "REJECTED";
constexpr std::string_view kExpired = "EXPIRED";
// Decided pairings stay visible (and answer polls) this long after their expiry.
constexpr auto kPairingRetention = std::chrono::hours(1);

// CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not tell how
// much of a digest matched. It reads a.size() bytes from both sides, hence the size check first.
bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Reply UnknownPairing(std::string message) {
  return ApiError(404, "pairing_not_found", std::move(message));
}

}  // namespace

Result<std::string> NewPairingCode() {
  // 32 symbols, so every random byte maps without bias.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto bytes = RandomBytes(8);
  if (!bytes.ok()) return bytes.error();
  std::string code;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i == 4) code += '-';
    // The cast keeps bytes of 128 and above from turning into negative values where char is
    // signed. A byte of 200 gives 200 % 32 = 8, which is 'J'.
    code += kAlphabet[static_cast<unsigned char>((*bytes)[i]) % kAlphabet.size()];
  }
  return code;
}

std::string NormalizePairingCode(std::string_view code) {
  std::string out;
  for (char c : ToUpper(code)) {
    if (c != '-' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

Reply Registry::Start(const Json& request, SysTime now) {
  PairingRecord p;
  auto pairing_id = RandomHex(16);
  if (!pairing_id.ok()) return InternalError(pairing_id.error());
  p.pairing_id = *pairing_id;
  // Draws again while the code belongs to a stored pairing, decided and expired ones included.
  // FindPairing returns the first match, so with a duplicate code a decision could reach the wrong
  // pairing.
  do {
    auto code = NewPairingCode();
    if (!code.ok()) return InternalError(code.error());
    p.code = *code;
  } while (FindPairing(Json{{"code", p.code}}) != nullptr);
  p.status = kPending;
  p.created_at = now;
  p.expires_at = now + std::chrono::seconds(options_.pairing_ttl_seconds);
  p.request = request;
  Logf("pairing started code={} client_name={}", p.code, Quote(JsonString(request, "client_name")));
  // Approval comes before the pairing is stored, so a failure here leaves nothing behind in the
  // map.
  if (options_.auto_approve) {
    if (Error err = Approve(p)) return InternalError(err);
  }

  // The answer is filled in before `p` is moved into the map below.
  Json body = Json::object();
  body["pairing_id"] = p.pairing_id;
  body["pairing_code"] = p.code;
  body["expires_at"] = TimeText(p.expires_at);
  body["poll_after_seconds"] = options_.poll_after_seconds;
  pairings_.emplace(p.pairing_id, std::move(p));
  return {200, std::move(body)};
}

Reply Registry::Poll(const Json& request, SysTime now) {
  auto it = pairings_.find(JsonString(request, "pairing_id"));
  if (it == pairings_.end()) return UnknownPairing("unknown pairing");
  PairingRecord& p = it->second;
  // The token cannot be sent again, since only its digest was kept, so a completed pairing is
  // answered like an unknown one.
  if (p.credentials_issued) return UnknownPairing("pairing already completed");

  Json body = Json::object();
  body["status"] = p.status;
  body["poll_after_seconds"] = options_.poll_after_seconds;
  if (p.status != kApproved) return {200, std::move(body)};

  // The token is drawn before anything is changed. If that fails, the pairing stays approved and a
  // later poll can still complete it.
  auto random_token = RandomHex(32);
  if (!random_token.ok()) return InternalError(random_token.error());
  std::string token = std::move(*random_token);
  ClientRecord c;
  c.client_id = p.client_id;
  c.token_sha256 = Sha256Hex(token);
  c.client_name = JsonString(p.request, "client_name");
  c.paired_at = now;
  c.registration = p.request;
  clients_[c.client_id] = std::move(c);
  // From here on a poll for this pairing ends at the credentials_issued check above.
  p.credentials_issued = true;
  Logf("client paired client={} code={}", p.client_id, p.code);
  body["client_id"] = p.client_id;
  body["client_token"] = std::move(token);
  return {200, std::move(body)};
}

Reply Registry::Decide(const Json& request, std::string_view decision) {
  PairingRecord* p = FindPairing(request);
  if (p == nullptr) return UnknownPairing("unknown pairing code");
  // A second approval would draw a new client id for a pairing whose client may already exist.
  if (p->status != kPending) {
    return ApiError(409, "pairing_not_pending", "pairing is already " + p->status);
  }
  if (decision == "approve") {
    if (Error err = Approve(*p)) return InternalError(err);
  } else {
    p->status = decision == "reject" ? kRejected : kExpired;
    Logf("pairing {} code={}", ToLower(p->status), p->code);
  }
  return {200, p->ToJSON()};
}

// Only reserves a client id. The ClientRecord and its token come into being in Poll, so an
// approved pairing that is not polled has no client.
Error Registry::Approve(PairingRecord& pairing) {
  auto id = RandomHex(8);
  if (!id.ok()) return id.error();
  pairing.status = kApproved;
  pairing.client_id = "cl_" + *id;
  Logf("pairing approved code={} client={}", pairing.code, pairing.client_id);
  return {};
}

Reply Registry::Revoke(const std::string& client_id, SysTime now) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return NotFound("unknown client");
  // Revoking again keeps the time of the first revocation.
  if (!it->second.revoked_at) it->second.revoked_at = now;
  Logf("client revoked client={}", client_id);
  return {200, it->second.ToJSON()};
}

AuthResult Registry::Authenticate(std::string_view authorization) const {
  static constexpr std::string_view kScheme = "Client ";
  std::string_view value = TrimView(authorization);
  // Trimming turns a bare "Client " into "Client", 6 characters against the scheme's 7, so it is
  // refused here and the substr calls stay in range.
  if (value.size() <= kScheme.size() || !EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return {{}, InvalidCredentials()};
  }
  std::string_view credentials = value.substr(kScheme.size());
  // The first colon splits the value, so a token may contain colons but an id may not: "cl_1:a:b"
  // gives id "cl_1" and token "a:b".
  size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return {{}, InvalidCredentials()};
  std::string id = Trim(credentials.substr(0, colon));
  std::string_view token = credentials.substr(colon + 1);
  if (id.empty() || TrimView(token).empty()) return {{}, InvalidCredentials()};

  auto it = clients_.find(id);
  if (it == clients_.end()) return {{}, ClientRevoked()};
  // The token is checked before revoked_at, so a wrong token for a revoked client gets the 401 and
  // only the right one learns of the revocation.
  if (!SameDigest(Sha256Hex(token), it->second.token_sha256)) return {{}, InvalidCredentials()};
  if (it->second.revoked_at) return {{}, ClientRevoked()};
  return {std::move(id), std::nullopt};
}

void Registry::NoteLease(const std::string& client_id, const Json& request, SysTime now) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return;
  it->second.last_seen_at = now;
  it->second.last_lease = request;
}

void Registry::Expire(SysTime now) {
  for (auto it = pairings_.begin(); it != pairings_.end();) {
    PairingRecord& p = it->second;
    if (p.status == kPending && p.expires_at <= now) p.status = kExpired;
    // Applies to every status. With a 600 second lifetime, a code made at 12:00 becomes EXPIRED at
    // 12:10 if still pending, and its pairing is dropped at 13:10. erase() returns the next entry,
    // so only the other branch advances.
    if (p.expires_at + kPairingRetention <= now) {
      it = pairings_.erase(it);
    } else {
      ++it;
    }
  }
}

// A "pairing_id" takes precedence: when it is given, "code" is ignored even if the id is unknown.
// With both empty nothing matches. The pointer refers into pairings_ and is valid until that entry
// is erased.
PairingRecord* Registry::FindPairing(const Json& request) {
  std::string id = JsonString(request, "pairing_id");
  std::string code = NormalizePairingCode(JsonString(request, "code"));
  for (auto& [pairing_id, p] : pairings_) {
    if (!id.empty() ? pairing_id == id : !code.empty() && NormalizePairingCode(p.code) == code) {
      return &p;
    }
  }
  return nullptr;
}

Json Registry::PairingsJson() const {
  Json list = Json::array();
  for (const auto& [id, p] : pairings_) list.push_back(p.ToJSON());
  return list;
}

Json Registry::ClientsJson() const {
  Json list = Json::array();
  for (const auto& [id, c] : clients_) {
    Json j = c.ToJSON();
    j.erase("token_sha256");
    list.push_back(std::move(j));
  }
  return list;
}

Json Registry::ToJSON() const {
  Json j = Json::object();
  j["pairings"] = Json::array();
  for (const auto& [id, p] : pairings_) j["pairings"].push_back(p.ToJSON());
  j["clients"] = Json::array();
  for (const auto& [id, c] : clients_) j["clients"].push_back(c.ToJSON());
  return j;
}

// Replaces the whole content. A missing list counts as empty, and of two entries with the same id
// the later one stays. Reading stops at the first bad entry.
Error Registry::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("registry: not an object");
  pairings_.clear();
  clients_.clear();
  for (const auto& entry : j.value("pairings", Json::array())) {
    auto p = PairingRecord::FromJSON(entry);
    if (!p.ok()) return p.error();
    pairings_[p->pairing_id] = std::move(p).value();
  }
  for (const auto& entry : j.value("clients", Json::array())) {
    auto c = ClientRecord::FromJSON(entry);
    if (!c.ok()) return c.error();
    clients_[c->client_id] = std::move(c).value();
  }
  return {};
}

}  // namespace pellomira::jobserver
