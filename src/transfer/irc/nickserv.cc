/*
 * Classifies IRC lines as NickServ answers by searching for known phrases. The predicates share
 * two steps: IsNickServSource decides whether the line concerns NickServ, and NickServText yields
 * its lower-cased text without formatting. The phrase lists overlap, so a line can satisfy several
 * predicates and the caller's order of tests decides. No state is kept between calls.
 */
#include "transfer/irc/nickserv.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "base/strings.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return Contains(text, p); });
}

// The NickServ text of `line` when it comes from NickServ and contains one of `phrases`.
bool nickServSays(std::string_view line, std::initializer_list<std::string_view> phrases) {
  // Phrases have to be lower-case, because NickServText lower-cases the text they are searched in.
  return IsNickServSource(line) && containsAny(NickServText(line), phrases);
}

}  // namespace

std::string NickServText(std::string_view line) {
  std::string text = ParseIRCLine(line).Trailing;
  // A line without trailing text is judged whole, so a bare message can be passed as well.
  if (TrimView(text).empty()) text = std::string(line);
  // Formatting is removed before the comparison, since a bold mark inside a phrase would break the
  // match.
  return ToLower(Trim(StripIRCFormatting(text)));
}

bool IsNickServSource(std::string_view line) {
  std::string nick = IRCPrefixNick(ParseIRCLine(line).Prefix);
  if (nick == "nickserv" || nick == "services" || nick == "service" || nick == "atheme" ||
      Contains(nick, "nickserv")) {
    return true;
  }
  // A server line such as ":server NOTICE me :use /msg NickServ" counts too, so true does not
  // prove who sent it.
  return ContainsFold(line, "nickserv");
}

bool IsNickServIdentifySuccess(std::string_view line) {
  return nickServSays(line, {"you are now identified", "you are now logged in", "password accepted",
                             "now identified", "successfully identified", "successfully logged in",
                             "you are now logged in as"});
}

bool IsNickServIdentifyFailure(std::string_view line) {
  return nickServSays(line, {"incorrect password", "password incorrect", "invalid password",
                             "authentication failed", "identify failed", "you are not identified",
                             "you are not logged in"});
}

bool IsNickServPromptToIdentify(std::string_view line) {
  // The bare word "identify" is broad: "identify failed" matches here and in
  // IsNickServIdentifyFailure.
  return nickServSays(line, {"identify", "authenticate", "registered nick",
                             "this nickname is registered", "please choose a different nick"});
}

bool IsNickServAlreadyRegistered(std::string_view line) {
  // The text "nickname is now registered" does not match, since "now" breaks the phrase;
  // IsNickServRegisterSuccess takes it.
  return nickServSays(line, {"already registered", "already exists", "nickname is registered",
                             "nick is registered"});
}

bool IsNickServRegisterFailure(std::string_view line) {
  return nickServSays(
      line, {"invalid email", "registration failed", "cannot register", "not enough parameters",
             "too many registrations", "email address is invalid"});
}

bool IsNickServRegisterSuccess(std::string_view line) {
  if (!IsNickServSource(line)) return false;
  std::string text = NickServText(line);
  // Denials must be ruled out first: "nick foo is not registered." would pass the loose test at
  // the end.
  if (containsAny(text, {"isn't registered", "is not registered"})) return false;
  if (containsAny(text, {"nickname is now registered", "nick is now registered",
                         "nickname registered.", "nick registered.", "nickname registered ",
                         "nick registered ", "has been registered", "account registered",
                         "registration successful", "registered successfully"})) {
    return true;
  }
  // Catches texts with the nick in the middle, such as "nickname foo registered." It also matches
  // "nickname foo is already registered.", so callers have to ask IsNickServAlreadyRegistered
  // first.
  return containsAny(text, {"nickname ", "nick "}) &&
         containsAny(text, {" registered.", " registered "});
}

bool NickServRegisterWait(std::string_view line, Duration* wait) {
  if (!IsNickServSource(line)) return false;
  std::string text = NickServText(line);
  if (!containsAny(text, {"using this nick for at least", "wait"})) return false;
  Duration d = ParseWaitDuration(text, std::chrono::seconds(30));
  // A zero or negative length also becomes 30 s, so a true result carries a positive wait. On
  // false *wait is left as it was.
  if (d.count() <= 0) d = std::chrono::seconds(30);
  if (wait != nullptr) *wait = d;
  return true;
}

}  // namespace pellomira::transfer
