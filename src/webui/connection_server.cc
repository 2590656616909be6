/*
 * Serves HTTP by pairing one polling thread, the reactor, with a pool of workers around
 * cpp-httplib's parser and router. The reactor accepts connections and collects header blocks, so
 * a slow or idle client occupies no worker. A complete block becomes a Job; a worker answers it
 * over a ConnStream and hands the connection back through `returned` and an eventfd. `conns`
 * belongs to the reactor, while the queue, the counters and the stop flags are shared under `mu`.
 * Bind must come before Start, and Shutdown first drains, then forces, then ends the threads.
 */
#include "webui/connection_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "webui/header_block.h"

namespace pellomira::webui {
namespace {

using std::chrono::milliseconds;

// The linger after a 431: the client is still sending its header block, and closing with unread
// data would reset the connection before it could read the answer.
constexpr milliseconds kLinger{2000};
// The most one receive takes; the buffers of this size are on the reactor's stack.
constexpr size_t kReadChunk = 16 * 1024;

// cpp-httplib's request parser, router and answer writer, driven one request at a time.
class Engine : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The descriptor is closed by Core, not by the library, so the library's copy is cleared.
  ~Engine() override { svr_sock_ = INVALID_SOCKET; }
  // Lets the reactor accept on the socket the library has bound, in place of the library's own
  // loop.
  int ListenSocket() const { return svr_sock_; }
  // Chunked answers stop at their next chunk.
  void MarkStopped() { svr_sock_ = INVALID_SOCKET; }
};

// The request the calling worker serves; the library's handler signature has no room for it.
thread_local const Context* t_request_ctx = nullptr;

// Waits until `fd` is ready for `events` or `deadline` passes; false on timeout, error or hangup
// without the wanted readiness.
bool waitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    // The cast drops fractions, so the added 1 rounds up: with 0.4 ms left it waits 1 ms instead
    // of giving up.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count() + 1;
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps a distant deadline within poll's int; the loop then works out the rest again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return (p.revents & events) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// On failure `ip` and `port` keep their values. The numeric flags avoid a name lookup.
void addressOf(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((remote ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// One request's view of its connection: the bytes received before the request was dispatched,
// then the socket, with time limits on every wait.
class ConnStream final : public httplib::Stream {
 public:
  // The read deadline is one fixed moment for the whole request body, whereas the write limit
  // starts anew at every wait.
  ConnStream(int fd, std::string received, SteadyClock::time_point read_deadline,
             milliseconds write_limit, Context ctx)
      : fd_(fd),
        buf_(std::move(received)),
        read_deadline_(read_deadline),
        write_limit_(write_limit),
        ctx_(std::move(ctx)) {}

  bool is_readable() const override {
    // Bytes already received count as readable; polling alone would miss them and wait for data
    // that may not come.
    return off_ < buf_.size() || waitReady(fd_, POLLIN, read_deadline_);
  }
  bool is_writable() const override {
    // A cancelled request counts as not writable, so its answer stops without waiting for the
    // socket.
    return !ctx_.Done() && waitReady(fd_, POLLOUT, SteadyClock::now() + write_limit_);
  }

  // Hands out buffered bytes first and refills only when they are used up, so it may return less
  // than asked. 0 means the client closed its side, -1 an error or the deadline.
  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      buf_.resize(4096);
      off_ = 0;
      for (;;) {
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n > 0) {
          buf_.resize(static_cast<size_t>(n));
          break;
        }
        // Leaves the buffer empty on every way out, in step with `off_`; otherwise unfilled bytes
        // would later be read as data.
        buf_.clear();
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!waitReady(fd_, POLLIN, read_deadline_)) return -1;
        buf_.resize(4096);
      }
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or returns -1. A slow client is not cut off as long as each wait ends within
  // the limit. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                 waitReady(fd_, POLLOUT, SteadyClock::now() + write_limit_)) {
        continue;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // What was received and not read: the start of a next request.
  std::string TakeRest() { return buf_.substr(off_); }

 private:
  // Borrowed: the stream does not close it, since the connection may serve further requests.
  int fd_;
  std::string buf_;
  size_t off_ = 0;
  SteadyClock::time_point read_deadline_;
  milliseconds write_limit_;
  Context ctx_;
};

// Waiting: the reactor collects a header block. Busy: a worker uses the socket, and the reactor
// only watches for a hangup. Lingering: a refusal has been sent, and input is thrown away.
enum class Phase { kWaiting, kBusy, kLingering };

struct Conn {
  Conn(int f, const ConnectionLimits& l) : fd(f), scan(l.max_header_bytes, l.max_header_lines) {}
  int fd;
  Phase phase = Phase::kWaiting;
  std::string buf;  // waiting: the next request as far as received
  HeaderBlockScanner scan;
  // Idle, header or linger limit, depending on the phase; not looked at while busy.
  SteadyClock::time_point deadline;
  size_t served = 0;
  CancelFunc cancel;  // busy: ends the request's context
  // Once set, the descriptor is left out of the poll, as a hangup stays signalled and would make
  // the loop spin.
  bool hangup = false;
};

// Carries all a worker needs, so workers do not touch Conn, which belongs to the reactor.
struct Job {
  int fd;
  std::string received;
  Context ctx;
  CancelFunc cancel;
  size_t served;
  // The body's time limit counts from here, so time spent in the queue is included.
  SteadyClock::time_point header_done;
};

struct Returned {
  int fd;
  // Bytes received beyond this request, the start of a next one.
  std::string rest;
  bool keep;
  size_t served;
};

}  // namespace

// Each thread holds a shared reference, so the core outlives the ConnectionServer when a request
// does not end in time.
struct ConnectionServer::Core : std::enable_shared_from_this<Core> {
  Core(ConnectionLimits l, RequestHandler h) : limits(l), handler(std::move(h)) {
    std::tie(base, cancel_base) = WithCancel(Context::Background());
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Core() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    for (auto& [fd, conn] : conns) ::close(fd);
    // A returned connection normally still has its entry in `conns` and was closed by the loop
    // above; closing it twice could hit a reused descriptor.
    for (const Returned& r : returned) {
      if (conns.find(r.fd) == conns.end()) ::close(r.fd);
    }
  }

