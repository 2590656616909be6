/*
 * Opens a TCP socket, optionally wraps it in TLS, and moves lines or raw bytes over it with a
 * deadline on each wait. The static dial functions produce an owned descriptor, and for TLS the
 * handshake must succeed before a connection is handed out. Reads and writes follow one pattern:
 * try the call first, and only when it would block go to WaitFor, then try again. Bytes read ahead
 * of the caller sit in buf_, which ReadLine and Read both drain, so one thread at a time may read.
 * The closed_ flag is shared by all threads and turns the result of a local shutdown into
 * kErrNetClosed.
 */
#include "transfer/irc/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "transfer/irc/address.h"

namespace pellomira::transfer {
namespace {

constexpr size_t kBufferSize = 4096;

// Returns the timeout for one poll. Zero means the deadline has passed, and less than a full
// millisecond left counts as passed. The added 1 makes up for the truncated fraction, so poll does
// not wake just before the deadline. With a cap of 100, 250 ms left gives 100 and 40 ms left gives
// 41.
int remainingMillis(SteadyClock::time_point deadline, int cap_ms) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, cap_ms));
}

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, because
// entries left behind would make SSL_get_error misjudge a later call.
std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unexpected EOF";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Blocks SIGPIPE on this thread while OpenSSL writes to a socket a peer may have closed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so the destructor must not
    // swallow it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{};
      // Drains the signal raised by the guarded write while it is still blocked. Restoring the
      // mask first would deliver it, and its default action ends the process.
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Tries one address and returns a connected, non-blocking descriptor that the caller owns; the
// failure paths close it. A null `ctx` leaves only the deadline to end the wait.
pellomira::Result<int> connectOne(const Context* ctx, const addrinfo* ai,
                                  SteadyClock::time_point deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Errno("socket", "", errno);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int code = errno;
    close(fd);
    return Error::WithErrno(code, "connect: " + ErrnoText(code));
  }
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      close(fd);
      return ctx->Err();
    }
    // Waiting in slices of at most 100 ms lets the loop notice an ended context soon.
    int wait = remainingMillis(deadline, 100);
    if (wait == 0) {
      close(fd);
      return kErrIOTimeout;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, wait) > 0) break;
  }
  // Poll also reports a refused connection as ready, so only SO_ERROR tells success from failure.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) {
    close(fd);
    return Error::WithErrno(so_error, "connect: " + ErrnoText(so_error));
  }
  return fd;
}

pellomira::Result<int> dialTCP(const Context* ctx, const std::string& host, int port,
                               SteadyClock::time_point deadline) {
  std::string addr = IRCDialAddress(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Errorf("dial tcp: lookup {}: {}", host, why);
  }
  // The addresses are tried in the resolver's order under one common deadline, and the error
  // reported is that of the last one tried.
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ctx, ai, deadline);
    if (fd.ok()) {
      freeaddrinfo(list);
      return *fd;
    }
    last = fd.error();
    // After a timeout the shared deadline is used up, and after a cancel nobody wants the result,
    // so further addresses are pointless.
    if (Is(last, kErrIOTimeout) || (ctx != nullptr && ctx->Done())) break;
  }
  freeaddrinfo(list);
  if (!last) last = Error::New("no addresses");
  return Wrapf(last, "dial tcp {1}: {0}", addr);
}

TLSConnectionState peerState(SSL* ssl) {
  TLSConnectionState state;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    // The chain is borrowed from the SSL object. The extra reference lets each entry free its
    // certificate on its own, even after the connection is gone.
    X509_up_ref(cert);
    state.PeerCertificates.emplace_back(cert, X509_free);
  }
  return state;
}

}  // namespace

pellomira::Result<std::unique_ptr<IRCConn>> IRCConn::Dial(const Context& ctx,
                                                          const std::string& host, int port,
                                                          Duration timeout) {
  auto fd = dialTCP(&ctx, host, port, SteadyClock::now() + timeout);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<IRCConn>(new IRCConn(*fd));
}

pellomira::Result<std::unique_ptr<IRCConn>> IRCConn::DialTLS(const std::string& host, int port,
                                                             Duration timeout,
                                                             const IRCTLSConfig& config) {
  SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  auto fd = dialTCP(nullptr, host, port, deadline);
  if (!fd.ok()) return fd.error();
  // The connection owns the descriptor before the handshake starts, so a failed handshake closes
  // it through the destructor.
  std::unique_ptr<IRCConn> conn(new IRCConn(*fd));
  Error err = conn->Handshake(deadline, config);
  if (err) return err;
  return conn;
}

