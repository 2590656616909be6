// The console pairing flow: show a pairing code, poll until the user approved it, store the
// credentials.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "localization/localizer.h"

namespace pellomira::app {

// The outside world of the console flow; tests replace it.
struct PairingIO {
  // Receives everything meant for standard output (default: written and flushed at once).
  std::function<void(std::string_view)> write_stdout;
  // The current time and the waits between two polls (default: SystemClock()).
  Clock* clock = nullptr;
};

// The address of the server's pairing page: the base URL without trailing slashes and
// "/clients/new".
std::string PairingPageURL(std::string_view server_base_url);

// The pairing start request of the console flow: client name and instance id from `cfg`, the
// build values as they are, protocol versions 1, 2, 3 and the client's capabilities.
api::RegisterStartRequest ConsoleRegisterStartRequest(const config::Config& cfg,
                                                      const buildinfo::Info& info);

// Pairs through cfg->ServerBaseURL with a client that holds no credentials (60 s per request):
// asks for a code, prints it (the bare code and a line feed with PrintCodeOnly, else the
// banner in the localizer's language, English when null), polls at once and then every
// poll_after_seconds (3 s when the server gives none, a later positive value takes over) until
// a final answer. On approval stores the id and token as received, sets PairedAt to now (UTC),
// clears RevokedAt (AuthPausedAt stays), persists `cfg` and returns the persistence result.
// Errors: the start or poll request's error unchanged, "pairing expired", "pairing rejected",
// "pairing approved but credentials missing" (id or token blank), "unknown pairing status: S".
// `cfg` is changed only on approval. Blocks the calling thread; not cancellable (the caller
// ends the process on an interrupt).
Error RunPairingFlow(config::Config* cfg, const buildinfo::Info& info,
                     const localization::Localizer* localizer);
Error RunPairingFlow(config::Config* cfg, const buildinfo::Info& info,
                     const localization::Localizer* localizer, const PairingIO& io);

}  // namespace pellomira::app