  // Several wakes before the next poll merge into one, which loses nothing because the reactor
  // rereads all shared state each turn. A failed write is ignored.
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void Reactor();
  void Worker();

  const ConnectionLimits limits;
  const RequestHandler handler;
  Engine engine;
  // Kept for Refuse, which answers without the engine.
  std::vector<std::pair<std::string, std::string>> default_headers;
  int listen_fd = -1;
  int wake_fd = -1;
  // Parent of every request's context, so cancelling it reaches them all.
  Context base = Context::Background();
  CancelFunc cancel_base;
  // The size of `conns`, for threads that may not touch the map.
  std::atomic<size_t> connections{0};

  // Reactor only.
  std::unordered_map<int, std::unique_ptr<Conn>> conns;

  // Guards the queue, the counters, the thread list and the stop flags below.
  mutable std::mutex mu;
  std::condition_variable work_cv;  // workers wait for jobs
  std::condition_variable done_cv;  // Shutdown waits for running requests
  std::deque<Job> jobs;
  std::vector<Returned> returned;
  // Counts queued jobs too, not only those a worker has begun.
  size_t running = 0;  // dispatched and not yet returned
  size_t workers = 0;
  size_t idle_workers = 0;
  std::vector<std::thread> threads;
  std::thread reactor;
  bool started = false;
  // Shutdown sets `stopping` to end accepting and idle connections, `hard` to cut off requests
  // still running, and `quit` to end the threads.
  bool stopping = false;
  bool hard = false;
  bool quit = false;
  // Makes a repeated Shutdown return at once and a later Start do nothing.
  bool shut_down = false;

