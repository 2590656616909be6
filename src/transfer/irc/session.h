// One XDCC session: connect, register (optionally with SASL PLAIN), identify to NickServ, join
// the channels, then hand the ready session to the request stage.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "transfer/http/progress.h"
#include "transfer/irc/address.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/options.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {

class PublicIPDetector;

// How long a complete transfer waits for the bot's completion notice with the pack's MD5.
inline constexpr Duration kBotMD5Wait = std::chrono::seconds(8);

// A registered session that has joined its channels.
struct XDCCSession {
  Context ctx;
  IRCConn* conn = nullptr;
  std::string nick;  // the nick in use
  IRCAddress address;
  const XDCCOptions* options = nullptr;
  std::string destination;
  int64_t bytes_per_second = 0;
  std::shared_ptr<Progress> progress;     // may be null
  PublicIPDetector* public_ip = nullptr;  // null: DefaultPublicIPDetector()
  Duration bot_md5_wait = kBotMD5Wait;
};

// Asks the bot, waits for the offer and receives the file. Without one the session ends after
// the joins with "xdcc_request_unavailable".
using XDCCRequestStage = std::function<pellomira::Result<DownloadResult>(XDCCSession& session)>;

// Intervals of the dialogue; tests shorten them, everything else uses the defaults.
struct XDCCSessionTimings {
  Duration read_slice = kIRCReadSlice;
  Duration custom_nickserv_delay = std::chrono::seconds(2);
  Duration identify_timeout = std::chrono::seconds(20);
  // Least time between two nick changes while the server refuses our nicks.
  Duration nick_pace = std::chrono::milliseconds(500);
  Duration bot_md5_wait = kBotMD5Wait;
};

// Nicks tried during one registration at most.
inline constexpr size_t kMaxNickCandidates = 30;

// Downloads one file from an IRC bot. Normalises `options` (NormalizeXDCCOptions), creates the
// destination's parent directory (0755) and runs the session; on failure logs
// "XDCC session failed: ..." or "IRC command session failed: ..." with the bytes reached and
// returns the error with the progress. Errors are those of NormalizeXDCCOptions,
// RunXDCCSession and the stage. Cancelling `ctx` closes the connection and ends every wait.
struct XDCCOutcome {
  pellomira::Result<DownloadResult> result = Error::New("xdcc_not_run");
  std::shared_ptr<Progress> progress;
};
XDCCOutcome DownloadXDCCToFile(const Context& ctx, XDCCOptions options,
                               const std::string& destination, int64_t bytes_per_second,
                               std::shared_ptr<Progress> progress,
                               const XDCCRequestStage& stage = nullptr,
                               const XDCCSessionTimings& timings = {});

// The session on normalised options. Errors: the address errors, dial and TLS errors,
// "irc_handshake_failed: ..." and "irc_connection_closed_during_handshake: ..." during
// registration, IRCGLineError, "sasl_auth_failed", the NickServ identification errors, the join
// errors, and the stage's.
pellomira::Result<DownloadResult> RunXDCCSession(const Context& ctx, const XDCCOptions& options,
                                                 const std::string& destination,
                                                 int64_t bytes_per_second,
                                                 std::shared_ptr<Progress> progress,
                                                 const XDCCRequestStage& stage,
                                                 const XDCCSessionTimings& timings = {});

}  // namespace pellomira::transfer
