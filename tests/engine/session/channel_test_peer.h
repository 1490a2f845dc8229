#pragma once
// What the channel tests share: a fixed network information provider, and a
// scripted process controller on 127.0.0.1 that plays the exchange line by
// line the way the server side does: connect line, TLS (kept, NULL-cipher or
// dropped after the handshake), user, version and domain lines, the PQZ
// parameter chunks and the RSA-encrypted password.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/session/channel.h"
#include "engine/session/channel_io.h"
#include "engine/session/channel_record.h"
#include "engine/transport/channel_ssl.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace channel_test {

using brevanto::test::Latch;
using brevanto::test::SinksRecorder;
using brevanto::test::TestCa;
using brevanto::test::TestCredential;
using brevanto::test::wait_until;

constexpr int kBoundMs = 20000;
#define ENGINE_PROPERTY(name) "com.brevanto.interactivetransfer.engine." name
#define CONNECTION_PROPERTY(name) "com.brevanto.interactivetransfer.connection." name

// ---- Network information ----

struct HostTexts {
  std::string host_name = "client7.lab.test";
  std::string ip_address = "10.1.2.3";
  std::string mac_address = "02:00:00:00:00:01";
  std::string os_arch = "x86_64";
  std::string os_name = "Linux";
  std::string os_version = "6.1.0";
  std::string interface_name = "eth0";
};

// Installs a provider with fixed texts for the life of the object.
class FixedHost {
 public:
  explicit FixedHost(HostTexts texts = {}) : texts_(std::move(texts)) {
    provider_ = {this, get_host_name, get_network_info, get_options, set_options};
    netinfo_set_provider(&provider_);
  }
  ~FixedHost() { netinfo_set_provider(nullptr); }
  const HostTexts& texts() const { return texts_; }

  // The connection properties a channel adds for port `port` and server `server`.
  std::vector<std::pair<std::string, std::string>> connection_properties(
      int port, const std::string& server) const {
    return {
        {CONNECTION_PROPERTY("interface.mac_address"), texts_.mac_address},
        {CONNECTION_PROPERTY("inteface.name"), texts_.interface_name},
        {CONNECTION_PROPERTY("pqz_host"), texts_.host_name},
        {CONNECTION_PROPERTY("interface.inet_host_name"), texts_.host_name},
        {CONNECTION_PROPERTY("interface.pqz_ip"), texts_.ip_address},
        {CONNECTION_PROPERTY("interface.inet_address"), texts_.ip_address},
        {CONNECTION_PROPERTY("port"), std::to_string(port)},
        {CONNECTION_PROPERTY("agent"), server},
        {"os.arch", texts_.os_arch},
        {"os.name", texts_.os_name},
        {"os.version", texts_.os_version},
    };
  }

 private:
  static void copy(const std::string& text, char* out, size_t size) {
    snprintf(out, size, "%s", text.c_str());
  }
  static void get_host_name(void* context, char* out, size_t size) {
    copy(static_cast<FixedHost*>(context)->texts_.host_name, out, size);
  }
  static void get_network_info(void* context, netinfo_host_texts* texts) {
    const HostTexts& t = static_cast<FixedHost*>(context)->texts_;
    copy(t.host_name, texts->host_name, sizeof texts->host_name);
    copy(t.ip_address, texts->ip_address, sizeof texts->ip_address);
    copy(t.mac_address, texts->mac_address, sizeof texts->mac_address);
    copy(t.os_arch, texts->os_arch, sizeof texts->os_arch);
    copy(t.os_name, texts->os_name, sizeof texts->os_name);
    copy(t.os_version, texts->os_version, sizeof texts->os_version);
    copy(t.interface_name, texts->interface_name, sizeof texts->interface_name);
  }
  static uint32_t get_options(void*) { return 0; }
  static void set_options(void*, uint32_t) {}

  HostTexts texts_;
  netinfo_provider provider_{};
};

// ---- Scripted process controller ----

// TLS contexts of the peer: the full one for "high", NULL ciphers otherwise.
class PeerTls {
 public:
  explicit PeerTls(const TestCredential& credential) : credential_(credential) {
    signal(SIGPIPE, SIG_IGN);
    high_ = make(false);
    null_ = make(true);
  }
  ~PeerTls() {
    SSL_CTX_free(high_);
    SSL_CTX_free(null_);
  }
  PeerTls(const PeerTls&) = delete;
  PeerTls& operator=(const PeerTls&) = delete;

  SSL_CTX* context(int mode) const { return mode == CHANNEL_ENCRYPT_STRONG ? high_ : null_; }
  const TestCredential& credential() const { return credential_; }

 private:
  SSL_CTX* make(bool null_ciphers) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, credential_.chain_file.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, credential_.key_file.c_str(), SSL_FILETYPE_PEM),
              1);
    if (null_ciphers) {
      SSL_CTX_set_security_level(context, 0);
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
      EXPECT_EQ(SSL_CTX_set_cipher_list(context, "eNULL:!aNULL"), 1);
    }
    return context;
  }

  const TestCredential& credential_;
  SSL_CTX* high_ = nullptr;
  SSL_CTX* null_ = nullptr;
};

