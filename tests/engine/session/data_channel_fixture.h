#pragma once
// A session with a logged-on data channel to a scripted peer on 127.0.0.1,
// as the session has it once the channel is up: the peer follows a driver,
// the session owns the channel and its pool of 32 input and 32 output buffers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/session/session_record.h"
#include "engine/wire/data_element.h"
#include "tests/engine/session/channel_fixture.h"
#include "tests/engine/session/peer_driver.h"
#include "tests/support/session_setup.h"

namespace channel_test {

// One element as the peer reads it off the wire.
struct WireElement {
  int type = 0;
  int stream = 0;
  std::string payload;
  // The payload as the text it carries (without its NUL).
  std::string text() const { return std::string(payload.c_str()); }
};

inline std::optional<WireElement> read_element(PeerConnection& c) {
  std::optional<std::string> header = c.read_bytes(DATA_ELEMENT_HEADER_SIZE);
  if (!header) return std::nullopt;
  WireElement element;
  element.type = (unsigned char)(*header)[0];
  element.stream = (unsigned char)(*header)[1];
  size_t length = (size_t)((unsigned char)(*header)[2] << 8 | (unsigned char)(*header)[3]);
  if (length > 0) {
    std::optional<std::string> payload = c.read_bytes(length);
    if (!payload) return std::nullopt;
    element.payload = *payload;
  }
  return element;
}

class DataChannelFixture : public ChannelFixture, protected brevanto::test::SessionSetup {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    set("user", "alice");
    set("password", "pw");
    set("transport", "tcp");
    set("agent_list", "agent.example.test");
    set("destination_dir", dir_.str());
  }
  void TearDown() override {
    terminate();  // closes the data channel: the peer sees the end
    ChannelFixture::TearDown();
    if (peer_) {
      driver_.post([](PeerConnection&) { return false; });
      EXPECT_TRUE(peer_->finish());
    }
  }

  // A session of that mode whose data channel is logged on in encryption
  // mode encryption; NULL on failure.
  session* connected(const char* mode, int encryption = CHANNEL_ENCRYPT_UNSIGNED) {
    set("mode", mode);
    session* s = make_session("data", nullptr, sinks_.sinks(), nullptr);
    if (!s) return nullptr;
    channel* ch = channel_create("data", "localhost", CHANNEL_AUTH_SERVER, encryption,
                                 client_context_, nullptr, nullptr, sinks_.sinks());
    if (!ch) return nullptr;
    s->data_channel = ch;  // the session closes it
    s->pool = data_element_pool_create(32, 32, sinks_.sinks());
    script_.mode = encryption;
    peer_ = std::make_unique<ScriptedPeer>(tls_.by_mode());
    if (!log_on(*peer_, ch, script_, record_, [this](PeerConnection& c) { driver_.run(c); }))
      return nullptr;
    return s;
  }

  // Switches the channel to data elements, as the session does once the
  // channel has started, and makes the session active.
  bool activate(session* s) {
    if (!channel_set_data_element_mode(s->data_channel, s->pool)) return false;
    s->data_channel_state = 5;
    session_set_state(s, SESSION_STATE_ACTIVE);
    return true;
  }

  // Bytes from the peer, sent before this returns.
  bool send(const std::string& bytes) {
    return driver_.call([bytes](PeerConnection& c) { return c.send(bytes); });
  }
  static int data_state(session* s) {
    session_control_lock(s);
    int state = s->data_channel_state;
    session_control_unlock(s);
    return state;
  }
  static int completion_code(session* s) {
    session_control_lock(s);
    int code = s->completion_code;
    session_control_unlock(s);
    return code;
  }

  brevanto::test::TempDir dir_;
  PeerTls tls_{*server_};
  std::unique_ptr<ScriptedPeer> peer_;
  LogonScript script_;
  LogonRecord record_;
  PeerDriver driver_;
};

}  // namespace channel_test
