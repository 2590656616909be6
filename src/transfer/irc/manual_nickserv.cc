/*
 * Runs one NickServ registration, confirmation or credential check over its own TLS connection and
 * reports how it ended. ManualNickServ validates the request, dials and hands the connection to a
 * Dialogue. A reader thread passes lines through a Mailbox to the calling thread, which alone
 * changes the dialogue's flags, sends and reports progress. Another thread may time one retry
 * after a wait demand. The steps run in order: NICK and USER, the 001 welcome, the request, then
 * notices until one settles the outcome or time runs out.
 */
#include "transfer/irc/manual_nickserv.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "transfer/irc/address.h"
#include "transfer/irc/bot_message.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/line.h"
#include "transfer/irc/nickserv.h"
#include "transfer/irc/reader.h"
#include "transfer/irc/tls_policy.h"

namespace pellomira::transfer {
namespace {

using namespace std::chrono_literals;

constexpr Duration kConnectTimeout = 8s;
// Must exceed the longest accepted wait of 65 s plus the 2 s Arm adds; the remaining 13 s cover
// connecting, the handshake and the answer to the retry.
constexpr Duration kRegisterLimit = 80s;
constexpr Duration kShortLimit = 22s;
constexpr size_t kMaxField = 128;
constexpr size_t kMaxNoticeRunes = 240;

constexpr std::string_view kNotRegistered =
    "NickServ confirms this nick is not registered. The saved credentials have not been "
    "changed; do not use Verify until registration succeeds.";
constexpr std::string_view kUnconfirmed =
    "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup and "
    "use Verify for the saved nick.";

// 1 to 128 bytes without the characters that would break or split an IRC command.
bool validField(std::string_view v) {
  if (v.empty() || v.size() > kMaxField) return false;
  // The length 6 is needed because the set holds a NUL; without it the view would end there and
  // lose the colon too.
  return v.find_first_of(std::string_view(" \t\r\n\0:", 6)) == std::string_view::npos;
}

// Unlike validField this lets colons through, so an IPv6 literal passes, and it sets no length
// limit.
bool validHost(std::string_view h) {
  return !h.empty() && h.find_first_of(std::string_view(" \r\n\t\0", 5)) == std::string_view::npos;
}

// Bytes from 0x80 up count as atom characters, so UTF-8 addresses pass. The parameter is unsigned
// because isalnum is undefined for negative values other than EOF.
bool atext(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// One or more atoms joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!atext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    if (c <= 32 || c == '[' || c == ']' || c == '\\' || c == 127) return false;
  }
  return true;
}

// Code points 0-31 and 127-159 become spaces; at most `max_runes` code points are kept.
std::string cutAndClean(std::string_view s, size_t max_runes) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < s.size() && runes < max_runes; ++runes) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes. A byte that fits
    // no pattern counts as one code point, and the next line shortens a sequence cut off at the
    // end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    len = std::min(len, s.size() - i);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides. Testing len
    // first ensures that this byte exists.
    bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
    if (c < 32 || c == 127 || c1) {
      out += ' ';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// One message from the reader: a line, or the read error that ends the reading, with empty text.
struct NickServLine {
  std::string text;
  Error err;
};

// What the dialogue waits on: lines from the reader, the retry timer and the context's end.
class Mailbox {
 public:
  // Blocks until the dialogue took the line, or the dialogue ended.
  void Put(NickServLine line) {
    std::unique_lock lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
    // Holds the reader to one line at a time. closed_ must end the wait too, or joining the reader
    // would hang on a line nobody takes.
    cv_.wait(lock, [&] { return lines_.empty() || closed_; });
  }
  void Fire() {
    std::lock_guard lock(mu_);
    // The flag stays set until Next consumes it, so a timer that fires while the dialogue handles
    // a line is not lost.
    fired_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // A line, or nullopt when the timer fired (`*fired`) or the mailbox was closed.
  std::optional<NickServLine> Next(bool* fired) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || fired_ || closed_; });
    *fired = false;
    // Closing wins over the timer and over queued lines, which are then left untaken. The timer in
    // turn comes before lines; a queued line stays for the next call.
    if (closed_) return std::nullopt;
    if (fired_) {
      fired_ = false;
      *fired = true;
      return std::nullopt;
    }
    NickServLine line = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NickServLine> lines_;
  bool fired_ = false;
  bool closed_ = false;
};

