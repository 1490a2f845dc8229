// Launching the remote agent: the launch request as a scripted peer reads it,
// the whole start against the real brevanto-transfer-server in every
// encryption mode, and the heartbeat supervision that ends a transfer whose
// peer goes silent at any stage.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

class AgentLaunchTest : public AgentFixture {};

// ---- The launch request ----

TEST_F(AgentLaunchTest, LaunchRequestNamesTheAgentItsRoleTheEncryptionAndTheTrace) {
  // One launch to check: the session's properties going in, the exact last request line, the
  // traced milestone and the first control state coming out. With TLS the first state is the wait
  // for the launch to end TLS; an unsigned channel has none to end and starts at
  // CONTROL_STATE_AGENT_INIT_1.
  struct Case {
    const char* what;
    int mode;
    const char* direction;
    std::optional<std::string> logging;
    bool object_agent;
    const char* execute;
    const char* milestone;
    int first_state;
  } const cases[] = {
      {"sending, strong, FINEST in capitals", CHANNEL_ENCRYPT_STRONG, "send", "FINEST", false,
       "execute xvq_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
       "-cleanlogs -trace",
       "Will execute File agent\n", CONTROL_STATE_DISCONNECT_LAUNCH},
      {"receiving, none, no logging property", CHANNEL_ENCRYPT_NONE, "receive", std::nullopt, false,
       "execute xvq_file_agnt -source -sslauth serveronly -encryption none -slave -streams 2 "
       "-cleanlogs ",
       "Will execute File agent\n", CONTROL_STATE_DISCONNECT_LAUNCH},
      {"unsigned with an object agent profile, logging finer", CHANNEL_ENCRYPT_UNSIGNED, "send",
       "finer", true,
       "execute xvq_object_agnt -target -sslauth serveronly -encryption off -slave -streams 2 "
       "-cleanlogs -trace",
       "Will execute Object agent\n", CONTROL_STATE_AGENT_INIT_1},
      {"logging fine is no trace", CHANNEL_ENCRYPT_STRONG, "send", "fine", false,
       "execute xvq_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
       "-cleanlogs ",
       "Will execute File agent\n", CONTROL_STATE_DISCONNECT_LAUNCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder outlives each session, so without the reset an earlier case's milestone or
    // states could satisfy this one.
    recorder_.reset();
    set("mode", c.direction);
    set("logging", c.logging);
    set("object_agent.profile", c.object_agent ? std::optional<std::string>("p") : std::nullopt);
    // Filled by the peer's script and read here only after peer.finish(). It is declared before
    // the peer, so it is destroyed after it.
    std::vector<std::string> launch;
    ScriptedPeer peer(peer_tls_->by_mode());
    ASSERT_TRUE(connect_scripted(peer, c.mode, [&](PeerConnection& connection) {
      launch = read_launch(connection);
    })) << recorder_.all();
    start_transfer();
    // The peer closes after the request: the end of file ends the transfer.
    EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION) << recorder_.all();
    ASSERT_TRUE(peer.finish());
    // Must stop the test on a mismatch, because the lines below index all eleven entries.
    ASSERT_EQ(launch.size(), (size_t)kLaunchLines);
    EXPECT_EQ(launch[0], "XVQ_LOGBASE=agent-test");
    EXPECT_EQ(launch[1], "XVQ_AGENT_PROTOCOL=7");
    EXPECT_EQ(launch[2], std::string("XVQ_MASTER_HOST=") + session_->local_host_name);
    // The user name is sent in double quotes, the host name above without them.
    EXPECT_EQ(launch[3], std::string("XVQ_MASTER_USER=\"") + session_->local_user_name + "\"");
    EXPECT_EQ(launch[4], "XVQ_MASTER_SYSTEM_TYPE=unix");
    EXPECT_EQ(launch[5], "XVQ_USE_DATACHANNEL=yes");
    EXPECT_EQ(launch[6], "XVQ_STREAM_TERM_MSG_SUPPORT=yes");
    EXPECT_EQ(launch[7], "XVQ_STATISTICS_PERIOD=1");
    EXPECT_EQ(launch[8], "XVQ_HEARTBEATS=REQUESTED");
    EXPECT_EQ(launch[9], "XVQ_DATA_CHANNEL_KEY=REQUESTED");
    // Compared exactly, including the space that ends the line when "-trace" is absent. The
    // session's strong, none and unsigned modes appear here as high, none and off.
    EXPECT_EQ(launch[10], c.execute);
    EXPECT_TRUE(recorder_.traced(c.milestone));
    // Notifications arrive on their own thread.
    ASSERT_TRUE(recorder_.reached(CONTROL_STATE_BEING_TERMINATED));
    // Copied only after the terminating state has arrived, so the list cannot still be empty when
    // front() is taken.
    std::vector<int> states = recorder_.control_states();
    EXPECT_EQ(states.front(), c.first_state);
    EXPECT_STREQ(used_url_, "localhost");
    // Ends this session while its peer still exists; the next case makes a new session and a new
    // peer.
    terminate();
  }
}

