// The HTTP/JSON client of the job server's client API (path prefix /api/client/v1).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::api {

inline constexpr std::string_view kAPIPrefix = "/api/client/v1";

// What a heartbeat answer carried. Status 0 means the request never got an answer (Err holds
// the transport error). Status 200 fills Response; any other status fills ErrorBody (empty when
// the body was not an error record) and leaves Err empty, except a revoked client's 403 which
// also sets Err to a RevokedError.
struct HeartbeatAnswer {
  int Status = 0;
  std::optional<HeartbeatResponse> Response;
  std::optional<APIErrorResponse> ErrorBody;
  Error Err;
};

// The status of a completion answer (0 when none arrived) and the error, if any.
struct CompleteAnswer {
  int Status = 0;
  Error Err;
};

// Thread-safe: operations may run from several tasks at once. BaseURL, Metadata, Protocol and
// Timeout are set before the client is shared; the credentials may be replaced at any time.
//
// Every operation takes a context; cancelling it aborts the request within milliseconds and the
// error wraps ctx.Err(). Transport failures keep the HTTP layer's texts ("... no such host",
// "... connection refused", "... network is unreachable", "context deadline exceeded ...").
class Client {
 public:
  // Strips every trailing "/" from `base_url`, trims `client_id`, keeps `client_token`.
  Client(std::string_view base_url, std::string_view client_id, std::string client_token);

  std::string BaseURL;
  ClientMetadata Metadata;                      // sent with every lease
  ClientProtocolInfo Protocol;                  // sent with every lease and pairing start
  Duration Timeout = std::chrono::seconds(60);  // whole request, body included; 0 = none

  std::string ClientID() const;
  std::string ClientToken() const;
  // Replaces the credentials (the id is trimmed).
  void SetCredentials(std::string_view client_id, std::string client_token);

  // POST register/start. Needs no client id.
  Result<RegisterStartResponse> RegisterStart(const Context& ctx,
                                              const RegisterStartRequest& req) const;
  // POST register/poll. Needs no client id.
  Result<RegisterPollResponse> RegisterPoll(const Context& ctx,
                                            const RegisterPollRequest& req) const;
  // GET config. nullopt (and no error) when the server answers 404. Refusals come back as
  // AuthDeniedError/RevokedError, other statuses as
  // "GET /api/client/v1/config failed: status=%d body=%v".
  Result<std::optional<RuntimeConfigResponse>> GetRuntimeConfig(const Context& ctx) const;
  // POST jobs/lease with the client's id, metadata and protocol information.
  Result<LeaseResponse> LeaseJob(const Context& ctx) const;
  // POST dedupe/claim; the request's client id is replaced by the client's own.
  Result<DedupeClaimResponse> DedupeClaim(const Context& ctx, DedupeClaimRequest req) const;
  // POST jobs/{job_id}/heartbeat; the job id goes into the path verbatim.
  HeartbeatAnswer Heartbeat(const Context& ctx, const std::string& job_id,
                            HeartbeatRequest req) const;
  // POST jobs/{job_id}/complete. A 2xx answer must carry a JSON value; an empty body gives the
  // decoding error "EOF" together with the status.
  CompleteAnswer Complete(const Context& ctx, const std::string& job_id, CompleteRequest req) const;

 private:
  struct Exchange {
    int status = 0;
    std::string body;
    Error err;  // transport error (status 0)
  };
  Exchange Send(const Context& ctx, const std::string& method, const std::string& path,
                const std::optional<Json>& body) const;
  // The common POST path: send, decode 2xx into `Rec`, classify everything else.
  template <typename Rec>
  Result<Rec> PostJSON(const Context& ctx, const std::string& path, const Json& body,
                       int* status_out = nullptr) const;
  Error RequireClientID() const;

  mutable std::mutex mu_;
  std::string client_id_;
  std::string client_token_;
};

// Returns a shared client, as New(base URL, client id, client token).
std::shared_ptr<Client> New(std::string_view base_url, std::string_view client_id,
                            std::string client_token);

}  // namespace pellomira::api