std::unique_ptr<IRCConn> IRCConn::FromFD(int fd) {
  // Keeps the existing flags and adds non-blocking mode. The descriptor now belongs to the
  // connection, which closes it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<IRCConn>(new IRCConn(fd));
}

Error IRCConn::Handshake(SteadyClock::time_point deadline, const IRCTLSConfig& config) {
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  if (!config.InsecureSkipVerify) {
    if (config.Roots) {
      // SSL_CTX_set_cert_store takes over one reference, so one is added for it; otherwise freeing
      // the context would take away the one held by `config`.
      X509_STORE_up_ref(config.Roots.get());
      SSL_CTX_set_cert_store(ssl_ctx_, config.Roots.get());
    } else {
      SSL_CTX_set_default_verify_paths(ssl_ctx_);
    }
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ssl_ = SSL_new(ssl_ctx_);
  SSL_set_fd(ssl_, fd_);
  const std::string& name = config.ServerName;
  bool ip = IsIPLiteral(name);
  // Server name indication carries host names only, so an IP literal is left out here and is
  // matched against the certificate's IP entries below.
  if (!ip && !name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (!config.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // Only the subject alternative names count for a host name; a match in the subject's common
    // name is not accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int why = SSL_get_error(ssl_, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      // The handshake may need to read or write at any step, whatever the last step was, so the
      // wait follows what OpenSSL asks for.
      Error err = WaitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (Is(err, kErrIOTimeout)) return Error::New("tls: handshake timeout: i/o timeout");
      if (err) return err;
      continue;
    }
    // A rejected certificate also ends SSL_connect with a general failure. Looking at the verify
    // result first gives the caller the specific reason.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("tls: failed to verify certificate: x509: {}",
                    X509_verify_cert_error_string(verify));
    }
    return Errorf("tls: handshake failed: {}", sslErrorText());
  }
  // The hook runs after the handshake in both verification modes, and its error makes DialTLS drop
  // the connection.
  if (config.VerifyPeerCertificate) return config.VerifyPeerCertificate(peerState(ssl_));
  return {};
}

IRCConn::IRCConn(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

IRCConn::~IRCConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed here. No other thread may still be using the connection.
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Shuts the socket down but keeps the descriptor open until the destructor, so a thread still in
// poll or recv cannot hit a reused number. The flag is set before the shutdown, so a read that
// wakes with 0 bytes finds it and reports kErrNetClosed, not kErrEOF.
void IRCConn::Close() {
  if (closed_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);
}

void IRCConn::InterruptRead() {
  uint64_t one = 1;
  // The eventfd adds up its writes and one read resets it to zero, so several interruptions before
  // a wait end just one wait.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void IRCConn::ClearReadInterrupt() {
  uint64_t count;
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &count, sizeof count);
}

std::optional<std::array<uint8_t, 4>> IRCConn::LocalIPv4() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::array<uint8_t, 4> ip;
  if (ss.ss_family == AF_INET) {
    std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
    return ip;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
    std::memcpy(ip.data(), a6.s6_addr + 12, 4);
    return ip;
  }
  return std::nullopt;
}

// Waits until the socket is ready, the deadline passes or the connection is closed. Success also
// covers error and hang-up events, because the caller's next read or write then returns the actual
// error.
Error IRCConn::WaitFor(short events, SteadyClock::time_point deadline, bool interruptible) {
  for (;;) {
    if (closed_) return kErrNetClosed;
    // The cap of one second bounds how long the loop goes without looking at closed_ again.
    int wait = remainingMillis(deadline, 1000);
    if (wait == 0) return kErrIOTimeout;
    pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int rc = poll(p, interruptible && wake_fd_ >= 0 ? 2 : 1, wait);
    // Only the wake descriptor fired. When the socket is ready as well, the data wins and the
    // interruption stays for a later wait.
    if (rc > 0 && p[0].revents == 0) {
      ClearReadInterrupt();
      return kErrIOTimeout;
    }
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Errno("poll", "", errno);
  }
}

// Appends one chunk to buf_. Reading comes before waiting because OpenSSL may already hold
// decrypted bytes that poll on the socket would not show.
Error IRCConn::Fill(SteadyClock::time_point deadline) {
  char chunk[kBufferSize];
  for (;;) {
    if (closed_) return kErrNetClosed;
    short want = POLLIN;
    if (ssl_ != nullptr) {
      // The lock covers the OpenSSL calls and ends before WaitFor, so a reader waiting for data
      // does not hold up a writer.
      std::lock_guard lock(ssl_mu_);
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_ZERO_RETURN) return kErrEOF;
      if (why == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      // No errno means the peer ended the TCP stream without a TLS close message, which is treated
      // as a plain end.
      if (why == SSL_ERROR_SYSCALL && errno == 0) {
        ERR_clear_error();
        return closed_ ? kErrNetClosed : kErrEOF;
      }
      if (why == SSL_ERROR_SYSCALL) return Error::WithErrno(errno, "read: " + ErrnoText(errno));
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        return closed_ ? kErrNetClosed : Errorf("read: {}", sslErrorText());
      }
    } else {
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return closed_ ? kErrNetClosed : kErrEOF;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return closed_ ? kErrNetClosed : Error::WithErrno(errno, "read: " + ErrnoText(errno));
      }
    }
    Error err = WaitFor(want, deadline, true);
    if (err) return err;
  }
}

