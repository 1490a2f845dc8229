#pragma once
// The parts the channel TLS tests share: a client that reaches a scripted TLS
// server through the real TCP transport and speaks through channel_ssl.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/session_sinks.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/channel_ssl.h"
#include "engine/transport/tcp_transport.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace ssl_test {

using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::PeerConnection;
using brevanto::test::ScriptedPeer;
using brevanto::test::ServerTlsOptions;
using brevanto::test::SinksRecorder;
using brevanto::test::TestCredential;

constexpr int kBoundMs = 20000;

inline uint32_t socket_code(int value) {
  return errcode_make(static_cast<unsigned long>(value), ERRCODE_KIND_SOCKET);
}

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