// One accepted connection as the peer thread sees it. Blocking socket with a
// bound on every receive and send.
class PeerConnection {
 public:
  PeerConnection(int fd, const PeerTls& tls) : fd_(fd), tls_(tls) {}
  ~PeerConnection() {
    drop_tls();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  bool cipher_encrypts() const { return cipher_encrypts_; }

  // The next line without its line feed; nullopt at end of file or on error.
  std::optional<std::string> read_line() {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      int got = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // Exactly n bytes (what read_line left buffered first).
  std::optional<std::string> read_bytes(size_t n) {
    while (buffer_.size() < n) {
      char chunk[65536];
      int got = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  bool send(const std::string& data) {
    if (ssl_ != nullptr)
      return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
             static_cast<int>(data.size());
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Server side of the handshake in the context for the encryption mode.
  bool accept_tls(int mode) {
    drop_tls();
    ssl_ = SSL_new(tls_.context(mode));
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      drop_tls();
      return false;
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    cipher_encrypts_ = cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) != NID_undef;
    return true;
  }
  // Goes on in plain text without ending TLS ("off").
  void drop_tls() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // SSL_set_fd leaves the socket open
    ssl_ = nullptr;
  }
  // Ends the TLS session with a close_notify and goes on in plain text.
  void close_tls() {
    SSL_shutdown(ssl_);
    drop_tls();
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

  // The password the "userdata" text carries, decrypted with the peer's key.
  std::string decrypt_userdata(const std::string& base64) {
    std::string cipher(base64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                            reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size()));
    if (n <= 0) return "";
    size_t padding = 0;
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) ++padding;
    cipher.resize(static_cast<size_t>(n) - padding);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(tls_.credential().key.get(), nullptr);
    std::string plain(512, '\0');
    size_t length = plain.size();
    bool ok =
        ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return "";
    plain.resize(length);
    return plain;
  }

 private:
  int fd_;
  const PeerTls& tls_;
  SSL* ssl_ = nullptr;
  bool cipher_encrypts_ = true;
  std::string buffer_;
};

// Listens on 127.0.0.1 and runs a script on the first connection.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const PeerTls& tls) : tls_(tls) {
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
  ~ScriptedPeer() {
    finish();
    close(listener_);
  }
  int port() const { return port_; }

  void start(std::function<void(PeerConnection&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, kBoundMs) == 1) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          timeval bound{kBoundMs / 1000, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          PeerConnection connection(fd, tls_);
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
  const PeerTls& tls_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  Latch done_;
};

// ---- The logon exchange as the server plays it ----

// What the peer says; every line is sent with a line feed.
struct LogonScript {
  int mode = CHANNEL_ENCRYPT_STRONG;
  std::vector<std::string> after_connect = {"initiateSSLhandshake"};
  std::vector<std::string> after_user = {"user=alice", "version=7", "domain=lab"};
  std::vector<std::string> after_userdata = {
      "pqz_param " CONNECTION_PROPERTY("session_id") "=42\\n", "userdata-ok"};
  // Wrap every server line in the display form "ms=.. si=.. mt=<line>".
  bool display_form = false;
};

// What the peer received.
struct LogonRecord {
  std::string connect_line;
  std::string user_line;
  std::string pqz;  // the chunks joined
  std::vector<size_t> pqz_chunk_sizes;
  std::string userdata;
  std::string password;  // decrypted
  bool tls_encrypts = false;
  bool completed = false;
};

inline bool send_lines(PeerConnection& peer, const std::vector<std::string>& lines, bool display) {
  for (const std::string& line : lines) {
    std::string shown = display ? "ms=pc si=controller mt=" + line : line;
    if (!peer.send(shown + "\n")) return false;
  }
  return true;
}

// Connect line and TLS; true when the channel should now be connected.
inline bool serve_connect(PeerConnection& peer, const LogonScript& script, LogonRecord& record) {
  auto line = peer.read_line();
  if (!line) return false;
  record.connect_line = *line;
  if (!send_lines(peer, script.after_connect, script.display_form)) return false;
  if (script.after_connect != std::vector<std::string>{"initiateSSLhandshake"}) return false;
  if (!peer.accept_tls(script.mode)) return false;
  record.tls_encrypts = peer.cipher_encrypts();
  if (script.mode == CHANNEL_ENCRYPT_UNSIGNED) peer.drop_tls();
  return true;
}

// User line, PQZ chunks and userdata; then the script's closing lines.
inline bool serve_logon(PeerConnection& peer, const LogonScript& script, LogonRecord& record) {
  auto line = peer.read_line();
  if (!line) return false;
  record.user_line = *line;
  if (!send_lines(peer, script.after_user, script.display_form)) return false;
  if (script.after_user.empty() || script.after_user.back().rfind("domain=", 0) != 0) return true;
  for (;;) {
    line = peer.read_line();
    if (!line) return false;
    if (line->rfind("pqz_param ", 0) == 0) {
      record.pqz += line->substr(10);
      record.pqz_chunk_sizes.push_back(line->size() - 10);
      continue;
    }
    if (line->rfind("userdata ", 0) != 0) return false;
    record.userdata = line->substr(9);
    record.password = peer.decrypt_userdata(record.userdata);
    break;
  }
  if (!send_lines(peer, script.after_userdata, script.display_form)) return false;
  record.completed = true;
  return true;
}

}  // namespace channel_test
