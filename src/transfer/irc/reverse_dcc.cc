/*
 * Takes a DCC transfer connection in the direction where the bot dials us. AcceptReverseDCC drives
 * it: ListenReverseDCC binds a socket, DetectReverseDCCAdvertiseIP picks the address to announce,
 * FormatDCCSendReply packs address, port and the offer's token into a message for the bot, and
 * DCCListener::Accept waits for the connection. The listener must exist before the reply goes out,
 * because the reply carries its port and the bot may dial at once. PublicIPDetector keeps its last
 * good answer under a mutex, so sessions that use the same detector share one lookup.
 */
#include "transfer/irc/reverse_dcc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "net/http.h"
#include "transfer/irc/address.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/reader.h"

namespace pellomira::transfer {
namespace {

using IPv4 = std::array<uint8_t, 4>;

constexpr Duration kEchoTimeout = std::chrono::seconds(4);
constexpr size_t kEchoBodyLimit = 128;
constexpr auto kPublicIPCacheAge = std::chrono::minutes(30);

const Error kErrEchoBodyEnough = Error::Sentinel("echo body limit reached");

std::string ipText(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

uint32_t ipValue(const IPv4& ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

// A textual IPv4 address, or an IPv4-mapped IPv6 one.
std::optional<IPv4> parseIPv4(const std::string& text) {
  IPv4 ip;
  in_addr a4;
  // inet_pton stores the bytes in network order, so they can be copied straight into ip[0] to
  // ip[3]. It accepts no surrounding blanks; callers trim first.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.data(), &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence the offset of 12.
    std::memcpy(ip.data(), a6.s6_addr + 12, 4);
    return ip;
  }
  return std::nullopt;
}

bool isPublic(const IPv4& ip) {
  // The mask keeps the high four bits of the second octet, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32.
  bool is_private =
      ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
  bool unspecified = ip == IPv4{0, 0, 0, 0};
  return !is_private && ip[0] != 127 && !unspecified;
}

pellomira::Result<EchoAnswer> httpEchoFetch(const Context& ctx, const std::string& url) {
  EchoAnswer answer;
  net::Request req{.url = url, .timeout = kEchoTimeout};
  // The status callback accepts every status, so an HTTP error reaches Detect as an answer and is
  // judged there. The body callback cuts each chunk to the room left: with 100 bytes held, a chunk
  // of 50 adds 28 and the transfer stops. The size thus never passes the limit and the subtraction
  // cannot wrap.
  auto resp = net::Do(
      ctx, req,
      [&](const net::Response& r) {
        answer.status = r.status;
        return Error{};
      },
      [&](std::string_view chunk) {
        answer.body.append(chunk.substr(0, kEchoBodyLimit - answer.body.size()));
        return answer.body.size() >= kEchoBodyLimit ? kErrEchoBodyEnough : Error{};
      });
  // The sentinel means the body was cut on purpose, so it counts as success and the collected
  // bytes are returned.
  if (!resp.ok() && !Is(resp.error(), kErrEchoBodyEnough)) return resp.error();
  return answer;
}

pellomira::Result<int> bindIPv4(const std::string& host, int port) {
  std::string addr = IRCDialAddress(host, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Errorf("listen tcp4 {}: invalid IPv4 address", addr);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", "", errno);
  int one = 1;
  // Lets a fixed port of the configured range be bound again while connections of an earlier
  // transfer on it still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    int code = errno;
    close(fd);
    return Error::WithErrno(code, fmt::format("listen tcp4 {}: bind: {}", addr, ErrnoText(code)));
  }
  return fd;
}

// After a bind to port 0 only the kernel knows the port it chose, so it is asked for here.
int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string peerText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(sa.sin_port));
}

std::string quoteIfSpaced(const std::string& name) {
  if (name.find(' ') == std::string::npos) return name;
  return Quote(name);
}

}  // namespace

// Takes ownership of `fd`; Close or the destructor releases it.
DCCListener::DCCListener(int fd, std::string host, int port)
    : socket_(std::make_shared<Socket>()), host_(std::move(host)), port_(port) {
  socket_->fd = fd;
}

DCCListener::~DCCListener() { Close(); }

// May be called repeatedly. Setting fd to -1 under the same lock keeps a late cancellation
// callback from shutting down an unrelated descriptor that has since received the same number.
void DCCListener::Close() {
  std::lock_guard lock(socket_->mu);
  if (socket_->fd >= 0) close(socket_->fd);
  socket_->fd = -1;
}

