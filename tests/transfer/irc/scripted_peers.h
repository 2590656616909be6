// Scripted peers for the DCC, offer-wait and bot-scenario tests: a DCC sender on 127.0.0.1 and a
// bot on the far end of a socket pair.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "transfer/irc/conn.h"

namespace pellomira::transfer {

// Hands each CRLF-ended line read from `fd` to `on_line` until the peer closes the connection or
// `on_line` returns false.
inline void ForEachLine(int fd, const std::function<bool(const std::string&)>& on_line) {
  std::string buf;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find("\r\n")) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      if (!on_line(line)) return;
    }
  }
}

// Sends `payload` over one DCC connection, half-closes and collects the 4-byte acknowledgements
// until the receiver closes. It listens on 127.0.0.1 for the receiver, or, for reverse DCC,
// connects to the receiver's port (ConnectTo). With a pause, `on_pause` runs once `pause_at`
// bytes went out; when it returns false the sender stops there and only waits for the receiver
// to close, as a bot does that gave up on us.
class DCCSender {
 public:
  struct Pause {
    size_t at = 0;
    std::function<bool()> on_pause;
  };
  explicit DCCSender(std::string payload, std::optional<Pause> pause = std::nullopt)
      : DCCSender(std::move(payload), std::move(pause), true) {}
  // A sender that waits for ConnectTo instead of listening.
  static std::unique_ptr<DCCSender> Dialling(std::string payload) {
    return std::unique_ptr<DCCSender>(new DCCSender(std::move(payload), std::nullopt, false));
  }
  ~DCCSender() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Whether a receiver connected (within `wait`).
  bool Connected(std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!connected_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return connected_;
  }
  // Connects to 127.0.0.1:`port` and sends from there.
  void ConnectTo(int port) {
    thread_ = std::thread([this, port] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return;
      }
      serve(fd);
    });
  }
  // The acknowledged positions; waits until the receiver closed.
  std::vector<uint32_t> Acks() {
    if (thread_.joinable()) thread_.join();
    std::vector<uint32_t> acks;
    for (size_t i = 0; i + 4 <= ack_bytes_.size(); i += 4) {
      uint32_t v;
      std::memcpy(&v, ack_bytes_.data() + i, 4);
      acks.push_back(ntohl(v));
    }
    return acks;
  }

 private:
  DCCSender(std::string payload, std::optional<Pause> pause, bool listen)
      : payload_(std::move(payload)), pause_(std::move(pause)) {
    if (!listen) return;
    listener_ = pellomira::testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) serve(fd);
    });
  }
  bool sendRange(int fd, size_t from, size_t to) {
    for (size_t at = from; at < to;) {
      ssize_t n = send(fd, payload_.data() + at, std::min<size_t>(to - at, 65536), MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void serve(int fd) {
    connected_ = true;
    size_t pause_at = pause_ ? std::min(pause_->at, payload_.size()) : payload_.size();
    if (sendRange(fd, 0, pause_at) && pause_ && pause_->on_pause()) {
      sendRange(fd, pause_at, payload_.size());
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) ack_bytes_.append(buf, n);
    close(fd);
  }
  std::string payload_;
  std::optional<Pause> pause_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string ack_bytes_;
  std::atomic<bool> connected_ = false;
};

// The bot's side of the IRC connection: answers each line with the reply (none when empty;
// several lines joined by "\r\n"), remembers what it received, and sends lines of its own
// (Send) or hangs up (HangUp) when a test says so.
class ScriptedBot {
 public:
  using Reply = std::function<std::string(const std::string& line)>;
  explicit ScriptedBot(Reply reply) : reply_(std::move(reply)) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    conn_ = IRCConn::FromFD(fds[0]);
    peer_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBot() {
    conn_->Close();
    if (thread_.joinable()) thread_.join();
    close(peer_);
  }
  IRCConn& conn() { return *conn_; }
  std::vector<std::string> Received() {
    conn_->Close();
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // What arrived so far, while the conversation goes on.
  std::vector<std::string> ReceivedSoFar() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool HasReceived(const std::string& line) {
    std::vector<std::string> lines = ReceivedSoFar();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Send(const std::string& line) { (void)writeLine(line); }
  // Ends the server's side of the connection.
  void HangUp() { shutdown(peer_, SHUT_WR); }

 private:
  void serve() {
    ForEachLine(peer_, [this](const std::string& line) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(line);
      }
      std::string reply = reply_(line);
      return reply.empty() || writeLine(reply);
    });
  }
  bool writeLine(std::string line) {
    line += "\r\n";
    std::lock_guard lock(write_mu_);
    return send(peer_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  Reply reply_;
  std::mutex mu_;
  std::mutex write_mu_;
  std::unique_ptr<IRCConn> conn_;
  int peer_ = -1;
  std::thread thread_;
  std::vector<std::string> received_;
};

}  // namespace pellomira::transfer
