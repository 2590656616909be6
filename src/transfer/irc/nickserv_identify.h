// The short NickServ identification a download session runs after registration.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {

inline constexpr Duration kNickServIdentifyTimeout = std::chrono::seconds(20);

// Sends "PRIVMSG NickServ :IDENTIFY <password>" and waits up to 20 s (moving an earlier
// `deadline_to_extend` to that time) for a success notice or the user mode "+r"; PINGs are
// answered. Only lines of the server, of NickServ or about our own `nick` count (see
// IsFromServerBotOrNickServ); anyone else's "+r" or success phrase is ignored. Errors: "nickserv
// identify failed: <line>", kErrNickServHandshakeTimeout, ctx.Err(), and the connection's read and
// write errors unchanged. `label` names the server in the log.
Error PerformNickServIdentifyHandshake(const Context& ctx, IRCConn& conn, std::string_view label,
                                       std::string_view password,
                                       SteadyClock::time_point* deadline_to_extend = nullptr,
                                       Duration timeout = kNickServIdentifyTimeout,
                                       Duration slice = kIRCReadSlice, std::string_view nick = {});

}  // namespace pellomira::transfer
