// The bot's explicit answers that end a request at once: an unknown pack, a refusal, or an
// earlier offer of the same pack that the bot still holds. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace pellomira::transfer {

enum class BotRefusalKind {
  kInvalidPack,  // "Invalid Pack Number, Try Again"
  kDenied,       // "XDCC SEND denied, ...", no new connections, transfer limit, queue full
  kPending,      // "You already requested that pack", "You have a DCC pending ... (N seconds"
  kReminder,     // "You have a DCC pending": like kPending, but also sent for older offers
};

struct BotRefusal {
  BotRefusalKind Kind;
  Duration RetryAfter{0};  // the seconds a pending-offer reminder names; 0 when none
};

// Classifies one text the bot sent to us (formatting stripped, trimmed); none for every text
// that is not such an answer.
std::optional<BotRefusal> ClassifyBotRefusal(std::string_view text);

// The error that ends the request: NewXDCCInvalidPackError, NewXDCCRequestDeniedError or
// NewXDCCOfferPendingError with the text; a pending offer without named seconds gets
// `fallback` as its retry time.
Error BotRefusalError(const BotRefusal& refusal, std::string_view text, Duration fallback);

}  // namespace pellomira::transfer