 private:
  void Close(Conn* c);
  void Accept(SteadyClock::time_point now, SteadyClock::time_point* pause_until);
  void ReadRequest(Conn* c, SteadyClock::time_point now);
  void Evaluate(Conn* c, SteadyClock::time_point now);
  void Refuse(Conn* c, SteadyClock::time_point now);
  void Dispatch(Conn* c, SteadyClock::time_point now);
  void TakeBack(Returned r, SteadyClock::time_point now, bool stopping_now);
  Returned Serve(Job& job, bool stopping_now);
};

// Destroys `*c`, so callers must not use it afterwards, and loops over `conns` must collect first
// and close later.
void ConnectionServer::Core::Close(Conn* c) {
  ::close(c->fd);
  conns.erase(c->fd);
  connections = conns.size();
}

void ConnectionServer::Core::Accept(SteadyClock::time_point now,
                                    SteadyClock::time_point* pause_until) {
  // Bounded, so that a burst of connects cannot keep the reactor from its other connections.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays queued; try again shortly rather than
      // spin on a listen socket that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        *pause_until = now + milliseconds(100);
      }
      // Also the normal way out, when no connection is pending.
      return;
    }
    if (conns.size() >= limits.max_connections) {
      Conn* oldest = nullptr;
      // At the limit the non-busy connection with the nearest deadline makes room.
      for (auto& [cfd, c] : conns) {
        if (c->phase != Phase::kBusy && (oldest == nullptr || c->deadline < oldest->deadline)) {
          oldest = c.get();
        }
      }
      // All connections are busy, so the new one is turned away instead.
      if (oldest == nullptr) {
        ::close(fd);
        continue;
      }
      Close(oldest);
    }
    // Sends small answers at once instead of waiting to fill a segment.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(fd, limits);
    c->deadline = now + limits.idle;
    conns[fd] = std::move(c);
    connections = conns.size();
  }
}

void ConnectionServer::Core::ReadRequest(Conn* c, SteadyClock::time_point now) {
  char chunk[kReadChunk];
  // Never more than one byte past the limit: enough to see that it is exceeded.
  size_t room = limits.max_header_bytes + 1 - std::min(c->buf.size(), limits.max_header_bytes);
  // With a limit of 8192 and 8000 bytes held, `room` is 193.
  ssize_t n = ::recv(c->fd, chunk, std::min(sizeof chunk, room), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Close(c);
  // The header limit starts with the first byte and later bytes do not extend it, so a client
  // sending one byte at a time gains nothing.
  if (c->buf.empty()) c->deadline = now + limits.header;
  c->buf.append(chunk, static_cast<size_t>(n));
  Evaluate(c, now);
}

void ConnectionServer::Core::Evaluate(Conn* c, SteadyClock::time_point now) {
  switch (c->scan.Scan(c->buf)) {
    case HeaderBlockScanner::State::kIncomplete:
      return;
    case HeaderBlockScanner::State::kTooLarge:
      return Refuse(c, now);
    case HeaderBlockScanner::State::kComplete:
      return Dispatch(c, now);
  }
}

// Answers on the reactor, without a worker. Only the sending side is shut down, so the client sees
// the end of the answer while its remaining input is still taken in.
void ConnectionServer::Core::Refuse(Conn* c, SteadyClock::time_point now) {
  static constexpr std::string_view kBody = "request header fields too large\n";
  std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kBody.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : default_headers) answer += name + ": " + value + "\r\n";
  answer += "\r\n";
  answer += kBody;
  // Small enough for the socket buffer of a fresh connection; whatever does not fit is lost
  // with a client that does not read.
  [[maybe_unused]] ssize_t n = ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(c->fd, SHUT_WR);
  c->phase = Phase::kLingering;
  c->deadline = now + kLinger;
  // Frees the memory during the linger; clear() would keep the capacity.
  std::string().swap(c->buf);
}