// ---- Against the server ----

class AgentServerTest : public AgentFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Static functions hide the base class's instead of overriding them, so the base setup has to be
  // called here. It comes first because it initializes the SSL library and creates the directory
  // the tests use.
  static void SetUpTestSuite() {
    AgentFixture::SetUpTestSuite();
    TransferServerOptions options;
    // One server accepts all three modes, so the parameterized tests can share it.
    options.encryption_modes = {"high", "none", "off"};
    server_ = new TransferServerFixture(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    AgentFixture::TearDownTestSuite();
  }
  static TransferServerFixture* server_;
};

TransferServerFixture* AgentServerTest::server_ = nullptr;

TEST_P(AgentServerTest, AgentStartsReportsStatisticsAndIsCancelled) {
  int mode = GetParam();
  // An upload held to 1000 bytes a second is still running when it is cancelled.
  std::string file = (dir_->path() / "held.bin").string();
  // At 1000 bytes a second the 200000 bytes would need about 200 seconds, far longer than the test
  // takes to reach its cancel.
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(200000, 'h').c_str(), f);
  std::fclose(f);
  set("files", file);
  set("bandwidth_throttle", "1000");
  // Makes connect() pass a copy of the engine properties to the session; otherwise the session
  // would get an empty parameter table.
  copy_engine_properties_ = true;
  ASSERT_TRUE(connect(*server_, mode)) << recorder_.all();
  start_transfer();
  ASSERT_TRUE(recorder_.reached(CONTROL_STATE_AGENT_ACTIVE)) << recorder_.all();
  std::vector<int> expected = {CONTROL_STATE_DISCONNECT_LAUNCH,
                               CONTROL_STATE_WAITING_SSL_DISCONNECT,
                               CONTROL_STATE_WAITING_SSL_RECONNECT,
                               CONTROL_STATE_AGENT_INIT_1,
                               CONTROL_STATE_AGENT_INIT_2,
                               CONTROL_STATE_AGENT_ACTIVE};
  // Without TLS there is nothing to end and renew, so the first three states drop out and the list
  // starts at CONTROL_STATE_AGENT_INIT_1.
  if (mode == CHANNEL_ENCRYPT_UNSIGNED) expected.erase(expected.begin(), expected.begin() + 3);
  EXPECT_EQ(recorder_.control_states(), expected);
  EXPECT_TRUE(recorder_.wait_traced("Stats update received: tgtflbytes=0")) << recorder_.all();
  // The transfer is still running on its own thread, so the record's fields are read under the
  // session lock.
  session_control_lock(session_);
  EXPECT_STREQ(session_->remote_host_name, "localhost");
  EXPECT_TRUE(session_->heartbeats_requested);
  session_control_unlock(session_);
  EXPECT_TRUE(server_->wait_for_log("launch request of alice: xvq_file_agnt target"));

  // Cancels from the test's thread while the transfer runs. The checks below follow the cancel
  // through the completion code, the message raised here and the command that reaches the server's
  // log.
  session_cancel(session_);
  EXPECT_EQ(completion(), SESSION_EXIT_CANCELLED) << recorder_.all();
  EXPECT_TRUE(recorder_.raised(SESSION_MSG_CANCELLING));
  EXPECT_TRUE(server_->wait_for_log(
      "command: 2BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>"))
      << server_->log();
  EXPECT_TRUE(recorder_.traced("The transfer completed in error with completion code 59.\n"));
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentServerTest,
                         ::testing::Values(CHANNEL_ENCRYPT_STRONG, CHANNEL_ENCRYPT_NONE,
                                           CHANNEL_ENCRYPT_UNSIGNED),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(encrypt_property(info.param));
                         });

