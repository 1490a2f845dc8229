#pragma once
// Fixture of the channel tests: a test CA with a server certificate for
// "localhost", the client TLS context a session would make, a parameter table
// with the usual properties and the recorded session sinks.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/thread.h"
#include "tests/engine/session/channel_test_peer.h"

namespace channel_test {

using brevanto::test::TempDir;

class ChannelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl_lib_init();
    dir_ = new TempDir;
    ca_ = new TestCa(dir_->path());
    server_ = new TestCredential(ca_->leaf("server", {"localhost"}));
    stranger_ = new TestCredential(ca_->leaf("stranger", {"other.example"}));
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete server_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    client_context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(client_context_, SSL_OP_NO_SSLv3);
    SSL_CTX_set_security_level(client_context_, 0);
    ASSERT_EQ(
        SSL_CTX_load_verify_locations(client_context_, ca_->root().cert_file.c_str(), nullptr), 1);
    properties_ = prop_table_create();
    prop_set(properties_, ENGINE_PROPERTY("user"), "alice");
    prop_set(properties_, ENGINE_PROPERTY("password"), "secret");
    prop_set(properties_, ENGINE_PROPERTY("mode"), "send");
    prop_set(properties_, ENGINE_PROPERTY("destination_dir"), "/data/in");
  }

  void TearDown() override {
    for (channel* ch : channels_) channel_close(ch);
    prop_table_free(properties_);
    SSL_CTX_free(client_context_);
  }

  channel* make(int mode, const char* server = "localhost", const char* type = "control") {
    channel* ch =
        channel_create(type, server, 1, mode, client_context_, nullptr, nullptr, sinks_.sinks());
    if (ch != nullptr) channels_.push_back(ch);
    return ch;
  }
  // Closes now instead of at the end of the test.
  void close(channel* ch) {
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if (*it == ch) {
        channels_.erase(it);
        break;
      }
    }
    channel_close(ch);
  }

  int connect(channel* ch, int port, int timeout_ms = kBoundMs) {
    return channel_connect(ch, "127.0.0.1", port, TRANSPORT_TCP, timeout_ms, properties_);
  }

  static int state_of(channel* ch) {
    channel_lock(ch);
    int state = ch->state;
    channel_unlock(ch);
    return state;
  }

  // Runs the whole exchange against a peer that then runs `after` on the
  // connection; true when the channel is logged on.
  bool log_on(ScriptedPeer& peer, channel* ch, const LogonScript& script, LogonRecord& record,
              std::function<void(PeerConnection&)> after = nullptr) {
    peer.start([&, script, after](PeerConnection& connection) {
      if (!serve_connect(connection, script, record)) return;
      if (!serve_logon(connection, script, record)) return;
      if (after) after(connection);
    });
    if (!connect(ch, peer.port())) return false;
    return channel_logon(ch, "alice", "secret", kBoundMs) == 1;
  }

  static TempDir* dir_;
  static TestCa* ca_;
  static TestCredential* server_;
  static TestCredential* stranger_;

  SinksRecorder sinks_{SinksRecorder::kMessageSystem};
  FixedHost host_;
  SSL_CTX* client_context_ = nullptr;
  prop_table* properties_ = nullptr;
  std::vector<channel*> channels_;
};

inline TempDir* ChannelFixture::dir_ = nullptr;
inline TestCa* ChannelFixture::ca_ = nullptr;
inline TestCredential* ChannelFixture::server_ = nullptr;
inline TestCredential* ChannelFixture::stranger_ = nullptr;

}  // namespace channel_test