// Holds the protocol state of one session. The reader and timer threads work with the mailbox,
// connection, context and clock but touch none of the flags, so those need no lock. Run may be
// called once: it assigns reader_, and replacing a joinable thread terminates the program.
class Dialogue {
 public:
  Dialogue(const Context& ctx, IRCConn& conn, const NickServRequest& req, Clock& clock,
           SteadyClock::time_point io_deadline)
      : ctx_(ctx), conn_(conn), req_(req), clock_(clock), io_deadline_(io_deadline) {}

  ~Dialogue() {
    // Closing the mailbox first frees a reader blocked in Put; the joins come after. The reader
    // can still sit in ReadLine, so the owner closes the connection before destroying the
    // dialogue.
    mail_->Close();
    Disarm();
    if (reader_.joinable()) reader_.join();
  }

  ManualNickServOutcome Run() {
    // The callback may still run while the dialogue ends, so it holds the mailbox itself.
    done_reg_ = ctx_.OnDone([mail = mail_] { mail->Close(); });
    reader_ = std::thread([this] { ReadLines(); });
    if (Error err = Send("NICK " + req_.Nick)) return Fail(err);
    if (Error err = Send("USER pellomira 0 * :pellomira manual registration")) return Fail(err);
    if (Error err = AwaitWelcome()) return Fail(err);
    if (Error err = SendRequest()) return Fail(err);
    Report("sent");
    identify_sent_ = req_.Action == kNickServVerify;
    return Exchange();
  }

 private:
  void ReadLines() {
    for (;;) {
      auto line = conn_.ReadLine(io_deadline_);
      bool last = !line.ok();
      // A read error travels as the last message, so the dialogue learns of a lost connection
      // after the lines read before it.
      mail_->Put(last ? NickServLine{{}, line.error()} : NickServLine{*line, {}});
      if (last || ctx_.Done()) return;
    }
  }

  void Report(std::string kind, std::string message = {}, int wait_seconds = 0) {
    if (req_.OnProgress) req_.OnProgress({std::move(kind), std::move(message), wait_seconds});
  }

  Error Send(const std::string& line) { return WriteIRCLine(conn_, line); }
  Error ToNickServ(const std::string& text) { return WriteIRCPrivmsg(conn_, "NickServ", text); }

  Error SendRequest() {
    // Retry uses this too, so the second attempt sends the same text as the first. What is neither
    // register nor confirm is verify, since validation lets no other action through.
    if (req_.Action == kNickServRegister)
      return ToNickServ("REGISTER " + req_.Password + " " + Trim(req_.Email));
    if (req_.Action == kNickServConfirm) return ToNickServ("CONFIRM " + req_.Code);
    return ToNickServ("IDENTIFY " + req_.Password);
  }

  // Keeps pending_ in the result, so a caller can tell an error after NickServ accepted or asked
  // for a confirmation from an earlier one.
  ManualNickServOutcome Fail(Error err) { return {{false, pending_}, std::move(err)}; }
  ManualNickServOutcome Succeed(bool identified) { return {{identified, pending_}, {}}; }

  // Next line or the end of the context / the timer.
  std::optional<NickServLine> Next(bool* fired) {
    // This return leaves *fired unwritten, so callers must initialise it to false.
    if (ctx_.Done()) return std::nullopt;
    auto line = mail_->Next(fired);
    // A closed mailbox while the context still runs becomes a connection error, so an empty result
    // without *fired means that the context ended.
    if (!line && !*fired && !ctx_.Done()) return NickServLine{{}, kErrNetClosed};
    return line;
  }

