/*
 * Carries a client's calls to the server's HTTP API: each request is built from a typed record,
 * sent as JSON, and its answer decoded into another record or an error. Send performs the exchange
 * and treats only transport trouble as an error; what a status means is decided above it. PostJSON
 * makes that decision for plain calls, while GetRuntimeConfig and Heartbeat call Send directly
 * because some of their non-2xx answers are not failures. The client id and token are shared state
 * behind mu_ and may be replaced while requests are running.
 */
#include "api/client.h"

#include <fmt/format.h>

#include "api/wire_json.h"
#include "base/strings.h"
#include "net/http.h"

namespace pellomira::api {
namespace {

// The request path of one job's `action`. The job id comes from the server and becomes exactly
// one path segment, escaped as Go's url.PathEscape does; a "/", a NUL, "." or ".." in it cannot
// change the path.
std::string JobPath(std::string_view job_id, std::string_view action) {
  static const char* kHex = "0123456789ABCDEF";
  // Dots are escaped only when they are the whole id: ".." becomes "%2E%2E", while "a.b" stays as
  // it is.
  const bool dots_only = job_id == "." || job_id == "..";
  std::string path = std::string(kAPIPrefix) + "/jobs/";
  for (char c : job_id) {
    // The hex lookups below need the unsigned value, since a negative char would index outside
    // kHex. For "/" (0x2F), b >> 4 is 2 and b & 15 is 15, which gives "%2F".
    auto b = static_cast<unsigned char>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_~$&+:=@").find(c) != std::string_view::npos ||
                 (c == '.' && !dots_only);
    if (plain) {
      path += c;
    } else {
      path += '%';
      path += kHex[b >> 4];
      path += kHex[b & 15];
    }
  }
  return path + "/" + std::string(action);
}

// The request body: compact JSON and one line feed, as a stream encoder writes it.
std::string EncodeBody(const Json& j) { return WriteJson(j) + "\n"; }

// Decodes an error body; a body that is not an error record leaves it empty.
APIErrorResponse DecodeErrorBody(const std::string& body) {
  auto j = DecodeBody(body);
  if (!j.ok()) return {};
  auto rec = APIErrorResponse::FromJSON(*j);
  if (!rec.ok()) return {};
  return std::move(rec).value();
}

Error StatusError(const std::string& method, const std::string& path, int status,
                  const APIErrorResponse& body) {
  return Errorf("{} {} failed: status={} body={}", method, path, status, body.String());
}

template <typename Rec>
Result<Rec> DecodeRecord(const std::string& body) {
  auto j = DecodeBody(body);
  if (!j.ok()) return j.error();
  return Rec::FromJSON(*j);
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Send joins BaseURL and the path without adding a separator, so trailing slashes are dropped
// here. The id is trimmed but the token is kept exactly as given.
Client::Client(std::string_view base_url, std::string_view client_id, std::string client_token)
    : client_id_(Trim(client_id)), client_token_(std::move(client_token)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  BaseURL = std::string(base_url);
}

std::shared_ptr<Client> New(std::string_view base_url, std::string_view client_id,
                            std::string client_token) {
  return std::make_shared<Client>(base_url, client_id, std::move(client_token));
}

// Returns a copy made under the lock, so the caller's string stays valid when SetCredentials runs
// later.
std::string Client::ClientID() const {
  std::lock_guard lock(mu_);
  return client_id_;
}

std::string Client::ClientToken() const {
  std::lock_guard lock(mu_);
  return client_token_;
}

// Both values change under one lock, so Send can't pair a new id with an old token.
void Client::SetCredentials(std::string_view client_id, std::string client_token) {
  std::lock_guard lock(mu_);
  client_id_ = Trim(client_id);
  client_token_ = std::move(client_token);
}

Error Client::RequireClientID() const {
  if (Trim(ClientID()).empty()) return kErrClientIDMissing;
  return {};
}

Client::Exchange Client::Send(const Context& ctx, const std::string& method,
                              const std::string& path, const std::optional<Json>& body) const {
  net::Request req{.method = method, .url = BaseURL + path, .timeout = Timeout};
  if (body) {
    req.body = EncodeBody(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The pair is copied in one locked step and the lock released before the network call, so a slow
  // request doesn't hold up SetCredentials.
  std::string id, token;
  {
    std::lock_guard lock(mu_);
    id = client_id_;
    token = client_token_;
  }
  // With either value blank the request goes out without the header instead of failing. The
  // registration calls rely on this, as they don't require a client id first.
  if (!Trim(id).empty() && !Trim(token).empty()) {
    req.headers.emplace_back("Authorization", "Client " + id + ":" + token);
  }
  auto res = net::Do(ctx, req);
  if (!res.ok()) return {.err = res.error()};
  return {.status = static_cast<int>(res->status), .body = std::move(res->body)};
}

template <typename Rec>
Result<Rec> Client::PostJSON(const Context& ctx, const std::string& path, const Json& body,
                             int* status_out) const {
  Exchange ex = Send(ctx, "POST", path, body);
  // Written before any return, so the caller gets the status even when the result is an error.
  if (status_out) *status_out = ex.status;
  if (ex.err) return ex.err;
  if (Is2xx(ex.status)) return DecodeRecord<Rec>(ex.body);
  APIErrorResponse err_body = DecodeErrorBody(ex.body);
  // A recognised refusal takes precedence; any other non-2xx status becomes the generic error with
  // method, path and status.
  if (Error refusal = ClassifyRefusal(ex.status, err_body)) return refusal;
  return StatusError("POST", path, ex.status, err_body);
}

Result<RegisterStartResponse> Client::RegisterStart(const Context& ctx,
                                                    const RegisterStartRequest& req) const {
  return PostJSON<RegisterStartResponse>(ctx, std::string(kAPIPrefix) + "/register/start",
                                         req.ToJSON());
}

Result<RegisterPollResponse> Client::RegisterPoll(const Context& ctx,
                                                  const RegisterPollRequest& req) const {
  return PostJSON<RegisterPollResponse>(ctx, std::string(kAPIPrefix) + "/register/poll",
                                        req.ToJSON());
}

Result<std::optional<RuntimeConfigResponse>> Client::GetRuntimeConfig(const Context& ctx) const {
  if (Error err = RequireClientID()) return err;
  const std::string path = std::string(kAPIPrefix) + "/config";
  Exchange ex = Send(ctx, "GET", path, std::nullopt);
  if (ex.err) return ex.err;
  // A 404 is a successful result holding no config, so callers must check the optional as well as
  // the error. It has to be tested before the refusal and status errors below.
  if (ex.status == 404) return std::optional<RuntimeConfigResponse>();
  if (Is2xx(ex.status)) {
    auto rec = DecodeRecord<RuntimeConfigResponse>(ex.body);
    if (!rec.ok()) return rec.error();
    return std::optional<RuntimeConfigResponse>(std::move(rec).value());
  }
  APIErrorResponse err_body = DecodeErrorBody(ex.body);
  if (Error refusal = ClassifyRefusal(ex.status, err_body)) return refusal;
  return StatusError("GET", path, ex.status, err_body);
}

Result<LeaseResponse> Client::LeaseJob(const Context& ctx) const {
  if (Error err = RequireClientID()) return err;
  LeaseRequest req{.ClientID = ClientID(), .Metadata = Metadata, .Protocol = Protocol};
  return PostJSON<LeaseResponse>(ctx, std::string(kAPIPrefix) + "/jobs/lease", req.ToJSON());
}

Result<DedupeClaimResponse> Client::DedupeClaim(const Context& ctx, DedupeClaimRequest req) const {
  if (Error err = RequireClientID()) return err;
  // The request was taken by value, and whatever id the caller put in it is replaced by the
  // client's own.
  req.ClientID = ClientID();
  return PostJSON<DedupeClaimResponse>(ctx, std::string(kAPIPrefix) + "/dedupe/claim",
                                       req.ToJSON());
}

// Err covers a missing client id, transport trouble, an undecodable 200 and a revoked client. Any
// other status, such as 409 or 500, returns with Err empty and the decoded body in ErrorBody, so
// callers must also look at Status. Only 200 fills Response; even a 204 takes the ErrorBody path.
HeartbeatAnswer Client::Heartbeat(const Context& ctx, const std::string& job_id,
                                  HeartbeatRequest req) const {
  if (Error err = RequireClientID()) return {.Err = err};
  req.ClientID = ClientID();
  Exchange ex = Send(ctx, "POST", JobPath(job_id, "heartbeat"), req.ToJSON());
  if (ex.err) return {.Err = ex.err};
  HeartbeatAnswer ans{.Status = ex.status};
  if (ex.status == 200) {
    auto rec = DecodeRecord<HeartbeatResponse>(ex.body);
    if (!rec.ok()) {
      ans.Err = rec.error();
    } else {
      ans.Response = std::move(rec).value();
    }
    return ans;
  }
  ans.ErrorBody = DecodeErrorBody(ex.body);
  // The status alone isn't enough: a 403 whose body is unreadable or names another error leaves
  // Err empty.
  if (ex.status == 403 && EqualFold(ans.ErrorBody->Error, "CLIENT_REVOKED_OR_MISSING")) {
    ans.Err = NewRevokedError(403, "CLIENT_REVOKED_OR_MISSING");
  }
  return ans;
}

namespace {
// Completion answers carry no fields the client uses; any object (or null) is accepted.
struct EmptyRecord {
  static Result<EmptyRecord> FromJSON(const Json& j) {
    if (Error err = RequireObject(j, "struct {}", wire::kWireJson)) return err;
    return EmptyRecord{};
  }
};
}  // namespace

CompleteAnswer Client::Complete(const Context& ctx, const std::string& job_id,
                                CompleteRequest req) const {
  if (Error err = RequireClientID()) return {.Err = err};
  req.ClientID = ClientID();
  int status = 0;
  auto res = PostJSON<EmptyRecord>(ctx, JobPath(job_id, "complete"), req.ToJSON(), &status);
  // Unlike Heartbeat, a non-2xx answer sets Err as well as Status: a 500 yields both.
  return {.Status = status, .Err = res.ok() ? Error{} : res.error()};
}

}  // namespace pellomira::api
