#pragma once
// A session logged on to a peer, for the tests of what runs on the control
// channel after the logon: either the real brevanto-transfer-server, or a
// scripted peer that plays the process controller's logon and then the
// test's agent script. The transfer (session_perform_transfer) runs on a
// thread of its own; its completion code is waited for with a bound.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/agent_launch.h"
#include "engine/session/control_connect.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"
#include "tests/engine/session/channel_test_peer.h"
#include "tests/support/session_recorder.h"
#include "tests/support/session_setup.h"
#include "tests/support/transfer_server_fixture.h"

namespace agent_test {

using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::PeerConnection;
using brevanto::test::ScriptedPeer;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using brevanto::test::wait_until;

constexpr int kLaunchLines = 11;

// The session's sinks and client callback, with the control-channel states at hand.
class Recorder : public brevanto::test::SessionRecorder {
 public:
  std::vector<int> control_states() { return states(NOTIFICATION_CONTROL_CHANNEL_STATUS); }
  bool reached(int control_state) {
    return SessionRecorder::reached(NOTIFICATION_CONTROL_CHANNEL_STATUS, control_state);
  }
};

// The property value of an encryption mode.
inline const char* encrypt_property(int mode) {
  return mode == CHANNEL_ENCRYPT_STRONG ? "strong"
         : mode == CHANNEL_ENCRYPT_NONE ? "none"
                                        : "unsigned";
}

// The launch request as the peer reads it.
inline std::vector<std::string> read_launch(PeerConnection& connection) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLaunchLines; i++) {
    auto line = connection.read_line();
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

// Reads until the engine closes (each read bounded by the peer's wait bound).
inline void drain(PeerConnection& connection) {
  while (connection.read_line()) {
  }
}

// Plays the agent until the session's control channel reaches `stage` (4
// after the launch and any TLS renewal, 5 after the profile, 6 after
// "#agent_started").
inline bool agent_up_to(PeerConnection& c, int mode, int stage, bool heartbeats = false) {
  if (read_launch(c).size() != kLaunchLines) return false;
  if (!c.send("launching execution interface\n")) return false;
  if (mode != CHANNEL_ENCRYPT_UNSIGNED) {
    c.close_tls();
    if (!c.send("reinitializeSSL\n") || !c.accept_tls(mode)) return false;
  }
  if (heartbeats && !c.send("#agent_do_heartbeats\n")) return false;
  if (stage >= CONTROL_STATE_AGENT_INIT_2) {
    if (!c.send("#get_package\n")) return false;
    // The profile ends with the transfer's own bandwidth request after
    // "End_Of_Transaction"; all of it is read, so that a close never finds
    // it unread (that would reset the connection).
    bool ended = false;
    for (;;) {
      auto line = c.read_line();
      if (!line) return false;
      if (*line == "End_Of_Transaction") ended = true;
      if (ended && line->find("BROKERCMD <xvqbroadcastgenerate>") != std::string::npos) break;
    }
  }
  if (stage >= CONTROL_STATE_AGENT_ACTIVE && !c.send("#agent_started\n")) return false;
  return true;
}

class AgentFixture : public ::testing::Test, protected brevanto::test::SessionSetup {
 protected:
  static void SetUpTestSuite() {
    ssl_lib_init();
    dir_ = new brevanto::test::TempDir();
    ca_ = new channel_test::TestCa(dir_->path());
    peer_credential_ = new channel_test::TestCredential(ca_->leaf("agent", {"localhost"}));
    peer_tls_ = new channel_test::PeerTls(*peer_credential_);
  }
  static void TearDownTestSuite() {
    delete peer_tls_;
    delete peer_credential_;
    delete ca_;
    delete dir_;
  }

  AgentFixture() {
    set("user", "alice");
    set("password", "alice-password");
    set("mode", "send");
    set("destination_dir", "/in");
  }
  ~AgentFixture() override {
    if (transfer_.valid()) {
      session_terminate_transfer(session_, SESSION_EXIT_NONE);
      transfer_.wait_for(kWaitBound);
    }
    terminate();
  }

  // A session on 127.0.0.1:port in encryption mode, trusting ca_file, with
  // its control channel connected: true when it is.
  bool connect(int port, int mode, const std::string& ca_file) {
    set("url_list", "yzqtcp://localhost@127.0.0.1:" + std::to_string(port));
    set("encrypt", encrypt_property(mode));
    if (make_session("agent-test", &traces_, recorder_.sinks(), recorder_.client()) == nullptr)
      return false;
    EXPECT_EQ(SSL_CTX_load_verify_locations(session_get_ssl_context(session_), ca_file.c_str(),
                                            nullptr),
              1);
    if (heartbeat_ms_ > 0) session_set_heartbeat_period(session_, heartbeat_ms_);
    // As the transfer library does, the parameters may be a copy of the engine properties.
    prop_table* parameters = copy_engine_properties_ ? prop_table_copy_engine(table_) : nullptr;
    connect_result_ =
        session_connect_control_channel(session_, parameters ? parameters : prop_table_create());
    return connect_result_ == CONNECT_RESULT_CONNECTED;
  }
  bool connect(const TransferServerFixture& server, int mode) {
    return connect(server.port(), mode, server.ca_file().string());
  }

  // Starts a scripted peer that logs the session on in mode and then runs
  // script, and connects the session to it.
  bool connect_scripted(ScriptedPeer& peer, int mode,
                        std::function<void(PeerConnection&)> script) {
    peer.start([mode, script](PeerConnection& connection) {
      channel_test::LogonScript logon;
      logon.mode = mode;
      channel_test::LogonRecord record;
      if (!channel_test::serve_connect(connection, logon, record)) return;
      if (!channel_test::serve_logon(connection, logon, record)) return;
      script(connection);
    });
    return connect(peer.port(), mode, ca_->root().cert_file.string());
  }

  void start_transfer() {
    transfer_ = std::async(std::launch::async, [this] {
      return session_perform_transfer(session_, used_url_);
    });
  }
  // The completion code, or nullopt when the transfer did not end within the bound.
  std::optional<int> completion() {
    if (transfer_.wait_for(kWaitBound) != std::future_status::ready) return std::nullopt;
    return transfer_.get();
  }

  static brevanto::test::TempDir* dir_;
  static channel_test::TestCa* ca_;
  static channel_test::TestCredential* peer_credential_;
  static channel_test::PeerTls* peer_tls_;

  channel_test::FixedHost host_;
  Recorder recorder_;
  channel_trace_sinks traces_{};
  int heartbeat_ms_ = 0;
  int connect_result_ = -1;  // of the last connect's first entry
  bool copy_engine_properties_ = false;
  char used_url_[SESSION_SERVER_NAME_MAX + 1] = {};
  std::future<int> transfer_;
};

inline brevanto::test::TempDir* AgentFixture::dir_ = nullptr;
inline channel_test::TestCa* AgentFixture::ca_ = nullptr;
inline channel_test::TestCredential* AgentFixture::peer_credential_ = nullptr;
inline channel_test::PeerTls* AgentFixture::peer_tls_ = nullptr;

}  // namespace agent_test
