/*
 * Runs an IRC download from option checks to the point where the bot can be asked for the file.
 * DownloadXDCCToFile normalizes its copy of the options, creates the target directory and calls
 * RunXDCCSession, which connects, registers a nick, identifies with NickServ, joins the channels
 * and hands an XDCCSession to the caller's stage. The order matters: identifying and joining use
 * the nick the server confirmed during registration. NickChoice holds the nick state while
 * registerNick feeds it the server's replies. The first error of a step ends the session, and the
 * connection is closed with it.
 */
#include "transfer/irc/session.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/nick.h"
#include "instruction/instruction.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/channel_join.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/line.h"
#include "transfer/irc/nickserv_identify.h"

namespace pellomira::transfer {
namespace {

using SessionResult = pellomira::Result<DownloadResult>;

bool isCommandMethod(const XDCCOptions& o) {
  return o.DownloadMethod == instruction::kMethodIRCCommand;
}

// Turns a duration into a deadline on the steady clock, which changes of the system time do not
// move.
SteadyClock::time_point after(Duration d) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

pellomira::Result<std::unique_ptr<IRCConn>> connect(const Context& ctx, const XDCCOptions& o,
                                                    const IRCAddress& addr) {
  if (!addr.TLS) return IRCConn::Dial(ctx, addr.Host, addr.Port, o.ConnectTimeout);
  // The unverified policy is only logged here; IRCTLSConfigForPolicy turns the policy and the pin
  // into the settings used for the handshake.
  if (o.TLSVerification == "unverified") {
    Logf(
        "IRC TLS warning: certificate identity verification disabled by explicit network "
        "policy for {}:{}",
        addr.Host, addr.Port);
  }
  IRCTLSConfig tls = IRCTLSConfigForPolicy(addr.Host, o.TLSVerification, o.TLSSPKIPinSHA256);
  return IRCConn::DialTLS(addr.Host, addr.Port, o.ConnectTimeout, tls);
}

// The nick during registration: the next candidate while one is taken; a shorter one while the
// server calls it erroneous (432: cut to the limit the server names, else to 9, then a short
// generated one), unless the user chose it; every later candidate within the server's limit.
struct NickChoice {
  explicit NickChoice(const XDCCOptions& o)
      : options(o), nick(o.Nick), candidates(config::NickCandidates(o.Nick)) {}

  // The next candidate, else nick + "|N" (N its position from 1, the nick cut to make room),
  // skipping nicks already tried. False once kMaxNickCandidates were tried: a server that refuses
  // every nick is not flooded.
  bool Taken() {
    // Counts the refused nick before choosing another. The first nick is counted too, so with a
    // maximum of M the server sees at most M nicks by this path, and Tried() is M when this gives
    // up.
    if (++tried >= kMaxNickCandidates) return false;
    ++index;
    if (index < candidates.size()) {
      nick = config::SanitizeNick(candidates[index]).substr(0, limit);
      return true;
    }
    // With 3 candidates used up, index is 3 and the first suffix tried is "|4". The new nick is
    // appended and index points at it, so the next refusal comes back here and starts at "|5".
    for (size_t n = index + 1; n < index + 1 + kMaxNickCandidates; ++n) {
      std::string next = config::NickWithSuffix(nick, fmt::format("|{}", n), limit);
      // Cutting the nick to make room for the suffix can produce one that is already listed;
      // sending it again would only be refused again.
      if (std::find(candidates.begin(), candidates.end(), next) != candidates.end()) continue;
      candidates.push_back(next);
      index = candidates.size() - 1;
      nick = next;
      return true;
    }
    return false;
  }
  size_t Tried() const { return tried; }

  // Chooses the answer to a 432. A nick of 12 characters refused with "max. 9 characters" is
  // longer than 9, so the limit drops to 9 and the candidates start over. If the nick already
  // fits, its length is not the problem and one generated nick is tried; a further refusal of a
  // fitting nick is an error. A nick the user chose is never replaced, so that case fails at once,
  // with the limit in the message if one was named.
  Error Refused(const std::string& reason) {
    size_t named = NamedLimit(reason);
    if (options.NickExplicit) {
      if (named > 0) {
        return Wrapf(kErrIRCNickRejected, "{}: nick={} limit={}: {}", Quote(nick), named, reason);
      }
      return Wrapf(kErrIRCNickRejected, "{}: nick={}: {}", Quote(nick), reason);
    }
    size_t fit = named > 0 ? named : config::kClassicNickLength;
    if (nick.size() > fit) {
      Shorten(fit);
    } else if (!short_tried) {
      // Set once and never cleared, which keeps a server that dislikes every nick from being
      // offered generated ones without end.
      short_tried = true;
      nick = config::ShortGeneratedNick(limit);
    } else {
      return Wrapf(kErrIRCNickRejected, "{}: nick={}: {}", Quote(nick), reason);
    }
    Logf("IRC server refused the nick ({}); trying {}", reason, nick);
    return {};
  }

