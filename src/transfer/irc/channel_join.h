// Joining the channels a bot requires, one after the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {

// Joins each channel (blank and repeated ones, compared trimmed and lower-cased, skipped) with
// its own `timeout` from its JOIN. Returns the first WaitForChannelJoins error.
Error JoinRequiredChannels(const Context& ctx, IRCConn& conn, std::string_view nick,
                           const std::vector<std::string>& channels, Duration timeout,
                           std::string_view bot, Duration slice = kIRCReadSlice);

// Sends "JOIN <channel>" and reads until the server confirms it (our JOIN or 366). PINGs are
// answered; G-lines end the wait. Errors: "irc_join_send_failed: channel=<c>: <err>",
// "irc_error_during_channel_join: <line>", "irc_join_rejected: <line>" (403, 405, 471, 473,
// 474, 475, 477, 486), JoinAuthRequiredError(line) + "; channel=<c>" for 477/486 asking for an
// identified nick, and the ReadIRCLineForPhase errors of "channel_join".
Error WaitForChannelJoins(const Context& ctx, IRCConn& conn, std::string_view nick,
                          std::string_view channel, SteadyClock::time_point deadline,
                          std::string_view bot, Duration slice = kIRCReadSlice);

// The line asks for an identified or registered nick (one of the known phrases, any case).
bool IsAuthRequiredMessage(std::string_view line);

// "irc_registered_nick_required: <trimmed line>", wrapping kErrIRCRegisteredNickRequired.
Error JoinAuthRequiredError(std::string_view line);

}  // namespace pellomira::transfer