void ConnectionServer::Core::Dispatch(Conn* c, SteadyClock::time_point now) {
  c->phase = Phase::kBusy;
  c->hangup = false;
  auto [ctx, cancel] = WithCancel(base);
  c->cancel = cancel;
  // The buffer may already hold part of the body after the headers; ConnStream serves those bytes
  // first.
  Job job{c->fd, std::move(c->buf), ctx, cancel, c->served, now};
  c->buf = std::string();
  c->scan.Reset();
  std::lock_guard lock(mu);
  jobs.push_back(std::move(job));
  ++running;
  // `jobs` includes the one just added: with 2 queued and 1 idle worker another thread starts,
  // with 1 and 1 the idle one is woken. At `max_workers` the job waits its turn.
  if (jobs.size() > idle_workers && workers < limits.max_workers) {
    ++workers;
    threads.emplace_back([self = shared_from_this()] { self->Worker(); });
  } else {
    work_cv.notify_one();
  }
}

void ConnectionServer::Core::TakeBack(Returned r, SteadyClock::time_point now, bool stopping_now) {
  auto it = conns.find(r.fd);
  if (it == conns.end()) {
    ::close(r.fd);
    return;
  }
  Conn* c = it->second.get();
  c->cancel = nullptr;
  if (!r.keep || stopping_now) return Close(c);
  c->phase = Phase::kWaiting;
  c->served = r.served;
  c->buf = std::move(r.rest);
  c->scan.Reset();
  // Bytes already here belong to a started request, so the header limit applies, not the idle one.
  c->deadline = now + (c->buf.empty() ? limits.idle : limits.header);
  // Must happen now: these bytes have left the socket, so poll would not report them.
  if (!c->buf.empty()) Evaluate(c, now);
}

// Each turn takes a snapshot of the flags and returned connections, applies a stop, polls until
// the nearest deadline and then handles events and expiries.
void ConnectionServer::Core::Reactor() {
  bool listen_closed = false;
  bool hard_done = false;
  SteadyClock::time_point accept_pause{};
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;
  for (;;) {
    bool stopping_now, hard_now, quit_now;
    std::vector<Returned> back;
    {
      std::lock_guard lock(mu);
      stopping_now = stopping;
      hard_now = hard;
      quit_now = quit;
      // Swapped out so that they are handled without the lock; TakeBack can reach Dispatch, which
      // locks `mu` itself.
      back.swap(returned);
    }
    auto now = SteadyClock::now();
    for (Returned& r : back) TakeBack(std::move(r), now, stopping_now);
    if (stopping_now && !listen_closed) {
      ::close(listen_fd);
      listen_fd = -1;
      listen_closed = true;
    }
    if (stopping_now || quit_now) {
      std::vector<Conn*> waiting;
      for (auto& [fd, c] : conns) {
        // Busy connections stay until their worker returns them.
        if (c->phase != Phase::kBusy) waiting.push_back(c.get());
      }
      for (Conn* c : waiting) Close(c);
    }
    // Shut down rather than closed: workers still use these descriptors, and a closed number could
    // be reused for another file.
    if (hard_now && !hard_done) {
      // Ends the reads and writes of the requests still running.
      for (auto& [fd, c] : conns) ::shutdown(fd, SHUT_RDWR);
      hard_done = true;
    }
    // Connections of requests that never returned stay open; their workers still use them.
    if (quit_now) return;

    fds.clear();
    owners.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    owners.push_back(nullptr);
    // During a pause the listen socket is left out of the poll; the timeout below then ends no
    // later than the pause.
    bool poll_listen = !listen_closed && now >= accept_pause;
    if (poll_listen) {
      fds.push_back({listen_fd, POLLIN, 0});
      owners.push_back(nullptr);
    }
    auto next = now + std::chrono::seconds(1);
    if (!poll_listen && !listen_closed) next = std::min(next, accept_pause);
    for (auto& [fd, c] : conns) {
      short events = 0;
      if (c->phase == Phase::kBusy) {
        if (c->hangup) continue;
        // Incoming body data is for the worker; asking for POLLIN here would wake the reactor
        // again and again.
        events = POLLRDHUP;
      } else {
        events = POLLIN | POLLRDHUP;
        next = std::min(next, c->deadline);
      }
      fds.push_back({fd, events, 0});
      owners.push_back(c.get());
    }
    // Rounds up, so the poll does not end just short of a deadline and repeat with no time to
    // wait.
    auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (n < 0 && errno != EINTR) {
      Logf("local ui server: poll: {}", ErrnoText(errno));
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    now = SteadyClock::now();
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == wake_fd) {
        uint64_t v;
        // Resets the counter; otherwise the next poll would return at once.
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      } else if (owners[i] == nullptr) {
        Accept(now, &accept_pause);
      }
    }
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      Conn* c = owners[i];
      if (c == nullptr || fds[i].revents == 0) continue;
      // An accept or an earlier event in this turn may have closed this connection, so the pointer
      // is compared with the map before it is used.
      if (conns.find(fds[i].fd) == conns.end() || conns[fds[i].fd].get() != c) continue;
      switch (c->phase) {
        case Phase::kBusy:
          // The client went away: the request's work stops (its answer has nowhere to go).
          c->hangup = true;
          // Only cancels. The connection is closed once the worker has handed it back.
          if (c->cancel) c->cancel();
          break;
        case Phase::kWaiting:
          ReadRequest(c, now);
          break;
        case Phase::kLingering: {
          char sink[kReadChunk];
          ssize_t r = ::recv(c->fd, sink, sizeof sink, 0);
          // The linger ends early when the client closes or the connection fails.
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(c);
          }
          break;
        }
      }
    }
    std::vector<Conn*> expired;
    for (auto& [fd, c] : conns) {
      if (c->phase != Phase::kBusy && now >= c->deadline) expired.push_back(c.get());
    }
    for (Conn* c : expired) Close(c);
  }
}