  bool AnswerPing(std::string_view raw) {
    // The token goes back with its colon: "PING :abc" is answered with "PONG :abc".
    if (!StartsWith(raw, "PING ")) return false;
    (void)Send("PONG " + Trim(raw.substr(5)));
    return true;
  }

  Error AwaitWelcome() {
    for (;;) {
      bool fired = false;
      auto line = Next(&fired);
      // No timer is armed before the welcome, so an empty result here means the context ended and
      // ctx_.Err() has the reason.
      if (!line) return Wrapf(ctx_.Err(), "IRC registration handshake failed: {}");
      if (line->err) return Wrapf(line->err, "IRC registration handshake failed: {}");
      if (AnswerPing(line->text)) continue;
      std::string cmd = ParseIRCLine(line->text).Command;
      if (cmd == "001") {
        // Arm counts the connection time NickServ demands from this moment.
        welcome_ = clock_.Monotonic();
        Report("ready");
        return {};
      }
      if (cmd == "433" || cmd == "436" || cmd == "437")
        return Error::New("nickname is not available; choose another nick");
      if (cmd == "ERROR") return Error::New("IRC network rejected connection");
    }
  }

  ManualNickServOutcome Exchange() {
    for (;;) {
      bool fired = false;
      auto line = Next(&fired);
      // Must be tested before the empty line below, because a fired timer also yields no line.
      if (fired) {
        if (Error err = Retry()) return Fail(err);
        continue;
      }
      // The time limit also closes the connection; that is not an answer from the network.
      if (!line || ctx_.Done()) return Fail(UnconfirmedNickServError(last_notice_));
      if (line->err) {
        // A connection lost after NickServ accepted or asked for a confirmation is a pending
        // result; before that the outcome is unknown.
        if (pending_) return Succeed(false);
        return Fail(UnconfirmedNickServError(last_notice_));
      }
      if (AnswerPing(line->text)) continue;
      // The services' login numeric: what NickServ does after a verified code or IDENTIFY.
      if (ParseIRCLine(line->text).Command == "900") {
        // The confirm fallback identifies first: a login to the account whose code is not yet
        // verified must not count as the verification.
        if (verify_fallback_sent_ && !accepted_) {
          logged_in_ = true;
          continue;
        }
        Report("identified");
        return Succeed(true);
      }
      // IsNickServSource also accepts a line that merely mentions NickServ in its text, so the
      // second test has to agree as well.
      if (!IsNickServSource(line->text) || !IsFromServerBotOrNickServ(line->text, {}, req_.Nick))
        continue;
      std::optional<ManualNickServOutcome> end = OnNotice(line->text);
      if (end) return *end;
    }
  }

  // Repeats the request after the wait. The timer has fired by now and Disarm joins its thread;
  // retried_ makes a further wait demand final.
  Error Retry() {
    if (Error err = SendRequest())
      return Wrapf(err, "NickServ retry on the existing IRC connection failed: {}");
    Report("retry");
    Disarm();
    retried_ = true;
    return {};
  }

  void Arm(Duration wait) {
    Clock::time_point now = clock_.Monotonic();
    // Time already spent since the welcome counts. A 60 s demand seen 10 s after it gives 60 + 2 -
    // 10 = 52 s; a 5 s demand seen after 20 s would give -13 s and becomes 1 s.
    Duration delay = std::max<Duration>(welcome_ + wait + 2s - now, 1s);
    auto [timer_ctx, cancel] = WithCancel(ctx_);
    cancel_timer_ = cancel;
    timer_ = std::thread([this, timer_ctx = timer_ctx, delay] {
      if (!clock_.Sleep(timer_ctx, delay)) mail_->Fire();
    });
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(delay).count();
    // Adding 0.5 rounds to the nearest second: 51.6 becomes 52.
    Report("waiting", {}, static_cast<int>(secs + 0.5));
  }

