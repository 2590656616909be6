/*
 * Obtains client credentials over the register API: RunPairingFlow starts a pairing, prints the
 * code through PairingIO, then polls with that start's PairingID until a final status.
 * WithDefaults fills unset hooks first, so the loop can use both without checks.
 * ConsoleRegisterStartRequest and PairingPageURL also serve Service::PairAndMaybeRun in
 * service.cc, so a change to them reaches both pairing paths.
 */
#include "app/pairing.h"

#include <cstdio>

#include "api/client.h"
#include "api/protocol.h"
#include "app/pairing_banner.h"
#include "base/strings.h"
#include "config/persist.h"

namespace pellomira::app {
namespace {

constexpr std::chrono::seconds kDefaultPollInterval{3};

PairingIO WithDefaults(PairingIO io) {
  if (!io.write_stdout) {
    io.write_stdout = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!io.clock) io.clock = &SystemClock();
  return io;
}

}  // namespace

std::string PairingPageURL(std::string_view server_base_url) {
  // Strips repeatedly, so "host//" gives "host/clients/new" with a single slash; an input of
  // slashes alone ends up empty and gives "/clients/new".
  while (!server_base_url.empty() && server_base_url.back() == '/') {
    server_base_url.remove_suffix(1);
  }
  return std::string(server_base_url) + "/clients/new";
}

api::RegisterStartRequest ConsoleRegisterStartRequest(const config::Config& cfg,
                                                      const buildinfo::Info& info) {
  return {.ClientName = cfg.ClientName,
          .Platform = info.Platform,
          .Arch = info.Arch,
          .Version = info.Version,
          .Variant = info.Variant,
          .BuildCommit = info.BuildCommit,
          .BuildDate = info.BuildDate,
          .Protocol = api::NewClientProtocolInfo(cfg.InstanceID)};
}

Error RunPairingFlow(config::Config* cfg, const buildinfo::Info& info,
                     const localization::Localizer* localizer) {
  return RunPairingFlow(cfg, info, localizer, PairingIO{});
}

Error RunPairingFlow(config::Config* cfg, const buildinfo::Info& info,
                     const localization::Localizer* localizer, const PairingIO& hooks) {
  if (cfg == nullptr) return Error::New("config missing");
  PairingIO io = WithDefaults(hooks);
  static const localization::Localizer kEnglish("en");
  if (localizer == nullptr) localizer = &kEnglish;

  const Context ctx = Context::Background();
  api::Client client(cfg->ServerBaseURL, "", "");
  auto start = client.RegisterStart(ctx, ConsoleRegisterStartRequest(*cfg, info));
  if (!start.ok()) return start.error();

  if (cfg->PrintCodeOnly) {
    io.write_stdout(start->PairingCode + "\n");
  } else {
    io.write_stdout(
        PairingBanner(localizer, start->PairingCode, PairingPageURL(cfg->ServerBaseURL)));
  }

  std::chrono::seconds interval = start->PollAfterSeconds > 0
                                      ? std::chrono::seconds(start->PollAfterSeconds)
                                      : kDefaultPollInterval;
  for (;;) {
    auto poll = client.RegisterPoll(ctx, {.PairingID = start->PairingID});
    if (!poll.ok()) return poll.error();
    const std::string& status = poll->Status;
    if (status == "PENDING") {
      // A zero keeps the last interval, not the default: start 5, then polls giving 10 and 0,
      // waits 10 s both times.
      if (poll->PollAfterSeconds > 0) interval = std::chrono::seconds(poll->PollAfterSeconds);
      (void)io.clock->Sleep(ctx, interval);  // the background context never ends
      continue;
    }
    if (status == "APPROVED") {
      // Tested before the first write to cfg, so a blank id or token leaves it as it was. Trim
      // serves the test alone; the values are stored untrimmed.
      if (Trim(poll->ClientID).empty() || Trim(poll->ClientToken).empty()) {
        return Error::New("pairing approved but credentials missing");
      }
      cfg->ClientID = poll->ClientID;
      cfg->ClientToken = poll->ClientToken;
      // Set before Persist, which writes the whole config, so the file gets the credentials and
      // their pairing time together.
      cfg->PairedAt = io.clock->Now();
      cfg->RevokedAt.reset();
      return config::Persist(*cfg);
    }
    if (status == "EXPIRED") return Error::New("pairing expired");
    if (status == "REJECTED") return Error::New("pairing rejected");
    return Errorf("unknown pairing status: {}", status);
  }
}

}  // namespace pellomira::app
