// Bringing up the data channel the agent names and activating the session:
// a scripted agent on the control channel and a second scripted peer as the
// agent's data side, in each encryption mode and in both orders of the two
// start messages; then the failures of the data channel, each ending the
// transfer with its code, and a cancel that is not held up by a data
// channel that never answers.

#include "engine/session/data_channel_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/peer_messages.h"
#include "engine/wire/data_element.h"
#include "tests/engine/session/agent_data_fixture.h"

namespace agent_test {
namespace {

class DataChannelSetupTest : public AgentDataFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    file_ = (dir_->path() / "one.txt").string();
    std::FILE* f = std::fopen(file_.c_str(), "w");
    std::fputs("hello", f);
    std::fclose(f);
    set("files", file_);
    copy_engine_properties_ = true;  // the file list travels in the parameters
  }
  std::vector<int> session_states() { return recorder_.states(NOTIFICATION_SESSION_STATUS); }
  std::string file_;
};

TEST_P(DataChannelSetupTest, UploadActivatesOnceTheDataChannelStartsAndSendsTheManifest) {
  ASSERT_TRUE(start("send", GetParam())) << recorder_.all();
  ASSERT_TRUE(name_data_port()) << recorder_.all();
  EXPECT_EQ(data_line(), "agent_portconnect " + std::to_string(kAgentPort));
  EXPECT_TRUE(data_logon_.completed);
  EXPECT_EQ(data_logon_.password, "alice-password");

  // The agent runs first: the session waits for the data channel.
  ASSERT_TRUE(agent_says("#agent_started\n"));
  ASSERT_TRUE(recorder_.reached(CONTROL_STATE_AGENT_ACTIVE)) << recorder_.all();
  EXPECT_NE(session_state(), SESSION_STATE_ACTIVE);

  ASSERT_TRUE(start_data_channel()) << recorder_.all();
  std::optional<WireElement> first;
  ASSERT_TRUE(data_.call([&first](PeerConnection& c) {
    first = read_element(c);
    return true;
  }));
  ASSERT_TRUE(first.has_value()) << recorder_.all();
  EXPECT_EQ(first->type, ELEMENT_ACTIVATE_MANIFEST);
  EXPECT_EQ(first->stream, 0);
  EXPECT_EQ(session_state(), SESSION_STATE_ACTIVE);
  std::vector<int> data_states = recorder_.states(NOTIFICATION_DATA_CHANNEL_STATUS);
  ASSERT_FALSE(data_states.empty());
  EXPECT_EQ(data_states.front(), GetParam() == CHANNEL_ENCRYPT_UNSIGNED
                                     ? DATA_STATE_WAITING_STARTED
                                     : DATA_STATE_DISCONNECT_LAUNCH);

  // The statistics timer runs from activation: the first line alone carries initbwthrtl.
  std::string first_stats = control_line("stats_update:");
  EXPECT_NE(first_stats.find(" initbwthrtl=0"), std::string::npos)
      << first_stats << recorder_.all();
  std::string second_stats = control_line("stats_update:");
  EXPECT_EQ(second_stats.find("initbwthrtl"), std::string::npos) << second_stats;
  EXPECT_TRUE(wait_until([&] { return !recorder_.statistics().empty(); }));
}

TEST_P(DataChannelSetupTest, DownloadActivatesWhenTheAgentStartsAfterTheDataChannel) {
  ASSERT_TRUE(start("receive", GetParam())) << recorder_.all();
  ASSERT_TRUE(name_data_port()) << recorder_.all();
  EXPECT_EQ(data_line(), "agent_portconnect " + std::to_string(kAgentPort));
  ASSERT_TRUE(start_data_channel()) << recorder_.all();
  ASSERT_TRUE(recorder_.wait_traced("The session data channel state is now: active"))
      << recorder_.all();
  EXPECT_NE(session_state(), SESSION_STATE_ACTIVE);
  // A second port changes nothing: the channel that is up stays the one.
  ASSERT_TRUE(agent_says("data_channel_port: 1\n"));
  EXPECT_TRUE(recorder_.wait_traced("port 1 is ignored"));

  ASSERT_TRUE(agent_says("#agent_started\n"));
  ASSERT_TRUE(wait_until([&] { return session_state() == SESSION_STATE_ACTIVE; }))
      << recorder_.all();
  EXPECT_EQ(control_line("stats_update:"), "stats_update: tgtflbytes=0");

  // Activated once: the session passed through "active" a single time.
  std::vector<int> states = session_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), SESSION_STATE_ACTIVE), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DataChannelSetupTest,
                         ::testing::Values(CHANNEL_ENCRYPT_STRONG, CHANNEL_ENCRYPT_NONE,
                                           CHANNEL_ENCRYPT_UNSIGNED),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(encrypt_property(info.param));
                         });