pellomira::Result<std::unique_ptr<IRCConn>> DCCListener::Accept(const Context& ctx,
                                                                SteadyClock::time_point deadline,
                                                                std::string* peer) {
  int fd;
  {
    std::lock_guard lock(socket_->mu);
    fd = socket_->fd;
  }
  if (fd < 0) return kErrNetClosed;
  // Cancellation shuts the socket down, which wakes the poll below.
  DoneRegistration on_done = ctx.OnDone([socket = socket_] {
    std::lock_guard lock(socket->mu);
    if (socket->fd >= 0) shutdown(socket->fd, SHUT_RDWR);
  });
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Rounded up, so that a remainder of 0.4 ms becomes a 1 ms poll instead of counting as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return Error::Wrap(kErrIOTimeout,
                         "accept tcp " + IRCDialAddress(host_, port_) + ": i/o timeout");
    }
    pollfd p{fd, POLLIN, 0};
    // One poll lasts at most a second; then the loop looks at the context and the deadline again.
    // The cap also keeps a distant deadline within poll's int argument.
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return Errno("poll", "", errno);
    if (rc <= 0) continue;
    // The shutdown on cancellation wakes poll just as a connection does. Without this second check
    // the caller would get accept4's error instead of the context's.
    if (ctx.Done()) return ctx.Err();
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int conn = accept4(fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (conn >= 0) {
      if (peer != nullptr) *peer = peerText(from);
      return IRCConn::FromFD(conn);
    }
    // These concern a single attempt, such as a peer that hung up before it was accepted, so the
    // listener goes on waiting until the deadline.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return Error::WithErrno(
        errno, fmt::format("accept tcp {}: {}", IRCDialAddress(host_, port_), ErrnoText(errno)));
  }
}

pellomira::Result<std::unique_ptr<DCCListener>> ListenReverseDCC(const XDCCOptions& o) {
  std::string host = Trim(o.ListenHost);
  if (host.empty()) host = "0.0.0.0";
  if (o.PortMin > 0 && o.PortMax > 0) {
    int low = std::min(o.PortMin, o.PortMax);
    int high = std::max(o.PortMin, o.PortMax);
    // Never bind a port cut to 16 bits while telling the bot the uncut one.
    if (high > 65535) {
      return Errorf("reverse_dcc_port_range_invalid: port {} is outside 1-65535", high);
    }
    Error last;
    // With PortMin 5010 and PortMax 5000 this tries 5000 up to 5010. As low never exceeds high,
    // the loop runs at least once and `last` is set when it falls through.
    for (int port = low; port <= high; ++port) {
      auto fd = bindIPv4(host, port);
      if (fd.ok()) return std::make_unique<DCCListener>(*fd, host, port);
      last = fd.error();
    }
    return Wrapf(last, "reverse_dcc_listen_range_failed: {}");
  }
  auto fd = bindIPv4(host, 0);
  if (!fd.ok()) return fd.error();
  return std::make_unique<DCCListener>(*fd, host, localPort(*fd));
}

PublicIPDetector::PublicIPDetector(Clock& clock, EchoFetch fetch)
    : clock_(clock), fetch_(fetch ? std::move(fetch) : EchoFetch(httpEchoFetch)) {}

pellomira::Result<IPv4> PublicIPDetector::Detect(const Context& ctx,
                                                 const std::vector<std::string>& services) {
  // Held during the fetches too: a second caller waits for the first and then finds its answer in
  // the cache, instead of asking the services again.
  std::lock_guard lock(mu_);
  // Age is measured on the monotonic clock, so a change of the wall clock neither prolongs nor
  // expires the entry.
  if (cached_ && clock_.Monotonic() - cached_at_ < kPublicIPCacheAge) return *cached_;
  std::vector<std::string> sources;
  const char* env = std::getenv("PELLOMIRA_DCC_PUBLIC_IP_URL");
  if (std::string first = Trim(env ? env : ""); !first.empty()) sources.push_back(first);
  for (const std::string& url : services) {
    if (!TrimView(url).empty()) sources.push_back(Trim(url));
  }
  if (sources.empty()) return Error::New("no public IP detection services configured");
  Error last;
  for (const std::string& url : sources) {
    auto answer = fetch_(ctx, url);
    if (!answer.ok()) {
      last = answer.error();
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      last = Errorf("{} returned HTTP {}", url, answer->status);
      continue;
    }
    // A body may end in a newline, which parseIPv4 would reject.
    std::string body = Trim(answer->body);
    auto ip = parseIPv4(body);
    if (!ip || !isPublic(*ip)) {
      last = Errorf("{} returned non-public IPv4 {}", url, Quote(body));
      continue;
    }
    // Only a good answer is stored; after a failure the next call asks all sources again.
    cached_ = *ip;
    cached_at_ = clock_.Monotonic();
    return *ip;
  }
  return last;
}

