#pragma once
// The parts the channel TLS tests share: an OpenSSL server on 127.0.0.1 run by
// one thread, and a client that reaches it through the real TCP transport and
// speaks through channel_ssl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/session_sinks.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/channel_ssl.h"
#include "engine/transport/tcp_transport.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace ssl_test {

using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::TestCredential;

constexpr int kBoundMs = 20000;

using SinkRecorder = brevanto::test::SinksRecorder;

inline uint32_t socket_code(int value) {
  return errcode_make(static_cast<unsigned long>(value), ERRCODE_KIND_SOCKET);
}

// ---- Server ----

struct ServerOptions {
  const TestCredential* credential = nullptr;  // chain and key presented
  std::string cipher_list;                     // TLS 1.2 suites; empty: OpenSSL's
  int security_level = -1;                     // -1: OpenSSL's
  int min_version = 0;                         // 0: OpenSSL's
  int max_version = 0;
};

// One accepted connection, seen from the server thread. The socket blocks,
// with a bound on every send and receive.
class ServerConnection {
 public:
  ServerConnection(int fd, SSL_CTX* context) : fd_(fd), context_(context) {}
  ~ServerConnection() {
    drop_tls();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // A TLS server session on the connection: true when the handshake completes.
  bool accept_tls() {
    drop_tls();
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    version = SSL_get_version(ssl_);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    cipher_name = cipher ? SSL_CIPHER_get_name(cipher) : "";
    cipher_encrypts = cipher && SSL_CIPHER_get_cipher_nid(cipher) != NID_undef;
    return true;
  }
  // Reads exactly n bytes of TLS data; empty on failure.
  std::string tls_read(size_t n) {
    std::string data(n, '\0');
    size_t done = 0;
    while (done < n) {
      int r = SSL_read(ssl_, data.data() + done, static_cast<int>(n - done));
      if (r <= 0) return "";
      done += static_cast<size_t>(r);
    }
    return data;
  }
  bool tls_write(const std::string& data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Ends the TLS session with a close_notify and goes on in plain text.
  void tls_close() {
    SSL_shutdown(ssl_);
    drop_tls();
  }
  std::string plain_read(size_t n) {
    std::string data(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(fd_, data.data() + done, n - done, 0);
      if (r <= 0) return "";
      done += static_cast<size_t>(r);
    }
    return data;
  }
  bool plain_write(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    drop_tls();
    close(fd_);
    fd_ = -1;
  }
  void close_now() {
    drop_tls();
    close(fd_);
    fd_ = -1;
  }

  std::string version;
  std::string cipher_name;
  bool cipher_encrypts = true;

 private:
  void drop_tls() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // SSL_set_fd's BIO leaves the socket open
    ssl_ = nullptr;
  }
  int fd_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
};

// A TLS server on 127.0.0.1 that accepts one connection and runs a script on it.
class TlsServer {
 public:
  explicit TlsServer(const ServerOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    EXPECT_NE(context_, nullptr);
    if (options.credential != nullptr) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_,
                                                   options.credential->chain_file.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, options.credential->key_file.c_str(),
                                            SSL_FILETYPE_PEM), 1);
    }
    if (options.security_level >= 0) SSL_CTX_set_security_level(context_, options.security_level);
    if (!options.cipher_list.empty()) {
      EXPECT_EQ(SSL_CTX_set_cipher_list(context_, options.cipher_list.c_str()), 1);
    }
    if (options.min_version) SSL_CTX_set_min_proto_version(context_, options.min_version);
    if (options.max_version) SSL_CTX_set_max_proto_version(context_, options.max_version);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TlsServer() {
    finish();
    close(listener_);
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }
  SSL_CTX* context() const { return context_; }

  // Starts the server thread: accept one connection, run script on it.
  void start(std::function<void(ServerConnection&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, kBoundMs) == 1) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          timeval bound{kBoundMs / 1000, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          ServerConnection connection(fd, context_);
          script(connection);
        }
      }
      done_.open();
    });
  }
  // Waits (bounded) for the script to end; false when it did not.
  bool finish() {
    if (!thread_.joinable()) return true;
    if (!done_.wait()) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  Latch done_;
};