// ---- Failures ----

class DataChannelFailureTest : public AgentDataFixture {};

TEST_F(DataChannelFailureTest, ADataChannelThatCannotBeHadEndsTheTransfer) {
  struct Case {
    const char* what;
    std::string port;
    LogonScript script;
    int code;
  } cases[] = {
      {"the port is no number", "49x", {}, SESSION_EXIT_CONNECTION},
      {"the port is empty", "", {}, SESSION_EXIT_CONNECTION},
      {"the process controller rejects the logon", "7", {}, SESSION_EXIT_CONNECTION},
      {"the TLS handshake fails", "7", {}, SESSION_EXIT_AUTHENTICATION},
      // A server gone in mid-handshake refused nothing: another attempt may do better.
      {"the connection is lost in the TLS handshake", "7", {}, SESSION_EXIT_CONNECTION},
  };
  cases[2].script.after_userdata = {"login rejected"};
  cases[3].script.mode = -1;  // the peer refuses the handshake
  cases[4].script.mode = -2;  // the peer closes the connection
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    ASSERT_TRUE(start("send", CHANNEL_ENCRYPT_UNSIGNED)) << recorder_.all();
    bool served = c.port != "49x" && !c.port.empty();
    if (c.script.mode >= 0) c.script.mode = CHANNEL_ENCRYPT_UNSIGNED;
    if (served)
      control_peer_->start_second([&c](PeerConnection& connection) {
        LogonRecord record;
        if (c.script.mode < 0) {
          connection.read_line();
          connection.send("initiateSSLhandshake\n");
          if (c.script.mode == -2) {
            connection.read_bytes(5);
            return;
          }
          // The client's hello answered with a fatal handshake_failure alert,
          // the connection left open: the handshake fails on what the server
          // said, not on a lost connection.
          if (!connection.read_bytes(5)) return;
          connection.send(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
          drain(connection);
          return;
        }
        if (!channel_test::serve_connect(connection, c.script, record)) return;
        channel_test::serve_logon(connection, c.script, record);
        drain(connection);
      });
    ASSERT_TRUE(agent_says("data_channel_port: " + c.port + "\n"));
    EXPECT_EQ(completion(), c.code) << recorder_.all();
    EXPECT_TRUE(recorder_.raised(DATA_CHANNEL_MSG_CONNECT_FAILED, "server='localhost'"))
        << recorder_.all();
    control_.post([](PeerConnection&) { return false; });
    control_peer_.reset();
    terminate();
  }
}

TEST_F(DataChannelFailureTest, CancelIsNotHeldUpByADataChannelThatNeverAnswers) {
  ASSERT_TRUE(start("send", CHANNEL_ENCRYPT_STRONG)) << recorder_.all();
  Latch connected;
  Latch release;
  control_peer_->start_second([&](PeerConnection& connection) {
    connection.read_line();  // the connect line, never answered
    connected.open();
    release.wait();
  });
  ASSERT_TRUE(agent_says("data_channel_port: 7\n"));
  ASSERT_TRUE(connected.wait());
  session_cancel(session_);
  EXPECT_EQ(completion(), SESSION_EXIT_CANCELLED) << recorder_.all();
  release.open();
  // The peer's threads read the latches: they end before the latches go.
  control_.post([](PeerConnection&) { return false; });
  control_peer_.reset();
}

}  // namespace
}  // namespace agent_test