Returned ConnectionServer::Core::Serve(Job& job, bool stopping_now) {
  ConnStream stream(job.fd, std::move(job.received), job.header_done + limits.body, limits.write,
                    job.ctx);
  // With a limit of 100 the request that finds `served` at 99 is the last: 99 + 1 >= 100.
  bool close = stopping_now || job.served + 1 >= limits.max_requests_per_connection;
  bool closed = false;
  bool ok = false;
  // The route handler runs on this thread and picks the context up from here. It is cleared
  // afterwards because `job` does not outlive the worker's turn.
  t_request_ctx = &job.ctx;
  try {
    ok = engine.process_request(stream, close, closed, nullptr);
  } catch (const std::exception& e) {
    Logf("local ui request failed: {}", e.what());
  }
  t_request_ctx = nullptr;
  job.cancel();
  return {job.fd, stream.TakeRest(), ok && !closed && !close, job.served + 1};
}

void ConnectionServer::Core::Worker() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle_workers;
    // Queued jobs are still taken after `quit`; a worker leaves only when the queue is empty.
    work_cv.wait(lock, [&] { return !jobs.empty() || quit; });
    --idle_workers;
    if (jobs.empty()) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    bool stopping_now = stopping;
    // The request runs without the lock, so other workers and the reactor can go on.
    lock.unlock();
    Returned r = Serve(job, stopping_now);
    lock.lock();
    // Pushed before `running` drops, so whoever sees 0 under the lock knows that every connection
    // has been handed back.
    returned.push_back(std::move(r));
    --running;
    done_cv.notify_all();
    Wake();
  }
}

ConnectionServer::ConnectionServer(ConnectionLimits limits, RequestHandler handler,
                                   std::vector<std::pair<std::string, std::string>> default_headers)
    : core_(std::make_shared<Core>(limits, std::move(handler))) {
  Core& c = *core_;
  httplib::Headers headers(default_headers.begin(), default_headers.end());
  c.engine.set_default_headers(std::move(headers));
  c.default_headers = std::move(default_headers);
  c.engine.set_payload_max_length(limits.max_payload);
  // The library takes whole seconds, so an idle limit below one second is raised to 1. The reactor
  // enforces the exact limit itself.
  c.engine.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()));
  c.engine.set_keep_alive_max_count(limits.max_requests_per_connection);
  c.engine.set_socket_options([](socket_t sock) {
    // Not the library's SO_REUSEPORT: with it a second program could bind the same port and
    // take part of the page's traffic.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A plain pointer, because the engine is a member of Core: a shared one stored in its routes
  // would keep Core alive for good.
  Core* raw = &c;
  auto route = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->handler(t_request_ctx != nullptr ? *t_request_ctx : Context::Background(), req, res);
  };
  // Every path goes to the one handler; the library also sends HEAD requests through the Get
  // routes.
  c.engine.Get(".*", route);
  c.engine.Post(".*", route);
  c.engine.Put(".*", route);
  c.engine.Delete(".*", route);
  c.engine.Patch(".*", route);
  c.engine.Options(".*", route);
}

