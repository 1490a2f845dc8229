#pragma once
// A scripted agent with a data channel of its own: the control peer plays
// the agent up to the transfer profile, and a second connection to the same
// peer plays the process controller and the agent's side of the data
// channel that the session opens when the agent names its data port. Each peer follows a driver,
// so the test decides what each side says and when.

#include <memory>
#include <string>

#include "tests/engine/session/agent_fixture.h"
#include "tests/engine/session/data_channel_fixture.h"
#include "tests/engine/session/peer_driver.h"

namespace agent_test {

using channel_test::LogonRecord;
using channel_test::LogonScript;
using channel_test::PeerDriver;
using channel_test::read_element;
using channel_test::WireElement;

class AgentDataFixture : public AgentFixture {
 protected:
  ~AgentDataFixture() override {
    if (transfer_.valid()) {
      session_terminate_transfer(session_, SESSION_EXIT_NONE);
      transfer_.wait_for(kWaitBound);
    }
    control_.post([](PeerConnection&) { return false; });
    data_.post([](PeerConnection&) { return false; });
    // The peer's threads end before their drivers go.
    control_peer_.reset();
  }

  // Connects a session of that direction in mode to the scripted agent,
  // starts the transfer and plays the agent up to the taken profile.
  bool start(const char* direction, int mode) {
    mode_ = mode;
    set("mode", direction);
    control_peer_ = std::make_unique<ScriptedPeer>(peer_tls_->by_mode());
    if (!connect_scripted(*control_peer_, mode, [this](PeerConnection& c) {
          if (agent_up_to(c, mode_, CONTROL_STATE_AGENT_INIT_2)) control_.run(c);
        }))
      return false;
    start_transfer();
    return control_.call([](PeerConnection&) { return true; });
  }

  // Serves the data channel: the logon in the session's mode, then the driver.
  void serve_data_channel() {
    LogonScript script;
    script.mode = mode_;
    control_peer_->start_second([this, script](PeerConnection& c) {
      if (!channel_test::serve_connect(c, script, data_logon_)) return;
      if (!channel_test::serve_logon(c, script, data_logon_)) return;
      data_.run(c);
    });
  }

  // The agent's lines on the control channel.
  bool agent_says(const std::string& lines) {
    return control_.call([lines](PeerConnection& c) { return c.send(lines); });
  }
  // Names the data peer as the agent's data port.
  bool name_data_port() {
    serve_data_channel();
    return agent_says("hostname: localhost\ndata_channel_port: " + std::to_string(kAgentPort) +
                      "\n");
  }
  // The next line the session writes on the data channel.
  std::string data_line() {
    std::string line;
    data_.call([&line](PeerConnection& c) {
      line = c.read_line().value_or("<none>");
      return true;
    });
    return line;
  }
  // The data channel's launch, TLS renewal and start, as the agent plays them.
  bool start_data_channel() {
    int mode = mode_;
    return data_.call([mode](PeerConnection& c) {
      if (mode != CHANNEL_ENCRYPT_UNSIGNED) {
        if (!c.send("launching execution interface\n")) return false;
        c.close_tls();
        if (!c.send("reinitializeSSL\n") || !c.accept_tls(mode)) return false;
      }
      return c.send("#data_channel_started\n");
    });
  }
  // The first control line starting with prefix, reading past the others.
  std::string control_line(const std::string& prefix) {
    std::string found = "<none>";
    control_.call([&](PeerConnection& c) {
      while (auto line = c.read_line()) {
        if (line->rfind(prefix, 0) == 0) {
          found = *line;
          break;
        }
      }
      return true;
    });
    return found;
  }
  int session_state() {
    session_control_lock(session_);
    int state = session_->state;
    session_control_unlock(session_);
    return state;
  }

  int mode_ = CHANNEL_ENCRYPT_UNSIGNED;
  PeerDriver control_;
  PeerDriver data_;
  LogonRecord data_logon_;
  std::unique_ptr<ScriptedPeer> control_peer_;
  static constexpr int kAgentPort = 1158481994;  // a number of the agent's, no TCP port
};

}  // namespace agent_test
