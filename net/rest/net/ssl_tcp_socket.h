#pragma once
// rest::net::ssl_tcp_socket: the TLS client socket. It takes over a connected
// plain socket (tcp_socket::upgrade) and start_tls runs the handshake with
// server name indication and checks the server's chain against the process's
// trust store and its certificate against the host name; any failure is an
// error, never a warning. Reads and writes then go through OpenSSL with the
// plain socket's bounded, cancellable waits.
//
// The computing steps of the handshakes of a process run one at a time; the
// waits for the server between them hold nothing another socket needs, so a
// silent server stalls only its own handshake (until the handshake time-out
// or a close). A connection is never reused for a second request.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "net/rest/net/tcp_socket.h"

namespace rest::net {

// "SSL error: " + text.
class ssl_network_error : public std::runtime_error {
 public:
  explicit ssl_network_error(const std::string& text) : std::runtime_error("SSL error: " + text) {}
};

class ssl_tcp_socket : public tcp_socket, public std::enable_shared_from_this<ssl_tcp_socket> {
 public:
  // Takes over `plain`'s descriptor, end point, time-out and wake-up pipe.
  ssl_tcp_socket(tcp_socket& plain, const std::string& host, const std::string& ca_file);
  ~ssl_tcp_socket() override;

  long write(const char* data, long count) override;
  long read(char* buffer, long count) override;
  // Wakes every wait, then shuts TLS down and closes the descriptor.
  void close() override;
  std::shared_ptr<socket_device> upgrade(const std::string& host) override;
  int reuse_status() const override { return -1; }
  // Context, handshake and certificate checks; throws ssl_network_error.
  void start_tls() override;
  void do_connect() override;

  const std::string& host() const { return host_; }

  // Seconds a handshake waits for the server: 60, unless a test scales it down.
  static void set_handshake_timeout(int seconds);
  static int handshake_timeout();

 private:
  void create_context();
  void handshake();
  void verify_peer();
  [[noreturn]] void fail(const std::string& message, unsigned long code);
  // One SSL_read or SSL_write: its count, 0 after the wait OpenSSL asked for
  // (try again), -1 when the socket gave up (last_end says why).
  long io_step(const std::function<int(SSL*)>& call);

  // Guards the OpenSSL objects: every call into them holds it; waits do not.
  std::mutex ssl_mutex_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  X509* peer_ = nullptr;
  const std::string host_;
  const std::string ca_file_;
};

}  // namespace rest::net