  void Disarm() {
    // Cancelling first lets the join return early instead of sitting out the delay. Without a
    // timer this does nothing, so the destructor can call it after Retry already has.
    if (cancel_timer_) cancel_timer_();
    cancel_timer_ = nullptr;
    if (timer_.joinable()) timer_.join();
  }

  bool IsWaitDemand(std::string_view raw, std::string_view text, Duration* wait) {
    // NickServRegisterWait is content with the bare word "wait"; the phrases below narrow that to
    // demands about registering. *wait may be filled although the answer is false.
    if (req_.Action != kNickServRegister || !NickServRegisterWait(raw, wait)) return false;
    return Contains(text, "using this nick for at least") ||
           (Contains(text, "wait") &&
            (Contains(text, "before registering") || Contains(text, "to register")));
  }

  // Judges one notice; nullopt means keep waiting. The order of the tests is part of the logic:
  // refusals come before the acceptance phrases because IsNickServRegisterSuccess also matches a
  // text such as "nickname foo is already registered."
  std::optional<ManualNickServOutcome> OnNotice(std::string_view raw) {
    std::string text = NickServText(raw);
    last_notice_ = RedactedNickServNotice(text, req_);
    if (!last_notice_.empty()) Report("notice", last_notice_);
    const std::string& action = req_.Action;

    // Atheme's wording is "<nick> is not a registered nickname".
    if (action == kNickServVerify &&
        (Contains(text, "isn't registered") || Contains(text, "is not registered") ||
         Contains(text, "not registered") || Contains(text, "is not a registered"))) {
      return Fail(Error::New(std::string(kNotRegistered)));
    }
    Duration wait{};
    if (IsWaitDemand(raw, text, &wait)) {
      if (retried_) {
        return Fail(Errorf(
            "NickServ still requires a waiting period after one retry. The existing nick and "
            "password are unchanged. Notice: {}",
            last_notice_));
      }
      // Exactly 65 s is still sat out; a longer demand fails at once instead of running towards
      // kRegisterLimit.
      if (wait > kNickServMaxRegisterWait) {
        return Fail(
            Errorf("NickServ requires more than 65 seconds of connection time, exceeding this "
                   "registration session limit. Notice: {}",
                   last_notice_));
      }
      // timer_ stays joinable until Disarm, so a repeated demand does not restart a running wait.
      if (!timer_.joinable()) Arm(wait);
      return std::nullopt;
    }
    // Atheme has no CONFIRM. Its form of the request names the account and is accepted only
    // from a logged-in user, so IDENTIFY goes first; the verified key brings the login numeric.
    if (action == kNickServConfirm && !verify_fallback_sent_ &&
        (Contains(text, "invalid command") || Contains(text, "unknown command"))) {
      // Set before sending, so the fallback runs once. identify_sent_ keeps the acceptance branch
      // below from sending the password again.
      verify_fallback_sent_ = true;
      identify_sent_ = true;
      Error err = ToNickServ("IDENTIFY " + req_.Password);
      if (!err) err = ToNickServ("VERIFY REGISTER " + req_.Nick + " " + req_.Code);
      if (err) return Fail(err);
      return std::nullopt;
    }
    if (verify_fallback_sent_ && !accepted_) {
      // Identified to an unverified account is not yet the confirmation.
      if (IsNickServIdentifySuccess(raw)) return std::nullopt;
      // This phrase is not among the shared failure phrases, so it is tested here while the
      // fallback awaits its answer.
      if (Contains(text, "verification failed"))
        return Fail(Errorf("NickServ rejected the request. Notice: {}", last_notice_));
    }
    // A mode change such as "MODE nick :+r" has "+r" as its whole text and counts as a login.
    if (IsNickServIdentifySuccess(raw) || text == "+r") {
      Report("identified");
      return Succeed(true);
    }
    // A refusal that also says the nick is already registered is held back here, so that register
    // gets its own error below.
    if (IsNickServIdentifyFailure(raw) ||
        (IsNickServRegisterFailure(raw) && !IsNickServAlreadyRegistered(raw))) {
      return Fail(Errorf("NickServ rejected the request. Notice: {}", last_notice_));
    }
    if (action == kNickServRegister && IsNickServAlreadyRegistered(raw)) {
      return Fail(Error::New("nick is already registered; use existing NickServ credentials"));
    }
    bool accepted =
        (action == kNickServRegister && IsNickServRegisterSuccess(raw)) ||
        (action == kNickServConfirm && (Contains(text, "confirmed") || Contains(text, "success") ||
                                        Contains(text, "verified") || Contains(text, "activated")));
    if (accepted) {
      if (!identify_sent_) {
        identify_sent_ = true;
        // Set before the write, so that a failed IDENTIFY still reports Pending: NickServ has
        // accepted by then.
        pending_ = true;
        if (Error err = ToNickServ("IDENTIFY " + req_.Password)) return Fail(err);
      }
      pending_ = true;
      // From here the dialogue waits for the login. If the connection drops first, Exchange
      // returns the pending result; if the context ends first, it returns the unconfirmed error
      // with Pending set.
      accepted_ = true;
      // Services that logged us in before the code was verified need not log us in again.
      if (logged_in_) {
        Report("identified");
        return Succeed(true);
      }
      return std::nullopt;
    }
    // Once NickServ accepted, its follow-up chatter ("thank you for verifying ...") must not
    // end the wait for the identification.
    if (!accepted_ &&
        (Contains(text, "email") || Contains(text, "confirmation") || Contains(text, "activate") ||
         Contains(text, "verify") || Contains(text, "code"))) {
      // For register, a notice such as "check your email for the code" ends the session as pending
      // without a login. For verify it just marks the result, and the wait goes on.
      pending_ = true;
      if (action != kNickServVerify) return Succeed(false);
    }
    return std::nullopt;
  }

