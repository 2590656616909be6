/*
 * Sorts a bot's reply into a refusal kind by fixed phrases, then turns that kind into the error
 * that ends the request. Matching works on lower-cased text with whitespace runs joined into
 * single spaces, so phrases must be written that way. The original text goes into the error.
 */
#include "transfer/irc/bot_refusal.h"

#include <string>

#include "base/strings.h"
#include "transfer/irc/errors.h"

namespace pellomira::transfer {
namespace {

bool containsAny(std::string_view norm, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (Contains(norm, p)) return true;
  }
  return false;
}

// "... (150 seconds remaining until timeout)": the first number followed by "second".
Duration namedSeconds(std::string_view norm) {
  for (size_t i = 0; i < norm.size(); ++i) {
    // Only the first digit of a run starts a number, so "150" is never read as "50".
    if (norm[i] < '0' || norm[i] > '9' || (i > 0 && norm[i - 1] >= '0' && norm[i - 1] <= '9')) {
      continue;
    }
    size_t end = i;
    while (end < norm.size() && norm[end] >= '0' && norm[end] <= '9') ++end;
    long long n = 0;
    // At most nine digits are accepted, which keeps the value far from overflow; a longer run is
    // skipped.
    if (end - i <= 9 && ParseInt64(norm.substr(i, end - i), n) &&
        norm.substr(end).starts_with(" second")) {
      return std::chrono::seconds(n);
    }
    i = end;
  }
  return Duration::zero();
}

}  // namespace

std::optional<BotRefusal> ClassifyBotRefusal(std::string_view text) {
  std::string norm = ToLower(Join(Fields(text), " "));
  if (Contains(norm, "invalid pack number")) return BotRefusal{BotRefusalKind::kInvalidPack};
  // Tested before the denials: "XDCC SEND denied, you already have that item queued" is pending,
  // though it also matches phrases below.
  if (containsAny(norm, {"you already requested that pack", "you already have that item queued"})) {
    return BotRefusal{BotRefusalKind::kPending};
  }
  if (Contains(norm, "you have a dcc pending")) {
    return BotRefusal{BotRefusalKind::kReminder, namedSeconds(norm)};
  }
  if (containsAny(norm,
                  {"xdcc send denied", "no new connections are made", "exceeded my transfer limit",
                   "denied, you already have", "queue of size"})) {
    // This matters for "queue of size", which alone proves nothing: "queue of size 10 is full" is
    // a denial, "added to queue of size 10" is not. The other phrases each satisfy it themselves.
    if (Contains(norm, "denied") || Contains(norm, "no new connections") ||
        Contains(norm, "transfer limit") || Contains(norm, "is full")) {
      return BotRefusal{BotRefusalKind::kDenied};
    }
  }
  return std::nullopt;
}

Error BotRefusalError(const BotRefusal& refusal, std::string_view text, Duration fallback) {
  XDCCBotRefusalError e{.Message = std::string(text)};
  switch (refusal.Kind) {
    case BotRefusalKind::kInvalidPack:
      return NewXDCCInvalidPackError(std::move(e));
    case BotRefusalKind::kDenied:
      return NewXDCCRequestDeniedError(std::move(e));
    case BotRefusalKind::kPending:
    case BotRefusalKind::kReminder:
      e.RetryAfter = refusal.RetryAfter > Duration::zero() ? refusal.RetryAfter : fallback;
      return NewXDCCOfferPendingError(std::move(e));
  }
  // Reached only by a value outside the enum, since each case above returns.
  return NewXDCCRequestDeniedError(std::move(e));
}

}  // namespace pellomira::transfer
