// The one-shot IRC connection with which the web interface registers a nick with NickServ,
// confirms a registration code or checks saved credentials. Every NickServ notice passes through
// redaction before anyone sees it, so passwords, addresses, codes and links stay private.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellomira::transfer {

// "register", "confirm" or "verify".
using NickServAction = std::string;
inline constexpr const char* kNickServRegister = "register";
inline constexpr const char* kNickServConfirm = "confirm";
inline constexpr const char* kNickServVerify = "verify";

// One step of the dialogue. Kinds, in the order they can occur: "connecting", "connected",
// "ready", "sent", "notice" (Message: the redacted notice), "waiting" (WaitSeconds), "retry",
// "identified".
struct NickServProgress {
  std::string Kind;
  std::string Message;
  int WaitSeconds = 0;
};

struct NickServRequest {
  std::string Host;
  int Port = 0;
  std::string Nick;
  std::string Password;
  std::string Email;  // "register"
  std::string Code;   // "confirm"
  NickServAction Action;
  // Optional; called on the caller's thread, synchronously, in event order.
  std::function<void(const NickServProgress&)> OnProgress;
};

struct NickServResult {
  bool Identified = false;  // NickServ confirmed the identification
  bool Pending = false;     // accepted, but a confirmation (usually a mailed code) is expected
};

// Longest wait for a NickServ connection-time demand that one session still sits out.
inline constexpr Duration kNickServMaxRegisterWait = std::chrono::seconds(65);

struct ManualNickServOptions {
  // Times the retry after a wait demand; the time limits stay on the real clock.
  Clock* clock = nullptr;  // null: SystemClock()
};

struct ManualNickServOutcome {
  NickServResult result;  // Pending may be set next to an error: NickServ had accepted
  Error err;
};

// Connects over TLS only (strict verification with the legacy common-name rule, 8 s connect),
// registers the connection and sends the request to NickServ: "REGISTER <password> <email>",
// "CONFIRM <code>" (when NickServ does not know CONFIRM: "VERIFY REGISTER <nick> <code>") or
// "IDENTIFY <password>". Limits: 80 s for "register", 22 s otherwise. A wait demand of at most
// 65 s is sat out once and the request sent again on the same connection. The login numeric
// 900 counts as identified, like NickServ's success notices.
//
// Errors, checked in this order before any connection: "invalid NickServ configuration",
// "valid registration email required", "invalid confirmation code", "invalid NickServ action".
// Then: "secure IRC connection failed: ...", "IRC registration handshake failed: ...",
// "nickname is not available; choose another nick", "IRC network rejected connection",
// "NickServ retry on the existing IRC connection failed: ...", the not-registered text (verify),
// the two waiting-period texts, "NickServ rejected the request. Notice: ...",
// "nick is already registered; use existing NickServ credentials", write errors, and
// UnconfirmedNickServError when no outcome was recognised in time. Cancelling `ctx` closes the
// connection and ends the dialogue. Thread-safe; each call has its own connection.
ManualNickServOutcome ManualNickServ(const Context& ctx, const NickServRequest& request,
                                     const ManualNickServOptions& options = {});

// The request checks ManualNickServ runs first; empty when the request may be sent.
Error ValidateNickServRequest(const NickServRequest& request);

// True when `text` parses as exactly one bare mail address ("user@example.org"); a display
// name, angle brackets, comments or a second address make it false.
bool IsPlainMailAddress(std::string_view text);

// 18 characters drawn uniformly with the secure random source from 64 characters that are easy
// to read back: a-z without l, A-Z without I and O, 2-9, and !@#$%_-.
Result<std::string> NewNickServPassword();

// The notice as it may be shown and logged: lower-cased; password, e-mail and code replaced by
// "[redacted]"; links by "[link redacted]"; mail addresses by "[email redacted]"; values after
// code/token/password/passcode/key and after confirm/verify/activate hidden; at most 240
// characters, control characters as spaces, trimmed.
std::string RedactedNickServNotice(std::string_view notice, const NickServRequest& request);

// "NickServ registration outcome unconfirmed. Do not register again; ..." with the last notice,
// or with "No NickServ reply was recognized." when there was none.
Error UnconfirmedNickServError(std::string_view last_notice);

}  // namespace pellomira::transfer