// ---- Client ----

// A client context trusting the given root (none: trusts nothing).
inline SSL_CTX* client_context(const TestCredential* root) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (root != nullptr) {
    EXPECT_EQ(SSL_CTX_load_verify_locations(context, root->cert_file.c_str(), nullptr), 1);
  }
  return context;
}

// A channel's view of one TLS connection: the TCP transport, its BIO, the
// TLS record and the verify context, as the channel embeds them.
class TlsClient {
 public:
  TlsClient(int port, const char* server_name, const session_sinks* sinks) {
    server_name_ = server_name ? server_name : "";
    transport_ = tcp_create("127.0.0.1", port, nullptr, 0, nullptr, nullptr, sinks);
    EXPECT_NE(transport_, nullptr);
    sockaddr_storage local{};
    EXPECT_EQ(tcp_connect(transport_, &local, kBoundMs), 1);
    bio_ = tcp_get_bio(transport_);
    EXPECT_NE(bio_, nullptr);
    verify.root_depth = &root_depth;
    verify.type_name = "control";
    verify.server_name = server_name ? server_name_.c_str() : nullptr;
    verify.identity_verified = &identity_verified;
    verify.certificate_validation = 1;
    verify.sinks = sinks;
  }
  ~TlsClient() {
    if (ssl.handle != nullptr) {
      SSL_free(ssl.handle);  // frees the BIO too
    } else if (bio_ != nullptr) {
      BIO_free(bio_);
    }
    if (transport_ != nullptr) tcp_destroy(transport_);
  }
  BIO* bio() const { return bio_; }

  unsigned long create(SSL_CTX* context, int mode) {
    return channel_ssl_create(context, bio_, &ssl, &verify, mode, "control");
  }
  int handshake(uint32_t* error, int64_t deadline_us = 0) {
    if (deadline_us == 0) {
      deadline_us = time_mono_now_us() + int64_t{kBoundMs} * 1000;
    }
    return channel_ssl_handshake(&verify, &ssl, deadline_us, bio_, error);
  }
  bool connect_tls(SSL_CTX* context, int mode, uint32_t* error) {
    return create(context, mode) == 0 && handshake(error) == 1;
  }
  // TLS read that waits (bounded) while it would block.
  int read(std::string* out, int size, uint32_t* error) {
    std::string buffer(static_cast<size_t>(size), '\0');
    for (;;) {
      int r = channel_ssl_read(&verify, &ssl, buffer.data(), size, bio_, error);
      if (r == -1 && *error == socket_code(EAGAIN)) {
        if (bio_transport_wait_readable(bio_, kBoundMs) != 0) return -2;
        continue;
      }
      if (r > 0) out->assign(buffer.data(), static_cast<size_t>(r));
      return r;
    }
  }
  // Plain read of exactly n bytes through the BIO, waiting while it would block.
  std::string plain_read(size_t n) {
    std::string data(n, '\0');
    size_t done = 0;
    while (done < n) {
      uint32_t error = 0;
      int r = channel_bio_read(&verify, &ssl, data.data() + done, static_cast<int>(n - done),
                               bio_, &error);
      if (r > 0) {
        done += static_cast<size_t>(r);
      } else if (r < 0 && error == socket_code(EAGAIN)) {
        if (bio_transport_wait_readable(bio_, kBoundMs) != 0) return "";
      } else {
        return "";
      }
    }
    return data;
  }
  int write(const std::string& data, uint32_t* error) {
    return channel_ssl_write(&verify, &ssl, data.data(), static_cast<int>(data.size()), bio_,
                             error);
  }

  channel_ssl ssl{};
  channel_verify_context verify{};
  int root_depth = -1;
  unsigned char identity_verified = 0;

 private:
  std::string server_name_;
  void* transport_ = nullptr;
  BIO* bio_ = nullptr;
};

}  // namespace ssl_test
