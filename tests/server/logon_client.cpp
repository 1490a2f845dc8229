/*
 * Plays the client's side of a logon over one connected socket, first in plain text and then,
 * depending on the mode, through OpenSSL. Bytes from either path collect in buffer_ through
 * fill(), and the reading methods cut their results from it, so what one leaves over goes to the
 * next. tls_in_use_ selects the path for sending, receiving and shutting down. The order matters:
 * agree on a mode, call start_tls, then log_on, which needs the server's certificate to encrypt
 * the password.
 */
#include "tests/server/logon_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/wait.h"

namespace brevanto::test {

constexpr size_t kChunk = 1988;

// Splits the block into lines of at most kChunk bytes of payload: 4000 bytes become three lines
// with 1988, 1988 and 24. An empty block gives no line at all.
std::string pqz_param_lines(const std::string& block) {
  std::string lines;
  for (size_t at = 0; at < block.size(); at += kChunk) {
    lines += "pqz_param " + block.substr(at, kChunk) + "\n";
  }
  return lines;
}

// The mode is agreed in plain text, and the server's answer must be read before the TLS handshake
// begins. A failed expectation is recorded but the client is still returned.
std::unique_ptr<LogonClient> handshaken(uint16_t port, const std::filesystem::path& ca_file,
                                        const std::string& mode, const std::string& source) {
  auto client = std::make_unique<LogonClient>(port, source);
  client->send("connect localhost pqz " + mode + "\n");
  EXPECT_EQ(client->read_line(), "initiateSSLhandshake\n");
  EXPECT_TRUE(client->start_tls(mode, ca_file, "localhost"));
  return client;
}

// Takes over a socket that is already connected; the destructor closes it.
LogonClient::LogonClient(Connected connected) : fd_(connected.socket) {
  ::signal(SIGPIPE, SIG_IGN);
  wait_at_most(kWaitBound);
}

// The bound applies to each single send or receive, not to a whole answer. Zero would mean waiting
// without limit, as the socket options define it.
void LogonClient::wait_at_most(std::chrono::seconds seconds) {
  timeval bound{static_cast<time_t>(seconds.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

LogonClient::LogonClient(uint16_t port, const std::string& source) {
  // TLS writes go through OpenSSL's socket BIO, which may raise SIGPIPE when
  // the server has already closed.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  wait_at_most(kWaitBound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to a source address lets a test appear as another peer. The port is still zero here,
  // so the system picks a free one; the same structure is then refilled with the server's address.
  if (!source.empty()) {
    inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind to " + source + ": " + std::strerror(errno));
    }
  }
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed by hand on this
  // path.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

LogonClient::~LogonClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

void LogonClient::send(std::string_view bytes) {
  if (tls_in_use_) {
    // OpenSSL does not define a write of zero bytes, so empty input is skipped. No loop is needed,
    // as SSL_write by default returns success only once everything is written.
    if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
      // The error queue belongs to the thread, and an entry left in it could be mistaken for the
      // failure of a later OpenSSL call.
      ERR_clear_error();
    }
    return;
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server went away; the reads will show it
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Under TLS each byte becomes a record of its own. On the plain socket TCP may still join several
// before the server reads them.
void LogonClient::send_byte_by_byte(std::string_view bytes) {
  for (char c : bytes) send(std::string_view(&c, 1));
}

// Appends whatever one read delivers, up to 4096 bytes. End of stream, an error and an expired
// wait all come back as false.
bool LogonClient::fill() {
  char chunk[4096];
  int n = tls_in_use_ ? SSL_read(ssl_, chunk, sizeof chunk)
                      : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// The result keeps its newline, so a last line cut off by the end of the stream can be told apart
// by lacking one. Bytes after the newline stay buffered for the next read.
std::string LogonClient::read_line() {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill()) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
  }
}

std::string LogonClient::read_to_end() {
  while (fill()) {
  }
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

// Unread bytes count as not closed. If the check itself receives data, that data stays in buffer_
// for later reads.
bool LogonClient::closed_by_server() {
  return buffer_.empty() && !fill();
}

bool LogonClient::start_tls(const std::string& mode, const std::filesystem::path& ca_file,
                            const std::string& server_name,
                            const std::function<void(SSL_CTX*)>& adjust) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // NULL ciphers authenticate but do not encrypt. They need security level 0, and the version is
  // capped at TLS 1.2 because the cipher list does not apply to TLS 1.3.
  if (mode != "high") {
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "NULL");
  }
  SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (adjust) adjust(ctx_);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // With peer verification on, a certificate for another name makes the handshake fail. An empty
  // name leaves out this check but not that of the certificate chain.
  if (!server_name.empty()) SSL_set1_host(ssl_, server_name.c_str());
  // The server must not have sent anything beyond its answer.
  if (!buffer_.empty() || SSL_connect(ssl_) != 1) {
    ERR_clear_error();
    return false;
  }
  // In mode "off" the handshake serves only to obtain the certificate, and traffic then continues
  // in plain text on the same socket. ssl_ is kept so that the certificate stays available.
  tls_in_use_ = mode != "off";
  return true;
}

std::string LogonClient::tls_version() const {
  return ssl_ ? SSL_get_version(ssl_) : "";
}

std::string LogonClient::cipher_name() const {
  return ssl_ ? SSL_get_cipher_name(ssl_) : "";
}

X509* LogonClient::peer_certificate() const {
  return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
}

std::string LogonClient::encrypt_password(const std::string& password) const {
  EVP_PKEY* key = X509_get0_pubkey(peer_certificate());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t size = 0;
  std::string cipher;
  const auto* in = reinterpret_cast<const unsigned char*>(password.data());
  // The first encrypt call, without an output buffer, asks for the largest size; the second stores
  // the actual one. If the setup fails, the cipher stays empty and so does the returned text.
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(ctx, nullptr, &size, in, password.size()) > 0) {
    cipher.resize(size);
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &size, in,
                     password.size());
    cipher.resize(size);
  }
  EVP_PKEY_CTX_free(ctx);
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero. For 256 bytes that is 4 * 86 + 1 = 345, cut to 344 below.
  std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

// Reads exactly three lines after the user line before sending the parameters and the password.
// The returned line is the server's reply to those.
std::string LogonClient::log_on(const std::string& user, const std::string& password,
                                const std::string& parameter_block, std::string* answers) {
  send("user \"" + user + "\" version=24\n");
  std::string received;
  for (int i = 0; i < 3; ++i) received += read_line();
  if (answers != nullptr) *answers = received;
  send(pqz_param_lines(parameter_block) + "userdata " + encrypt_password(password) + "\n");
  return read_line();
}

// Returns fewer bytes than asked for when the stream ends first.
std::string LogonClient::read_bytes(size_t count) {
  while (buffer_.size() < count)
    if (!fill()) break;
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, bytes.size());
  return bytes;
}

// Frees the TLS state but leaves the socket open, so later calls use plain text. The pointers are
// cleared because the destructor frees them again, which does nothing on null.
void LogonClient::end_tls() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  tls_in_use_ = false;
}

void LogonClient::shutdown_write() {
  // The TLS closing alert has to go out before the socket's write side closes. Reading remains
  // possible afterwards.
  if (tls_in_use_) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace brevanto::test
