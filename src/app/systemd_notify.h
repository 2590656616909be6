// Tells systemd (a Type=notify unit) when the client is ready, when it stops, and what it does.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "observe/state.h"

namespace pellomira::app {

// "READY=1" with the first status line. Call once the web interface listens (console mode: once
// the worker starts).
void NotifyReady();
// "STOPPING=1": shutdown has begun.
void NotifyStopping();

// The one-line state for STATUS=: "downloading NAME 42 %", "pairing: enter code CODE",
// "idle, connected to URL", "not connected to URL".
std::string ServiceStatusLine(const observe::Snapshot& s);

// Sends STATUS= whenever the line changes (checked every 2 s) until `ctx` ends or the reporter
// goes away. Starts no task without NOTIFY_SOCKET.
class ServiceStatusReporter {
 public:
  ServiceStatusReporter(std::shared_ptr<observe::State> state, const Context& ctx);
  ~ServiceStatusReporter();
  ServiceStatusReporter(const ServiceStatusReporter&) = delete;
  ServiceStatusReporter& operator=(const ServiceStatusReporter&) = delete;

 private:
  CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace pellomira::app