  // The references are borrowed: context, connection, request and clock must outlive the dialogue
  // and its threads.
  const Context& ctx_;
  IRCConn& conn_;
  const NickServRequest& req_;
  Clock& clock_;
  SteadyClock::time_point io_deadline_;
  std::shared_ptr<Mailbox> mail_ = std::make_shared<Mailbox>();
  DoneRegistration done_reg_;
  std::thread reader_;
  std::thread timer_;
  CancelFunc cancel_timer_;
  Clock::time_point welcome_{};
  std::string last_notice_;
  bool pending_ = false;
  // Narrower than pending_: NickServ took the registration or the code, not merely asked for one.
  bool accepted_ = false;
  bool identify_sent_ = false;
  bool retried_ = false;
  bool verify_fallback_sent_ = false;
  bool logged_in_ = false;  // a 900 before the code was verified
};

}  // namespace

Error ValidateNickServRequest(const NickServRequest& r) {
  // The password is required for confirm as well, because the dialogue identifies once the code is
  // accepted.
  if (!validField(r.Nick) || !validField(r.Password) || !validHost(r.Host) || r.Port < 1 ||
      r.Port > 65535) {
    return Error::New("invalid NickServ configuration");
  }
  if (r.Action == kNickServRegister) {
    // validField sees the untrimmed address, so one with a leading space is refused even though
    // its trimmed form parses.
    if (!IsPlainMailAddress(Trim(r.Email)) || !validField(r.Email))
      return Error::New("valid registration email required");
  } else if (r.Action == kNickServConfirm) {
    if (!validField(r.Code)) return Error::New("invalid confirmation code");
  } else if (r.Action != kNickServVerify) {
    return Error::New("invalid NickServ action");
  }
  return {};
}

bool IsPlainMailAddress(std::string_view text) {
  // Splitting at the last "@" leaves an earlier one in the local part, where dotAtom rejects it:
  // "a@b@c" gives "a@b" and fails.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  return dotAtom(local) && (dotAtom(domain) || domainLiteral(domain));
}