// ---- Heartbeats ----

TEST_F(AgentLaunchTest, PeerSilentAtAnyStageEndsTheTransferWithTheHeartbeatFailure) {
  // Each script plays the agent up to one point and returns; the test then only drains the
  // connection, so nothing more is sent.
  struct Case {
    const char* what;
    int mode;
    std::function<void(PeerConnection&)> until_silent;
  } const cases[] = {
      {"the launch request is never answered", CHANNEL_ENCRYPT_STRONG,
       [](PeerConnection& c) { read_launch(c); }},
      {"TLS was ended but is never renewed", CHANNEL_ENCRYPT_STRONG,
       [](PeerConnection& c) {
         read_launch(c);
         c.send("launching execution interface\n");
         c.close_tls();
       }},
      {"the renewal's handshake is never answered", CHANNEL_ENCRYPT_NONE,
       [](PeerConnection& c) {
         // Mode none still uses TLS for the control channel's renewal, so the peer announces it
         // and then leaves out accept_tls.
         read_launch(c);
         c.send("launching execution interface\n");
         c.close_tls();
         c.send("reinitializeSSL\n");
       }},
      {"the profile was taken", CHANNEL_ENCRYPT_UNSIGNED,
       [](PeerConnection& c) { agent_up_to(c, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_INIT_2); }},
      {"the agent runs", CHANNEL_ENCRYPT_UNSIGNED,
       [](PeerConnection& c) { agent_up_to(c, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_ACTIVE); }},
  };
  // Set before connecting, because connect() hands the period to the session. A short period keeps
  // five timeouts quick.
  heartbeat_ms_ = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    ScriptedPeer peer(peer_tls_->by_mode());
    ASSERT_TRUE(connect_scripted(peer, c.mode, [&](PeerConnection& connection) {
      c.until_silent(connection);
      // Keeps the connection open and read. If the script returned at once the peer would close,
      // and the transfer would end with SESSION_EXIT_CONNECTION instead of the heartbeat failure.
      drain(connection);
    })) << recorder_.all();
    start_transfer();
    EXPECT_EQ(completion(), SESSION_EXIT_HEARTBEAT) << recorder_.all();
    EXPECT_TRUE(recorder_.raised(AGENT_MSG_NO_HEARTBEATS, "type='slave' host='localhost' sec='0'"))
        << recorder_.all();
    ASSERT_TRUE(peer.finish());
    terminate();
  }
}

TEST_F(AgentLaunchTest, HeartbeatsFlowWhileThePeerAnswersThemAndItsSilenceEndsTheTransfer) {
  constexpr int kAnswered = 6;
  heartbeat_ms_ = 150;
  ScriptedPeer peer(peer_tls_->by_mode());
  int heartbeats = 0;
  ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& connection) {
    // The last argument makes the scripted agent send "#agent_do_heartbeats" before it asks for
    // the profile.
    if (!agent_up_to(connection, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_ACTIVE, true)) return;
    while (auto line = connection.read_line()) {
      if (*line != "command: heartbeat") continue;
      // Heartbeats 1 to 6 get a statistics line as their answer; from the seventh on they are
      // counted but left unanswered. The loop keeps reading until the session closes the
      // connection.
      if (++heartbeats <= kAnswered) connection.send("stats_update: tgtflbytes=0\n");
    }
  }));
  start_transfer();
  EXPECT_EQ(completion(), SESSION_EXIT_HEARTBEAT) << recorder_.all();
  ASSERT_TRUE(peer.finish());
  // Answered heartbeats kept the transfer going; the three unanswered after them ended it.
  EXPECT_GE(heartbeats, kAnswered + AGENT_HEARTBEAT_SILENT_TICKS - 1);
}

}  // namespace
}  // namespace agent_test
