// Scripted peers for the DCC and offer-wait tests: a DCC sender on 127.0.0.1 and a bot on the
// far end of a socket pair.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "transfer/irc/conn.h"

namespace pellomira::transfer {

// Accepts one connection, sends `payload`, half-closes and collects the 4-byte
// acknowledgements until the receiver closes.
class DCCSender {
 public:
  explicit DCCSender(std::string payload) : payload_(std::move(payload)) {
    listener_ = pellomira::testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DCCSender() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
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
  void serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (size_t at = 0; at < payload_.size();) {
      ssize_t n = write(fd, payload_.data() + at, std::min<size_t>(payload_.size() - at, 65536));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) ack_bytes_.append(buf, n);
    close(fd);
  }
  std::string payload_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string ack_bytes_;
};

// The bot's side of the IRC connection: answers each line with the reply (none when empty;
// several lines joined by "\r\n") and remembers what it received.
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

 private:
  void serve() {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = read(peer_, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        received_.push_back(line);
        std::string reply = reply_(line);
        if (!reply.empty()) {
          reply += "\r\n";
          if (write(peer_, reply.data(), reply.size()) < 0) return;
        }
      }
    }
  }
  Reply reply_;
  std::unique_ptr<IRCConn> conn_;
  int peer_ = -1;
  std::thread thread_;
  std::vector<std::string> received_;
};

}  // namespace pellomira::transfer