pellomira::Result<std::string> IRCConn::ReadLine(SteadyClock::time_point deadline) {
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    // When no newline is found, `nl` is npos, the largest size_t, so the buffer size decides. A
    // newline at index 8191 ends a line of 8192 bytes and is accepted; one at index 8192 is
    // refused.
    if (nl >= kMaxIRCLineBytes && (nl != std::string::npos || buf_.size() > kMaxIRCLineBytes)) {
      return Wrapf(kErrIRCLineTooLong, "{}: more than {} bytes without a line end",
                   kMaxIRCLineBytes);
    }
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    // The next search starts at the new bytes, so a line arriving in small pieces is not scanned
    // from its start each time.
    scanned = buf_.size();
    Error err = Fill(deadline);
    if (err) return err;
  }
}

// `cap` must be above zero, since a recv result of 0 is taken as the end of the stream. Bytes that
// have already arrived are returned even when the deadline has passed.
pellomira::Result<size_t> IRCConn::Read(char* buf, size_t cap, SteadyClock::time_point deadline) {
  if (buf_.empty() && ssl_ == nullptr) {
    // Straight into the caller's buffer: a DCC stream is read in large pieces.
    for (;;) {
      if (closed_) return kErrNetClosed;
      ssize_t n = recv(fd_, buf, cap, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return closed_ ? kErrNetClosed : kErrEOF;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return closed_ ? kErrNetClosed : Error::WithErrno(errno, "read: " + ErrnoText(errno));
      }
      if (Error err = WaitFor(POLLIN, deadline, true)) return err;
    }
  }
  if (buf_.empty()) {
    if (Error err = Fill(deadline)) return err;
  }
  size_t n = std::min(cap, buf_.size());
  std::memcpy(buf, buf_.data(), n);
  buf_.erase(0, n);
  return n;
}

Error IRCConn::Write(std::string_view data, SteadyClock::time_point deadline) {
  // Held across the waits too, so a second writer cannot slip bytes into a line that is only
  // partly sent. On an error or timeout the front of `data` may already be on its way.
  std::lock_guard write_lock(write_mu_);
  while (!data.empty()) {
    if (closed_) return kErrNetClosed;
    short want = POLLOUT;
    if (ssl_ != nullptr) {
      std::lock_guard lock(ssl_mu_);
      SigpipeGuard guard;
      // OpenSSL expects a retry to repeat the same buffer and length. `data` moves only after
      // success, so the retry does.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_WANT_READ) want = POLLIN;
      if (why == SSL_ERROR_SYSCALL && errno != 0) {
        return Error::WithErrno(errno, "write: " + ErrnoText(errno));
      }
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        return Errorf("write: {}", sslErrorText());
      }
    } else {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return closed_ ? kErrNetClosed : Error::WithErrno(errno, "write: " + ErrnoText(errno));
      }
    }
    // This wait is not interruptible, which leaves an InterruptRead() to the reader.
    Error err = WaitFor(want, deadline);
    if (err) return err;
  }
  return {};
}

std::function<void()> CloseConnOnContext(const Context& ctx, IRCConn* conn) {
  // The context's done callback closes the connection. A callback that already started when
  // stop runs must not touch the connection afterwards, hence the guarded pointer.
  struct Guard {
    std::mutex mu;
    IRCConn* conn;
  };
  // Shared by the callback and the stop function, so it lives as long as either may run.
  auto guard = std::make_shared<Guard>();
  guard->conn = conn;
  auto registration = std::make_shared<DoneRegistration>(ctx.OnDone([guard] {
    std::lock_guard lock(guard->mu);
    if (guard->conn != nullptr) guard->conn->Close();
  }));
  return [guard, registration] {
    registration->Release();
    // Taking the lock waits for a callback that is inside Close(); one that gets the lock later
    // finds a null pointer and does nothing.
    std::lock_guard lock(guard->mu);
    guard->conn = nullptr;
  };
}

}  // namespace pellomira::transfer
