// One connection to an IRC server, plain or TLS, with a 4096-byte buffered line reader and an
// immediately flushed writer.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "transfer/irc/tls_policy.h"

namespace pellomira::transfer {

inline const Error kErrIOTimeout = Error::Sentinel("i/o timeout");
inline const Error kErrEOF = Error::Sentinel("EOF");
inline const Error kErrNetClosed = Error::Sentinel("use of closed network connection");
inline const Error kErrIRCLineTooLong = Error::Sentinel("irc_line_too_long");

// The longest line a peer may send, line end included; RFC 1459 allows 512 bytes, IRCv3 tags
// 8191 more. A longer one is a protocol error of the connection.
inline constexpr size_t kMaxIRCLineBytes = 8192;

// Reads and writes may run on different threads at the same time; Close() may be called from
// any thread and wakes both.
class IRCConn {
 public:
  // Connects to IRCDialAddress(host, port) within `timeout`, bound to `ctx`. Errors read like
  // Go's: "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp ADDR: i/o timeout",
  // "dial tcp: lookup HOST: no such host", "dial tcp ADDR: context canceled".
  static pellomira::Result<std::unique_ptr<IRCConn>> Dial(const Context& ctx,
                                                          const std::string& host, int port,
                                                          Duration timeout);
  // Connects and completes a TLS handshake with `config`, connection and handshake within
  // `timeout` together; not bound to a context. Handshake errors: the verification hook's error,
  // or "tls: failed to verify certificate: x509: ..." and "tls: handshake failed: ...".
  static pellomira::Result<std::unique_ptr<IRCConn>> DialTLS(const std::string& host, int port,
                                                             Duration timeout,
                                                             const IRCTLSConfig& config);
  // Takes over a connected socket (tests use socket pairs).
  static std::unique_ptr<IRCConn> FromFD(int fd);

  ~IRCConn();
  IRCConn(const IRCConn&) = delete;
  IRCConn& operator=(const IRCConn&) = delete;

  // Reads up to and including the next "\n" before `deadline`. A line cut by the deadline stays
  // buffered for the next call. Errors: kErrIOTimeout, kErrEOF (also an unclean TLS end),
  // kErrNetClosed after Close(), the platform error ("read: connection reset by peer"), or
  // "irc_line_too_long: ..." (wraps kErrIRCLineTooLong) once more than kMaxIRCLineBytes arrived
  // without a line end: the buffer never grows past that, and the connection is unusable.
  pellomira::Result<std::string> ReadLine(SteadyClock::time_point deadline);
  // Reads at most `cap` bytes (buffered line data first) before `deadline`; the count read,
  // never 0. Errors as ReadLine's. Used for DCC data connections.
  pellomira::Result<size_t> Read(char* buf, size_t cap, SteadyClock::time_point deadline);
  // Writes all of `data` at once. Errors: kErrNetClosed, "write: broken pipe", ...; with a
  // deadline also kErrIOTimeout when the peer does not take the bytes in time.
  Error Write(std::string_view data,
              SteadyClock::time_point deadline = SteadyClock::time_point::max());
  // Shuts the connection down; blocked reads and writes return. Idempotent, thread-safe.
  void Close();
  // Makes a read that waits for data (now or the next one) return kErrIOTimeout at once, as if
  // its deadline had passed; buffered bytes stay. Thread-safe; writes are not affected.
  void InterruptRead();
  // Drops an interruption that no read has consumed.
  void ClearReadInterrupt();
  // The local end's IPv4 address (an IPv4-mapped IPv6 one counts); none for other families.
  std::optional<std::array<uint8_t, 4>> LocalIPv4() const;
  bool IsTLS() const { return ssl_ != nullptr; }

 private:
  explicit IRCConn(int fd);
  Error Fill(SteadyClock::time_point deadline);
  Error Handshake(SteadyClock::time_point deadline, const IRCTLSConfig& config);
  // `interruptible` waits also end with kErrIOTimeout on InterruptRead().
  Error WaitFor(short events, SteadyClock::time_point deadline, bool interruptible = false);

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd behind InterruptRead()
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;    // OpenSSL calls on one SSL object never run concurrently
  std::mutex write_mu_;  // whole writes are never interleaved
  std::atomic<bool> closed_{false};
  std::string buf_;
};

// Closes `conn` when `ctx` ends. The returned stop function ends the watch without closing; once
// it returned, `conn` is never touched again, so call it before `conn` goes away.
std::function<void()> CloseConnOnContext(const Context& ctx, IRCConn* conn);

}  // namespace pellomira::transfer
