#pragma once
// A scripted peer for tests of code that connects out: it listens on
// 127.0.0.1, accepts one connection and runs the test's script on it on a
// thread of its own, plain or over OpenSSL as a TLS server.
//
//   ServerTlsOptions tls;
//   tls.credential = &credential;
//   ScriptedPeer peer(tls);
//   peer.start([&](PeerConnection& c) {
//     if (!c.accept_tls()) return;
//     request = c.read_line().value_or("");
//     c.send("reply\n");
//   });
//   ... connect the code under test to peer.port() ...
//   ASSERT_TRUE(peer.finish());

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/listeners.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace brevanto::test {

// How a peer's TLS server context is made.
struct ServerTlsOptions {
  const TestCredential* credential = nullptr;  // chain and key presented
  std::string cipher_list;                     // TLS 1.2 suites; empty: OpenSSL's
  int security_level = -1;                     // -1: OpenSSL's
  int min_version = 0;                         // 0: OpenSSL's
  int max_version = 0;
};

using SslContextPtr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;
SslContextPtr server_tls_context(const ServerTlsOptions& options);

// One accepted connection as the peer's thread sees it: a blocking socket
// with the wait bound on every receive and send.
class PeerConnection {
 public:
  PeerConnection(int fd, const std::vector<SSL_CTX*>& contexts);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // The server side of a TLS handshake in the peer's context number `choice`:
  // true when it completes.
  bool accept_tls(size_t choice = 0);
  // Goes on in plain text without ending TLS.
  void drop_tls();
  // Ends TLS with a close_notify and goes on in plain text.
  void close_tls();
  // The private key of the last TLS handshake's certificate (kept after TLS ends).
  EVP_PKEY* tls_key() const { return tls_key_; }

  // Through TLS while it is on. The next line without its line feed, or
  // exactly n bytes; nullopt at end of file or on an error.
  std::optional<std::string> read_line();
  std::optional<std::string> read_bytes(size_t n);
  bool send(const std::string& data);

  // Straight on the socket, whatever TLS does: exactly n bytes ("" on a
  // failure), or all of data.
  std::string plain_read(size_t n);
  bool plain_write(const std::string& data);

  // Closes with a reset instead of a FIN.
  void reset();
  void close_now();

  std::string version;  // of the last TLS handshake
  std::string cipher_name;
  bool cipher_encrypts = true;

 private:
  int receive(char* buffer, int size);

  int fd_;
  const std::vector<SSL_CTX*>& contexts_;
  SSL* ssl_ = nullptr;
  EVP_PKEY* tls_key_ = nullptr;
  std::string buffer_;
};

class ScriptedPeer {
 public:
  // Plain text only.
  ScriptedPeer();
  // One TLS server context of its own.
  explicit ScriptedPeer(const ServerTlsOptions& options);
  // TLS server contexts the test owns, chosen by number in accept_tls.
  explicit ScriptedPeer(std::vector<SSL_CTX*> contexts);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return listener_.port(); }

  // Starts the thread: accept one connection within the wait bound and run
  // script on it.
  void start(std::function<void(PeerConnection&)> script);
  // Also accepts the next connection and runs script on it on a thread of
  // its own (a data channel beside a control channel).
  void start_second(std::function<void(PeerConnection&)> script);
  // Waits (bounded) for the scripts to end; false when one did not.
  bool finish();

 private:
  void serve(const std::function<void(PeerConnection&)>& script, Latch& done);

  SslContextPtr owned_;
  std::vector<SSL_CTX*> contexts_;
  Listener listener_{4};
  std::thread thread_;
  Latch done_;
  std::thread second_;
  Latch second_done_;
};

}  // namespace brevanto::test
