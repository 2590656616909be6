// Reverse (passive) DCC: a bot that cannot accept connections offers port 0 and a token; we
// listen, tell the bot our address and port, and take the bot's connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/irc/conn.h"
#include "transfer/irc/dcc_offer.h"
#include "transfer/irc/options.h"
#include "transfer/irc/session.h"

namespace pellomira::transfer {

// The bot gets at least this long to connect, whatever DCCTimeout says.
inline constexpr Duration kMinReverseDCCWait = std::chrono::seconds(90);

// An IPv4 TCP listener that closes when it goes away.
class DCCListener {
 public:
  DCCListener(int fd, std::string host, int port);
  ~DCCListener();
  DCCListener(const DCCListener&) = delete;
  DCCListener& operator=(const DCCListener&) = delete;
  int Port() const { return port_; }
  // Takes the first connection before `deadline`; its address ("ip:port") goes to `peer`.
  // Errors: ctx's error when it ends, "accept tcp HOST:PORT: i/o timeout" (wraps
  // kErrIOTimeout), the platform's accept error.
  pellomira::Result<std::unique_ptr<IRCConn>> Accept(const Context& ctx,
                                                     SteadyClock::time_point deadline,
                                                     std::string* peer = nullptr);
  void Close();

 private:
  // Shared with a cancellation callback that may still run after Accept returned.
  struct Socket {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<Socket> socket_;
  std::string host_;
  int port_;
};

// Binds trimmed ListenHost (or "0.0.0.0"). With PortMin and PortMax both above 0, the first
// free port of the range (bounds in either order), else one the system chooses. Errors:
// "reverse_dcc_listen_range_failed: <last bind error>", the bind error of an ephemeral port.
pellomira::Result<std::unique_ptr<DCCListener>> ListenReverseDCC(const XDCCOptions& options);

// One GET of a public-IP echo service: the status and at most the first 128 body bytes.
struct EchoAnswer {
  long status = 0;
  std::string body;
};
using EchoFetch = std::function<pellomira::Result<EchoAnswer>(const Context&, const std::string&)>;

// Asks echo services for our public IPv4 address and remembers a good answer for 30 minutes.
// Thread-safe; one per process (DefaultPublicIPDetector), tests make their own.
class PublicIPDetector {
 public:
  // `fetch` defaults to an HTTP GET with a 4-second limit.
  explicit PublicIPDetector(Clock& clock = SystemClock(), EchoFetch fetch = nullptr);
  // The cached address when younger than 30 minutes; else PELLOMIRA_DCC_PUBLIC_IP_URL (when
  // set) and then `services`, in order, until one answers with a public IPv4 address. Errors:
  // the last source's ("URL returned HTTP 503", "URL returned non-public IPv4 \"10.0.0.5\"",
  // transport errors), "no public IP detection services configured".
  pellomira::Result<std::array<uint8_t, 4>> Detect(const Context& ctx,
                                                   const std::vector<std::string>& services);

 private:
  Clock& clock_;
  EchoFetch fetch_;
  std::mutex mu_;
  std::optional<std::array<uint8_t, 4>> cached_;
  Clock::time_point cached_at_{};
};

PublicIPDetector& DefaultPublicIPDetector();

// The address we tell the bot: a valid configured PublicIP, else the detected public address,
// else the IRC connection's local IPv4 address, else 0 ("0.0.0.0").
struct AdvertisedAddress {
  uint32_t value = 0;  // network byte order read as a number: a.b.c.d = a<<24 | b<<16 | c<<8 | d
  std::string text = "0.0.0.0";
};
AdvertisedAddress DetectReverseDCCAdvertiseIP(const Context& ctx, const IRCConn* irc,
                                              const XDCCOptions& options,
                                              PublicIPDetector& detector);

// "\x01DCC SEND <name> <address> <port> <size> <token>\x01"; a name with a space is quoted.
std::string FormatDCCSendReply(const DCCOffer& offer, uint32_t address, int port);

// "reverse_dcc_port_forward_required: port=N advertised_ip=A".
std::string ReverseDCCHelpMessage(const std::string& advertised_ip, int port);
// "reverse_dcc_timeout: reverse_dcc_port_forward_required: ..."; wraps kErrReverseDCCTimeout.
Error ReverseDCCTimeoutError(const std::string& advertised_ip, int port);
// A time-out (by identity or by "timeout" in its text) becomes ReverseDCCTimeoutError; any other
// error stays as it is.
Error WrapReverseDCCAcceptError(Error err, const std::string& advertised_ip, int port);

// Listens, sends the bot our DCC SEND reply and takes the first connection within `wait` (the
// listener is closed on every return; the peer is not compared with the bot's address, which IRC
// hosts usually cloak). Errors: the listen errors, the reply's write error,
// ReverseDCCTimeoutError, other accept errors, ctx's error.
pellomira::Result<std::unique_ptr<IRCConn>> AcceptReverseDCC(XDCCSession& session,
                                                             const DCCOffer& offer, Duration wait);

}  // namespace pellomira::transfer