  // 005 with NICKLEN=N (or MAXNICKLEN=N).
  void Announced(std::string_view line) {
    for (const std::string& token : Fields(line)) {
      // Matched at the start of the token, so "MAXNICKLEN=30" is not taken for "NICKLEN=".
      for (std::string_view key : {"NICKLEN=", "MAXNICKLEN="}) {
        long long n = 0;
        if (token.starts_with(key) && ParseInt64(token.substr(key.size()), n) && n > 0 &&
            static_cast<size_t>(n) < limit) {
          // The limit only ever shrinks; a larger announced value is ignored. The candidates are
          // rebuilt to fit, but the current nick stays until the server refuses it.
          limit = static_cast<size_t>(n);
          candidates = config::NickCandidates(options.Nick, limit);
        }
      }
    }
  }

  // The nick the server welcomed: the target of 001, which daemons that cut long nicks
  // silently (hybrid, ratbox, solanum, UnrealIRCd) have already cut.
  std::string Welcomed(std::string_view line) {
    std::vector<std::string> f = Fields(line);
    // The checks demand 001 as the second field and a real target after it. Otherwise the nick
    // last sent is kept.
    if (f.size() >= 3 && f[1] == "001" && f[2] != "*" && !f[2].starts_with(':')) nick = f[2];
    return nick;
  }

 private:
  // Starts over from the first candidate, because the ones refused as taken were longer forms that
  // may differ once cut. NickCandidates must return at least one entry.
  void Shorten(size_t fit) {
    limit = std::min(limit, fit);
    candidates = config::NickCandidates(options.Nick, limit);
    index = 0;
    nick = candidates[0];
  }
  // "Nickname too long, max. 9 characters": the first number in the reason.
  static size_t NamedLimit(std::string_view reason) {
    for (const std::string& word : Fields(reason)) {
      // Collects just the digits of a word, so "9," still reads as 9. A word with more than two
      // digits, or a value above kMaxNickLength, is passed over and the search goes on.
      std::string digits;
      for (char c : word) {
        if (c >= '0' && c <= '9') digits += c;
      }
      long long n = 0;
      if (!digits.empty() && digits.size() <= 2 && ParseInt64(digits, n) && n > 0 &&
          static_cast<size_t>(n) <= config::kMaxNickLength) {
        return static_cast<size_t>(n);
      }
    }
    return 0;
  }

  // Only a reference, so the options must outlive this object.
  const XDCCOptions& options;

 public:
  // The nick last chosen. registerNick keeps a reference to it and therefore sees each change made
  // by Taken, Refused and Welcomed.
  std::string nick;