// Does nothing after an explicit Shutdown. Otherwise it may wait the grace period twice, before
// and after forcing.
ConnectionServer::~ConnectionServer() {
  (void)Shutdown(WithTimeout(Context::Background(), core_->limits.stop_grace).first);
}

Result<int> ConnectionServer::Bind(const std::string& host, int port) {
  Core& c = *core_;
  // Port 0 lets the system choose a free port, and the chosen number is returned.
  int bound =
      port == 0 ? c.engine.bind_to_any_port(host) : (c.engine.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error::New("bind failed");
  // The reactor accepts on this descriptor from now on. It is made non-blocking below because
  // Accept keeps calling accept4 until nothing is pending.
  c.listen_fd = c.engine.ListenSocket();
  // The library listens with a queue of 5: a page's parallel requests overflowed it, and each
  // dropped connect waited a second for its SYN to be resent.
  ::listen(c.listen_fd, SOMAXCONN);
  ::fcntl(c.listen_fd, F_SETFL, ::fcntl(c.listen_fd, F_GETFL) | O_NONBLOCK);
  return bound;
}

// Does nothing when already started, shut down or not bound. Workers are not started here but by
// Dispatch, as needed.
void ConnectionServer::Start() {
  std::lock_guard lock(core_->mu);
  if (core_->started || core_->shut_down || core_->listen_fd < 0) return;
  core_->started = true;
  core_->reactor = std::thread([self = core_] { self->Reactor(); });
}

Error ConnectionServer::Shutdown(const Context& ctx) {
  std::shared_ptr<Core> self = core_;
  Core& c = *self;
  // Wakes the wait below when `ctx` ends. Taking the lock first keeps the notification from
  // falling between the check of the condition and the sleep.
  DoneRegistration reg = ctx.OnDone([self] {
    std::lock_guard lock(self->mu);
    self->done_cv.notify_all();
  });
  std::unique_lock lock(c.mu);
  if (c.shut_down) return {};
  c.shut_down = true;
  // No thread exists yet; a bound socket is closed with the core.
  if (!c.started) return {};
  c.stopping = true;
  c.Wake();
  c.done_cv.wait(lock, [&] { return c.running == 0 || ctx.Done(); });
  Error err;
  if (c.running > 0) {
    err = ctx.Err();
    c.hard = true;
    // Released so that workers ending because of the cancellation can take the lock and hand back
    // their requests.
    lock.unlock();
    c.cancel_base();
    c.engine.MarkStopped();
    c.Wake();
    lock.lock();
    c.done_cv.wait_for(lock, c.limits.stop_grace, [&] { return c.running == 0; });
  }
  size_t stragglers = c.running;
  c.quit = true;
  c.work_cv.notify_all();
  c.Wake();
  lock.unlock();
  // Joined before the thread list is taken: only the reactor adds workers, so the list is final
  // from here on.
  c.reactor.join();
  lock.lock();
  std::vector<std::thread> threads = std::move(c.threads);
  lock.unlock();
  for (std::thread& t : threads) {
    // Which thread is stuck is not known, so with any straggler all are detached.
    if (stragglers > 0) {
      t.detach();  // the task holds the core; it ends when its request does
    } else {
      t.join();
    }
  }
  if (stragglers > 0) {
    Logf("local ui: {} requests still running after the stop; not waiting for them", stragglers);
  }
  // Holds the context's error whenever the stop had to be forced, even if all requests then ended
  // in time.
  return err;
}

size_t ConnectionServer::Connections() const { return core_->connections; }

size_t ConnectionServer::Running() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

}  // namespace pellomira::webui
