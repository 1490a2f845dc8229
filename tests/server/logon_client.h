#pragma once
// A peer of the transfer server for the tests, written straight from the logon
// exchange and sharing no code with the server: a plain socket to 127.0.0.1,
// an OpenSSL client for the handshake of each encryption mode, and the
// password encrypted with the key of the certificate the server presented.
// Every read is bounded by kWaitBound.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::test {

class LogonClient {
 public:
  // Connects to 127.0.0.1:port, from `source` (another loopback address such
  // as "127.0.0.2") when given.
  explicit LogonClient(uint16_t port, const std::string& source = "");
  // Takes over `connected_socket` (to the server, from anywhere: another
  // network namespace, a long path).
  struct Connected {
    int socket;
  };
  explicit LogonClient(Connected connected);
  ~LogonClient();
  LogonClient(const LogonClient&) = delete;
  LogonClient& operator=(const LogonClient&) = delete;

  // How long one read or write may wait (the tests' common bound until set).
  void wait_at_most(std::chrono::seconds bound);

  // Through TLS while it is in use.
  void send(std::string_view bytes);
  // One write (one TLS record) per byte, so the server reads the text in pieces.
  void send_byte_by_byte(std::string_view bytes);

  // The next line including its line feed; what came before the end of the
  // connection (possibly "") when it ends first.
  std::string read_line();
  // Everything until the server closes the connection.
  std::string read_to_end();
  // True when the server has closed the connection and nothing more came.
  bool closed_by_server();
  // Bytes received but not yet returned by read_line.
  const std::string& unread() const { return buffer_; }

  // Client side of the handshake for "high", "none" or "off", trusting
  // `ca_file` and, when given, checking that the certificate names
  // `server_name`. "off" drops TLS right after it.
  // `adjust` may change the client's context before the handshake.
  bool start_tls(const std::string& mode, const std::filesystem::path& ca_file,
                 const std::string& server_name = "",
                 const std::function<void(SSL_CTX*)>& adjust = {});
  bool tls_in_use() const { return tls_in_use_; }
  std::string tls_version() const;
  std::string cipher_name() const;
  // The peer's certificate (owned by the TLS session).
  X509* peer_certificate() const;

  // Base64 of the RSA PKCS#1 v1.5 encryption of `password` with the public
  // key of the server's certificate.
  std::string encrypt_password(const std::string& password) const;

  // The whole logon after the handshake: the user line, the three answers
  // (returned in `answers`), the parameter block as "pqz_param " lines of at
  // most 1988 bytes each and the "userdata" line; returns the line that ends
  // the logon.
  std::string log_on(const std::string& user, const std::string& password,
                     const std::string& parameter_block, std::string* answers = nullptr);

  // Exactly `count` bytes; fewer when the connection ends first.
  std::string read_bytes(size_t count);
  // After the server's close alert: bytes flow in the clear again, and a
  // later start_tls makes a new TLS session on the same connection.
  void end_tls();

  // Closes the sending side (with a TLS close alert while TLS is in use).
  void shutdown_write();
  int socket() const { return fd_; }

 private:
  bool fill();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_in_use_ = false;
  std::string buffer_;
};

// A client of the server at 127.0.0.1:port (from `source` when given) that has
// sent "connect localhost pqz <mode>", got "initiateSSLhandshake" and finished
// the handshake trusting `ca_file`; both steps are checked with EXPECTs.
std::unique_ptr<LogonClient> handshaken(uint16_t port, const std::filesystem::path& ca_file,
                                        const std::string& mode = "high",
                                        const std::string& source = "");

// "pqz_param " lines carrying `block` in chunks of at most 1988 bytes.
std::string pqz_param_lines(const std::string& block);

}  // namespace brevanto::test
