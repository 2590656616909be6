// Watching the IRC connection while a file arrives over DCC: PONG replies keep it alive, and
// losing a channel the bot requires ends the transfer instead of letting it stall.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/options.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {

// Ends the watcher and returns what it recorded (none when nothing went wrong). Call it exactly
// once, before either connection goes away.
using StopDCCIRCWatch = std::function<Error()>;

// The channels whose loss ends a transfer: the prerequisite channels other than the bot's
// channel, plus the bot's channel when there is at least one; trimmed and lower-cased. Empty
// when the bot's channel is the only one, so that only the keep-alive runs.
std::set<std::string> RequiredChannelsForWatch(const XDCCOptions& options);

// Whether `line` kicks `nick` (ignoring case) from one of `required`.
bool KickedFromRequiredChannel(std::string_view line, std::string_view nick,
                               const std::set<std::string>& required);

// Starts the only reader of `irc` for the time of the transfer: answers PINGs, and when a
// channel is required records "irc_required_channel_lost: kicked_from_prerequisite" (a kick from
// one of `required`), "irc_required_channel_lost: server_disconnected" (ERROR from the server),
// "irc_required_channel_lost: <read error>" or "irc_required_channel_lost: pong_failed: <write
// error>", and closes `data`, which ends the transfer. Reads wait at most `slice` at a time; a
// PONG the server does not take within `pong_timeout` ends the watcher (so its stop never waits
// longer than that). `observe` (may be null) sees every other line, on the watcher's thread until
// the stop returns.
inline constexpr Duration kDCCWatchPongTimeout = std::chrono::seconds(10);
using IRCLineObserver = std::function<void(std::string_view line)>;
StopDCCIRCWatch StartDCCIRCWatch(const Context& ctx, IRCConn& irc, IRCConn& data, std::string nick,
                                 std::set<std::string> required, Duration slice = kIRCReadSlice,
                                 IRCLineObserver observe = nullptr,
                                 Duration pong_timeout = kDCCWatchPongTimeout);

}  // namespace pellomira::transfer
