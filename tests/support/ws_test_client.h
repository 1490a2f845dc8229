#pragma once
// A small TLS WebSocket client of the tests' own (RFC 6455 over OpenSSL on a
// blocking socket), independent of the library the servers use. It pins the
// server certificate it is given, presents a client certificate when given
// one, and sends and receives text frames.
//
//   WsTestClient client;
//   std::string error = client.connect(port, {&product.cert_file, &product.key_file}, product.cert_file);
//   client.sendText("{}");
//   std::optional<std::string> reply = client.receiveText();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/crypto/base64.h"

namespace brevanto::test {

struct ClientCredentials {
  std::filesystem::path cert_file;  // empty: no client certificate
  std::filesystem::path key_file;
};

class WsTestClient {
 public:
  WsTestClient() = default;
  ~WsTestClient() { disconnect(); }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects to 127.0.0.1:port (or `host`), completes TLS trusting only
  // `server_cert`, and the WebSocket handshake. Empty on success, else what
  // failed ("tls: ...", "handshake: ...").
  std::string connect(int port, const ClientCredentials& credentials, const std::filesystem::path& server_cert,
                      const std::string& host = "127.0.0.1", const std::string& source = {}) {
    std::string error = connectTls(port, credentials, server_cert, host, source);
    return error.empty() ? openWebSocket(port, host) : error;
  }

  // Only the TCP connection and the TLS handshake, as connect makes them.
  std::string connectTls(int port, const ClientCredentials& credentials, const std::filesystem::path& server_cert,
                         const std::string& host = "127.0.0.1", const std::string& source = {}) {
    signal(SIGPIPE, SIG_IGN);  // a server that closes early must not end the test program
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx_, server_cert.c_str(), nullptr) != 1) return "tls: bad server cert file";
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx_), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!credentials.cert_file.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx_, credentials.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, credentials.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return "tls: bad client credentials";
      }
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "connect: cannot bind source";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect: refused";
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return "tls: " + lastError();
    return {};
  }

 private:
  std::string openWebSocket(int port, const std::string& host) {
    std::string key = nonce();
    std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n" +
                          (origin_.empty() ? std::string() : "Origin: " + origin_ + "\r\n") + "\r\n";
    // With TLS 1.3 a refused client certificate shows only now.
    if (!writeAll(request)) return "tls: " + lastError();
    std::string response;
    char c;
    while (response.find("\r\n\r\n") == std::string::npos) {
      if (!readAll(&c, 1)) return response.empty() ? "tls: " + lastError() : "handshake: " + response;
      response += c;
    }
    if (response.rfind("HTTP/1.1 101", 0) != 0) return "handshake: " + response.substr(0, response.find("\r\n"));
    return {};
  }

 public:
  bool sendText(const std::string& text) { return sendFrame(0x1, text); }

  // The next text frame, or nothing when the connection closed or failed.
  std::optional<std::string> receiveText() {
    for (;;) {
      int opcode = 0;
      std::string payload;
      if (!readFrame(opcode, payload)) return std::nullopt;
      if (opcode == 0x8) {
        closeCode_ = codeOf(payload);
        sendFrame(0x8, payload.substr(0, 2));  // completes the closing handshake
        disconnect();
        return std::nullopt;
      }
      if (opcode == 0x9) {
        sendFrame(0xA, payload);
        continue;
      }
      if (opcode == 0x1) return payload;
    }
  }

  // Begins the closing handshake with `code` and reads up to the server's
  // answering close frame, passing over other frames; the TLS session and
  // the socket then stay as they are, unanswered, until disconnect. Whether
  // the answer came.
  bool sendClose(int code) {
    const std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    if (!sendFrame(0x8, payload)) return false;
    for (;;) {
      int opcode = 0;
      std::string answer;
      if (!readFrame(opcode, answer)) return false;
      if (opcode == 0x8) {
        closeCode_ = codeOf(answer);
        return true;
      }
    }
  }

  // Sent as the upgrade's "Origin" header when not empty.
  void setOrigin(const std::string& origin) { origin_ = origin; }

  // The code of the close frame received, 0 when none came.
  int closeCode() const { return closeCode_; }

  void disconnect() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }

 private:
  static std::string lastError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "connection closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
  }

  static std::string nonce() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return SSLhelper::base64().encodeBytes(bytes, sizeof bytes);
  }

  // One whole frame from the server (which sends them unmasked).
  bool readFrame(int& opcode, std::string& payload) {
    unsigned char head[2];
    if (!readAll(head, 2)) return false;
    opcode = head[0] & 0x0F;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      unsigned char ext[2];
      if (!readAll(ext, 2)) return false;
      length = (std::uint64_t(ext[0]) << 8) | ext[1];
    } else if (length == 127) {
      unsigned char ext[8];
      if (!readAll(ext, 8)) return false;
      length = 0;
      for (unsigned char b : ext) length = (length << 8) | b;
    }
    payload.assign(length, '\0');
    return length == 0 || readAll(payload.data(), length);
  }

  // The status code a close frame's payload begins with, 0 when it has none.
  static int codeOf(const std::string& payload) {
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1])
                               : 0;
  }

  bool sendFrame(int opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<char*>(mask), 4);
    // Sized once: frames of tens of MiB are sent too.
    const std::size_t head = frame.size();
    frame.resize(head + payload.size());
    char* out = frame.data() + head;
    for (std::size_t i = 0; i < payload.size(); ++i) out[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return writeAll(frame);
  }

  bool writeAll(const std::string& data) {
    return ssl_ != nullptr && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }

  bool readAll(void* buffer, std::size_t length) {
    if (ssl_ == nullptr) return false;
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
      const int n = SSL_read(ssl_, out, static_cast<int>(length));
      if (n <= 0) return false;
      out += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string origin_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int closeCode_ = 0;
};

}  // namespace brevanto::test
