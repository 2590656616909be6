// An IRC server with scripted services over TLS on 127.0.0.1, for dialogues the real services
// cannot be made to produce on demand (wait demands, lost replies). Its certificate names
// localhost and 127.0.0.1; trust it with SSL_CERT_FILE=CertPath().
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/temp_dir.h"

namespace pellomira::transfer {

// A self-signed certificate for localhost / 127.0.0.1, made once per test program.
inline const pellomira::testing::TempDir& ScriptedCertDir() {
  static pellomira::testing::TempDir dir;
  static bool made = [] {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir.Join("key.pem") + " -out " + dir.Join("cert.pem") + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }();
  (void)made;
  return dir;
}

// Serves one TLS connection. After NICK and USER it sends 001 (unless `welcome` is empty);
// every later line goes to `reply`, whose answer (lines joined by "\r\n", may be empty) is
// sent back; a last line "CLOSE" ends the connection after the lines before it.
class ScriptedTLSServices {
 public:
  using Reply = std::function<std::string(const std::string& line)>;
  explicit ScriptedTLSServices(Reply reply, std::string welcome = ":srv 001 me :Welcome")
      : reply_(std::move(reply)), welcome_(std::move(welcome)) {
    // A client that hangs up must not end the test program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const auto& dir = ScriptedCertDir();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, dir.Join("cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, dir.Join("key.pem").c_str(), SSL_FILETYPE_PEM);
    listener_ = pellomira::testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTLSServices() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  static std::string CertPath() { return ScriptedCertDir().Join("cert.pem"); }
  // The lines received so far.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      fd_ = fd;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) talk(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    ::close(fd);
    fd_ = -1;
  }

  void talk(SSL* ssl) {
    std::string buf;
    char chunk[4096];
    bool nick = false, user = false, welcomed = false;
    for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        {
          std::lock_guard lock(mu_);
          received_.push_back(line);
        }
        std::string out;
        if (!welcomed) {
          nick = nick || line.rfind("NICK ", 0) == 0;
          user = user || line.rfind("USER ", 0) == 0;
          if (nick && user && !welcome_.empty()) {
            welcomed = true;
            out = welcome_;
          }
        } else {
          out = reply_(line);
        }
        bool close = out == "CLOSE" || out.ends_with("\r\nCLOSE");
        if (close) out.resize(out.size() - std::string_view("CLOSE").size());
        if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
        if (!out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
        if (close) return;
      }
    }
  }

  Reply reply_;
  std::string welcome_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace pellomira::transfer