Result<std::string> NewNickServPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%_-";
  static_assert(kAlphabet.size() == 64);
  // 18 characters of 6 bits each make 108 random bits. The alphabet holds nothing validField
  // refuses, so the result fits a request.
  auto bytes = RandomBytes(18);
  if (!bytes.ok()) return bytes.error();
  std::string out;
  // 256 is a multiple of 64, so the low six bits of a uniform byte are uniform.
  for (unsigned char b : *bytes) out += kAlphabet[b & 63];
  return out;
}

std::string RedactedNickServNotice(std::string_view notice, const NickServRequest& request) {
  static const RE2 kLink("(?i)https?://[^\\s]+");
  static const RE2 kMail("(?i)[a-z0-9._%+\\-]+@[a-z0-9.\\-]+\\.[a-z]{2,}");
  static const RE2 kKeyed(
      "(?i)\\b(code|token|password|passcode|key)\\s*(?:is\\s+|[:=]\\s*)([^\\s]+)");
  // The minimum of 6 characters spares short words: "verify it" stays, while "confirm 12ab34"
  // becomes "confirm [redacted]".
  static const RE2 kVerb("(?i)\\b(confirm|verify|activate)\\s+([a-z0-9_\\-]{6,})\\b");
  // Notice and secrets are both lower-cased, so a secret echoed in another case is still found.
  // The exact values go first, before the patterns rewrite the text around them.
  std::string s = ToLower(notice);
  for (const std::string* secret : {&request.Password, &request.Email, &request.Code}) {
    if (!secret->empty()) s = ReplaceAll(s, ToLower(*secret), "[redacted]");
  }
  RE2::GlobalReplace(&s, kLink, "[link redacted]");
  RE2::GlobalReplace(&s, kMail, "[email redacted]");
  RE2::GlobalReplace(&s, kKeyed, "\\1 [redacted]");
  RE2::GlobalReplace(&s, kVerb, "\\1 [redacted]");
  // Cutting comes last; done earlier it could split a secret at the limit, and the remaining half
  // would no longer match.
  return Trim(cutAndClean(s, kMaxNoticeRunes));
}

Error UnconfirmedNickServError(std::string_view last_notice) {
  if (last_notice.empty()) return Errorf("{} No NickServ reply was recognized.", kUnconfirmed);
  return Errorf("{} Last NickServ notice: {}", kUnconfirmed, last_notice);
}

ManualNickServOutcome ManualNickServ(const Context& parent, const NickServRequest& request,
                                     const ManualNickServOptions& options) {
  if (Error err = ValidateNickServRequest(request)) return {{}, err};
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  Duration limit = request.Action == kNickServRegister ? kRegisterLimit : kShortLimit;
  auto [ctx, cancel] = WithTimeout(parent, limit);
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_return{cancel};

  auto report = [&](const char* kind) {
    if (request.OnProgress) request.OnProgress({kind, {}, 0});
  };
  report("connecting");
  if (ctx.Done()) return {{}, Wrapf(ctx.Err(), "secure IRC connection failed: {}")};
  auto conn = IRCConn::DialTLS(request.Host, request.Port, kConnectTimeout,
                               IRCTLSConfigWithRoots(request.Host, nullptr));
  if (!conn.ok()) return {{}, Wrapf(conn.error(), "secure IRC connection failed: {}")};
  // Counted from after the dial, whereas ctx runs from before it. With a 3 s dial and the 22 s
  // limit, ctx ends 19 s from here, ahead of the read deadline at 21 s; after a dial under 1 s the
  // read deadline comes first.
  SteadyClock::time_point io_deadline = SteadyClock::now() + limit - 1s;
  report("connected");
  std::function<void()> stop_watch = CloseConnOnContext(ctx, conn->get());
  ManualNickServOutcome out;
  {
    // The connection is closed before this scope ends, so that the reader leaves ReadLine and the
    // destructor's join need not wait for io_deadline.
    Dialogue dialogue(ctx, **conn, request, clock, io_deadline);
    out = dialogue.Run();
    (*conn)->Close();
  }
  // The watcher was given a raw pointer, so it is stopped before `conn` is destroyed.
  stop_watch();
  return out;
}

}  // namespace pellomira::transfer