PublicIPDetector& DefaultPublicIPDetector() {
  static PublicIPDetector detector;
  return detector;
}

AdvertisedAddress DetectReverseDCCAdvertiseIP(const Context& ctx, const IRCConn* irc,
                                              const XDCCOptions& o, PublicIPDetector& detector) {
  std::string configured = Trim(o.PublicIP);
  // A configured address is taken as it stands, without the isPublic test that echo answers must
  // pass, so a private one can be announced.
  if (auto ip = parseIPv4(configured)) return {ipValue(*ip), ipText(*ip)};
  if (!configured.empty()) Logf("ignoring invalid DCC public IP {}", Quote(configured));
  auto detected = detector.Detect(ctx, o.PublicIPServices);
  if (detected.ok()) return {ipValue(*detected), ipText(*detected)};
  Logf("could not auto-detect public IP for reverse DCC: {}", detected.error().message());
  if (irc != nullptr) {
    if (auto local = irc->LocalIPv4(); local && *local != IPv4{0, 0, 0, 0}) {
      return {ipValue(*local), ipText(*local)};
    }
  }
  return {};
}

std::string FormatDCCSendReply(const DCCOffer& offer, uint32_t address, int port) {
  // The literal is split after \x01 because D and C are hex digits, and the escape would otherwise
  // swallow the start of "DCC".
  return fmt::format(
      "\x01"
      "DCC SEND {} {} {} {} {}\x01",
      quoteIfSpaced(offer.Filename), address, port, offer.Size, offer.Token);
}

std::string ReverseDCCHelpMessage(const std::string& advertised_ip, int port) {
  return fmt::format("reverse_dcc_port_forward_required: port={} advertised_ip={}", port,
                     Trim(advertised_ip));
}

Error ReverseDCCTimeoutError(const std::string& advertised_ip, int port) {
  return Error::Wrap(kErrReverseDCCTimeout,
                     "reverse_dcc_timeout: " + ReverseDCCHelpMessage(advertised_ip, port));
}

Error WrapReverseDCCAcceptError(Error err, const std::string& advertised_ip, int port) {
  if (!err) return err;
  if (Is(err, kErrIOTimeout) || Contains(ToLower(err.message()), "timeout")) {
    return ReverseDCCTimeoutError(advertised_ip, port);
  }
  return err;
}

pellomira::Result<std::unique_ptr<IRCConn>> AcceptReverseDCC(XDCCSession& s, const DCCOffer& offer,
                                                             Duration wait) {
  auto listener = ListenReverseDCC(*s.options);
  if (!listener.ok()) return listener.error();
  int port = (*listener)->Port();
  PublicIPDetector& detector = s.public_ip ? *s.public_ip : DefaultPublicIPDetector();
  AdvertisedAddress address = DetectReverseDCCAdvertiseIP(s.ctx, s.conn, *s.options, detector);
  Logf("accepting reverse dcc from {} on local port {} advertise_ip={} token={}", s.options->Bot,
       port, address.text, offer.Token);
  std::string reply = FormatDCCSendReply(offer, address.value, port);
  if (Error err = WriteIRCPrivmsg(*s.conn, s.options->Bot, reply)) return err;
  std::string peer;
  // The wait is counted from here, after address detection and the reply, so slow echo services do
  // not eat into the bot's time to connect.
  auto conn = (*listener)->Accept(
      s.ctx, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(wait), &peer);
  (*listener)->Close();
  if (!conn.ok()) {
    // Checked first so that a cancellation is reported as such, whatever error the accept ended
    // with.
    if (s.ctx.Done()) return s.ctx.Err();
    return WrapReverseDCCAcceptError(conn.error(), address.text, port);
  }
  Logf("reverse dcc connection accepted from {}", peer);
  return conn;
}

}  // namespace pellomira::transfer
