#pragma once
// What the channel tests share: a fixed network information provider, and the
// process controller's side of the exchange for a scripted peer, played line
// by line the way the server does: connect line, TLS (kept, NULL-cipher or
// dropped after the handshake), user, version and domain lines, the PQZ
// parameter chunks and the RSA-encrypted password.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/session/channel.h"
#include "engine/session/channel_record.h"
#include "engine/transport/channel_ssl.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace channel_test {

using brevanto::test::Latch;
using brevanto::test::PeerConnection;
using brevanto::test::ScriptedPeer;
using brevanto::test::ServerTlsOptions;
using brevanto::test::SinksRecorder;
using brevanto::test::SslContextPtr;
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

// TLS contexts of the peer by encryption mode: the full one for "high", NULL
// ciphers otherwise. A ScriptedPeer made with by_mode() accepts TLS for a
// mode with accept_tls(mode).
class PeerTls {
 public:
  explicit PeerTls(const TestCredential& credential)
      : high_(server_tls_context(options(credential, false))),
        null_(server_tls_context(options(credential, true))) {}

  std::vector<SSL_CTX*> by_mode() const { return {high_.get(), null_.get(), null_.get()}; }

 private:
  static ServerTlsOptions options(const TestCredential& credential, bool null_ciphers) {
    ServerTlsOptions options;
    options.credential = &credential;
    if (null_ciphers) {
      options.cipher_list = "eNULL:!aNULL";
      options.security_level = 0;
      options.max_version = TLS1_2_VERSION;
    }
    return options;
  }

  SslContextPtr high_;
  SslContextPtr null_;
};

// The password a "userdata" text carries, decrypted with the key of the
// peer's certificate.
inline std::string decrypt_userdata(const PeerConnection& peer, const std::string& base64) {
  std::string cipher(base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  if (n <= 0) return "";
  size_t padding = 0;
  for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) ++padding;
  cipher.resize(static_cast<size_t>(n) - padding);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer.tls_key(), nullptr);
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
  record.tls_encrypts = peer.cipher_encrypts;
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
    record.password = decrypt_userdata(peer, record.userdata);
    break;
  }
  if (!send_lines(peer, script.after_userdata, script.display_form)) return false;
  record.completed = true;
  return true;
}

}  // namespace channel_test
