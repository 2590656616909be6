/*
 * Reports the process state to systemd through sd_notify. The two lifecycle messages go out on
 * demand, while a reporter thread builds a status line from a state snapshot every two seconds and
 * sends it when it differs from the last. Both paths go through one send function, which drops
 * messages without a notify socket.
 */
#include "app/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace pellomira::app {
namespace {

bool notifySocketSet() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void send(const std::string& message) {
  if (!notifySocketSet()) return;
  int rc = sd_notify(0, message.c_str());
  // sd_notify returns a negative errno, hence the sign change; a failure is only logged.
  if (rc < 0) Logf("systemd notification failed: {}", std::strerror(-rc));
}

}  // namespace

void NotifyReady() { send("READY=1"); }

void NotifyStopping() { send("STOPPING=1"); }

// The first match wins: a download hides pairing, and pairing hides the connection.
std::string ServiceStatusLine(const observe::Snapshot& s) {
  if (s.ActiveDownload) {
    const observe::DownloadSnapshot& d = *s.ActiveDownload;
    std::string line = "downloading " + std::filesystem::path(d.Target).filename().string();
    if (d.Total > 0) {
      double percent = 100.0 * static_cast<double>(d.Downloaded) / static_cast<double>(d.Total);
      // Rounded down: 999 of 1000 bytes gives 99.9 and shows 99 %.
      line += " " + std::to_string(static_cast<int>(std::floor(percent))) + " %";
    }
    return line;
  }
  if (s.PairingActive) {
    return s.PairingCode.empty() ? "pairing" : "pairing: enter code " + s.PairingCode;
  }
  if (s.Connected) return "idle, connected to " + s.ServerURL;
  return "not connected to " + s.ServerURL;
}

ServiceStatusReporter::ServiceStatusReporter(std::shared_ptr<observe::State> state,
                                             const Context& ctx) {
  if (!notifySocketSet() || !state) return;
  std::pair<Context, CancelFunc> child = WithCancel(ctx);
  cancel_ = child.second;
  Context task_ctx = child.first;
  task_ = std::jthread([state = std::move(state), ctx = task_ctx] {
    std::string last;
    while (true) {
      std::string line = ServiceStatusLine(state->Snapshot());
      if (line != last) {
        send("STATUS=" + line);
        last = line;
      }
      if (SleepFor(ctx, std::chrono::seconds(2))) return;
    }
  });
}

ServiceStatusReporter::~ServiceStatusReporter() {
  // task_ is destroyed right after this body and joins; without the cancellation that join would
  // last until the parent context ends.
  if (cancel_) cancel_();
}

}  // namespace pellomira::app