 private:
  std::vector<std::string> candidates;
  // Position in `candidates` from which Taken moves on; Shorten resets it to 0.
  size_t index = 0;
  // Nicks refused as taken or unavailable. Refusals by 432 are not counted here; Refused bounds
  // those by itself.
  size_t tried = 0;
  size_t limit = config::kMaxNickLength;
  bool short_tried = false;
};

// Registration: NICK/USER, nick changes while the nick is taken, SASL PLAIN, until 001.
pellomira::Result<std::string> registerNick(const Context& ctx, IRCConn& conn, const XDCCOptions& o,
                                            const XDCCSessionTimings& timings) {
  Duration slice = timings.read_slice;
  // The capability request goes out before NICK and USER, since a server that supports it then
  // holds back 001 until CAP END, leaving time for the SASL exchange.
  if (o.SASLEnabled) {
    if (Error err = WriteIRCLine(conn, "CAP REQ :sasl")) return err;
  }
  if (Error err = WriteIRCLine(conn, "NICK " + o.Nick)) return err;
  if (Error err = WriteIRCLine(conn, "USER " + o.Username + " 0 * :" + o.Realname)) return err;

  NickChoice choice(o);
  std::string& nick = choice.nick;
  bool authenticate_sent = false;
  // One deadline covers the whole registration: nick retries and the pauses between them do not
  // extend it.
  SteadyClock::time_point deadline = after(o.ConnectTimeout);
  std::string last;
  SteadyClock::time_point nick_sent = SteadyClock::now();
  for (;;) {
    auto line = ReadIRCLineForPhase(ctx, conn, deadline, kPhaseHandshake, &last, slice);
    if (!line.ok()) return line.error();
    const std::string& l = *line;
    LogRelevantIRCLine(kPhaseHandshake, l, o.Bot);
    // Others' messages cannot ban us or take our nick.
    if (!IsFromServerBotOrNickServ(l, o.Bot, nick)) continue;
    if (Error ban = ParseIRCGLine(l)) return ban;
    // The server drops a client that leaves its PING unanswered, even during registration. A
    // failed write is not reported here; the loop simply goes on to the next read.
    if (StartsWith(l, "PING ")) {
      (void)WriteIRCLine(conn, "PONG " + l.substr(5));
    } else if (Contains(l, " 433 ") || Contains(l, " 436 ") || Contains(l, " 437 ")) {
      if (!choice.Taken()) {
        return Errorf("irc_handshake_failed: irc_nick_unavailable: {} nicks refused",
                      choice.Tried());
      }
      // Paced, as a network bans a client that changes its nick many times a second.
      Duration since = SteadyClock::now() - nick_sent;
      // Sleeps only for the rest of the interval: if the pace were 2 s and the last NICK went out
      // 0.5 s ago, the pause would be 1.5 s. The sleep ends early with an error when the context
      // is cancelled.
      if (since < timings.nick_pace) {
        if (Error err = SleepFor(ctx, timings.nick_pace - since)) return err;
      }
      nick_sent = SteadyClock::now();
      if (Error err = WriteIRCLine(conn, "NICK " + nick)) return err;
    } else if (Contains(l, " 432 ")) {
      if (Error err = choice.Refused(ParseIRCLine(l).Trailing)) return err;
      if (Error err = WriteIRCLine(conn, "NICK " + nick)) return err;
    } else if (Contains(l, " 005 ")) {
      choice.Announced(l);
    } else if (o.SASLEnabled && !authenticate_sent && Contains(l, " CAP ") &&
               Contains(ToUpper(l), " ACK ") && Contains(ToLower(l), "sasl")) {
      // Makes sure the mechanism is requested once, even if further ACK lines arrive.
      authenticate_sent = true;
      if (Error err = WriteIRCLine(conn, "AUTHENTICATE PLAIN")) return err;
    } else if (o.SASLEnabled &&
               (StartsWith(l, "AUTHENTICATE +") || StartsWith(l, "AUTHENTICATE :+"))) {
      std::string account = TrimView(o.SASLUsername).empty() ? nick : o.SASLUsername;
      // SASL PLAIN wants an empty authorization identity, NUL, account, NUL, password. Account
      // "bob" with password "pw" gives 7 bytes, the first of them NUL. std::string(1, '\0') is
      // needed because a "\0" literal would convert to an empty string.
      std::string payload = std::string(1, '\0') + account + std::string(1, '\0') + o.SASLPassword;
      if (Error err = WriteIRCLine(conn, "AUTHENTICATE " + EncodeBase64(payload))) return err;
    } else if (o.SASLEnabled && (Contains(l, " 903 ") || Contains(l, " 900 "))) {
      if (Error err = WriteIRCLine(conn, "CAP END")) return err;
    } else if (o.SASLEnabled && (Contains(l, " 904 ") || Contains(l, " 905 ") ||
                                 Contains(l, " 906 ") || Contains(l, " 907 "))) {
      (void)WriteIRCLine(conn, "CAP END");
      return Error::New("sasl_auth_failed");
    } else if (Contains(l, " 001 ")) {
      return choice.Welcomed(l);
    }
  }
}

Error identify(const Context& ctx, IRCConn& conn, const XDCCOptions& o, const IRCAddress& addr,
               const std::string& nick, const XDCCSessionTimings& timings) {
  // With SASL enabled the account was handled during registration, so NickServ is left alone. A
  // blank password also means there is nothing to do.
  if (!o.NickServEnabled || TrimView(o.NickServPassword).empty() || o.SASLEnabled) return {};
  std::string command = Trim(o.NickServCommand);
  // The standard command goes through the full handshake, which reports whether identification
  // worked. A custom command is sent after a delay and its reply is not awaited, so success there
  // only means the line was written.
  if (command.empty() || EqualFold(command, "IDENTIFY")) {
    Error err =
        PerformNickServIdentifyHandshake(ctx, conn, addr.Host, o.NickServPassword, nullptr,
                                         timings.identify_timeout, timings.read_slice, nick);
    if (err) return err;
    Logf("initial nickserv identify succeeded for {}", addr.Host);
    return {};
  }
  if (Error err = SleepFor(ctx, timings.custom_nickserv_delay)) return err;
  return WriteIRCLine(conn, fmt::format("PRIVMSG NickServ :{} {}", command, o.NickServPassword));
}

}  // namespace

SessionResult RunXDCCSession(const Context& ctx, const XDCCOptions& o,
                             const std::string& destination, int64_t bytes_per_second,
                             std::shared_ptr<Progress> progress, const XDCCRequestStage& stage,
                             const XDCCSessionTimings& timings) {
  instruction::IRCInstruction where;
  where.Host = o.Host;
  where.Port = o.Port;
  where.TLS = o.TLS;
  where.Network = o.Network;
  auto addr = ResolveIRCAddress(where);
  if (!addr.ok()) return addr.error();
  if (progress) progress->SetStage(TransferStage::kConnecting);
  if (isCommandMethod(o)) {
    Logf("IRC job: host={} port={} tls={} channel={} bot={} method=irc_command", addr->Host,
         addr->Port, addr->TLS, o.Channel, o.Bot);
  } else {
    Logf("IRC job: host={} port={} tls={} channel={} bot={} method=xdcc_numeric package={}",
         addr->Host, addr->Port, addr->TLS, o.Channel, o.Bot, o.Package);
  }
  auto conn = connect(ctx, o, *addr);
  if (!conn.ok()) return conn.error();
  // From here a cancelled context closes the connection, which ends a read that is blocked on it.
  std::function<void()> stop_watch = CloseConnOnContext(ctx, conn->get());
  // Declared after `conn` and so destroyed before it: the watch is stopped on every return while
  // the connection object still exists. In the other order the watch could touch a destroyed
  // connection.
  struct StopOnReturn {
    std::function<void()>& stop;
    ~StopOnReturn() { stop(); }
  } stop_on_return{stop_watch};

  auto nick = registerNick(ctx, **conn, o, timings);
  if (!nick.ok()) return nick.error();
  if (o.OnNick) o.OnNick(*nick);
  if (Error err = identify(ctx, **conn, o, *addr, *nick, timings)) return err;

  // Prerequisite channels come first and the bot's channel last, in the list handed to the join
  // step.
  std::vector<std::string> channels = o.PrerequisiteChannels;
  if (!o.Channel.empty()) channels.push_back(o.Channel);
  if (Error err = JoinRequiredChannels(ctx, **conn, *nick, channels, o.ConnectTimeout, o.Bot,
                                       timings.read_slice)) {
    return err;
  }
  if (!stage) return Error::New("xdcc_request_unavailable");
  // The session holds raw pointers to the connection and the options. Both belong to this call or
  // its caller, so the stage must finish with them before it returns.
  XDCCSession session{
      ctx, conn->get(), *nick, *addr, &o, destination, bytes_per_second, std::move(progress)};
  session.bot_md5_wait = timings.bot_md5_wait;
  return stage(session);
}

XDCCOutcome DownloadXDCCToFile(const Context& ctx, XDCCOptions options,
                               const std::string& destination, int64_t bytes_per_second,
                               std::shared_ptr<Progress> progress, const XDCCRequestStage& stage,
                               const XDCCSessionTimings& timings) {
  XDCCOutcome out;
  // The caller reads progress from the outcome, so there is always a record to read.
  if (!progress) progress = std::make_shared<Progress>();
  out.progress = progress;
  if (Error err = NormalizeXDCCOptions(options)) {
    out.result = err;
    return out;
  }
  // A bare file name has an empty parent, and then there is no directory to create.
  std::string parent = std::filesystem::path(destination).parent_path().string();
  if (!parent.empty()) {
    if (Error err = MkdirAll(parent, 0755)) {
      out.result = err;
      return out;
    }
  }
  out.result =
      RunXDCCSession(ctx, options, destination, bytes_per_second, progress, stage, timings);
  // Only a session that ran and failed is logged below; option and directory errors have returned
  // earlier with just the result set. The byte counts come from the shared progress record and
  // show how far the transfer got.
  if (out.result.ok()) return out;
  int64_t downloaded = progress ? progress->Downloaded.load() : 0;
  int64_t expected = progress ? progress->Expected.load() : 0;
  if (isCommandMethod(options)) {
    Logf("IRC command session failed: host={} channel={} bot={} downloaded={} expected={} err={}",
         options.Host, options.Channel, options.Bot, downloaded, expected,
         out.result.error().message());
  } else {
    Logf(
        "XDCC session failed: host={} channel={} bot={} package={} downloaded={} expected={} "
        "err={}",
        options.Host, options.Channel, options.Bot, options.Package, downloaded, expected,
        out.result.error().message());
  }
  return out;
}

}  // namespace pellomira::transfer
