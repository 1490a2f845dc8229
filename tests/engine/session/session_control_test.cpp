// Acting on a session from outside its transfer: the local command lines that
// carry bandwidth, WAN and cancel commands to the agent (read by a scripted
// peer), ending the transfer once with the first code, a cancel that comes
// before the transfer, and the statistics copy.

#include <gtest/gtest.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

class SessionControlTest : public AgentFixture {
 protected:
  // A session logged on to a scripted peer that records every line it gets
  // until the engine closes.
  void connect_recording(ScriptedPeer& peer) {
    ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [this](PeerConnection& c) {
      while (auto line = c.read_line()) {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.push_back(*line);
      }
    })) << recorder_.all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }
  bool wait_lines(size_t count) {
    return wait_until([&] { return lines().size() >= count; });
  }

  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

xmlrpc_command_info command(int kind, int throttle, int floor, int ceiling) {
  xmlrpc_command_info info{};
  info.kind = kind;
  info.throttle = throttle;
  info.floor = floor;
  info.ceiling = ceiling;
  snprintf(info.issuer_name, sizeof info.issuer_name, "issuer");
  snprintf(info.manager_name, sizeof info.manager_name, "manager");
  return info;
}

TEST_F(SessionControlTest, BandwidthAndWanCommandsReachTheAgentAsCountedCommandLines) {
  struct Case {
    const char* what;
    xmlrpc_command_info command;
    int list_bandwidth;  // an entry of the session's bandwidth list; -1 none
    const char* line;    // nullptr: nothing is sent
    int throttle_after;
    int effective;  // bandwidth of the entry handed back; -1 none
  } const cases[] = {
      {"a throttle with an empty list is applied as it is", command(0, 5000, -1, -1), -1,
       "setbwlimits 5000::", 5000, -1},
      {"the broker's kind is a bandwidth command too", command(4, 700, -1, -1), -1,
       "setbwlimits 700::", 700, -1},
      {"an effective list entry wins over the throttle", command(0, 900, -1, -1), 300,
       "setbwlimits 300::", 300, 300},
      {"a WAN ceiling without a floor", command(1, 0, -1, 800), -1, "setbwlimits ::800", 300, -1},
      {"a WAN floor without a ceiling", command(1, 0, 10, -1), -1, "setbwlimits :10:", 300, -1},
      {"a WAN command with neither sends nothing", command(1, 0, -1, -1), -1, nullptr, 300, -1},
      {"other kinds change nothing", command(2, 100, 1, 1), -1, nullptr, 300, -1},
  };
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  int counter = 0;
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bw_list* list = session_get_bw_list(session_);
    ASSERT_NE(list, nullptr);
    bw_entry entry{};
    snprintf(entry.manager_name, sizeof entry.manager_name, "lister");
    snprintf(entry.issuer, sizeof entry.issuer, "lister");
    entry.bandwidth = c.list_bandwidth;
    if (c.list_bandwidth >= 0)
      ASSERT_EQ(bw_list_add(list, &entry), 1);
    else
      bw_list_remove(list, &entry);
    bw_entry* effective = nullptr;
    session_set_bandwidth(session_, &c.command, &effective);
    EXPECT_EQ(effective ? effective->bandwidth : -1, c.effective);
    free(effective);
    EXPECT_EQ(session_get_bandwidth(session_), c.throttle_after);
    if (c.line) {
      // The command's own line feed leaves an empty line after it.
      expected_lines += 2;
      ASSERT_TRUE(wait_lines(expected_lines)) << recorder_.all();
      std::vector<std::string> got = lines();
      EXPECT_EQ(got[expected_lines - 2], "command: " + std::to_string(counter++) + c.line);
      EXPECT_EQ(got[expected_lines - 1], "");
    }
  }
  // A command marker after the table shows that the quiet rows sent nothing.
  EXPECT_EQ(session_local_command(session_, "marker"), 1);
  ASSERT_TRUE(wait_lines(++expected_lines));
  EXPECT_EQ(lines().back(), "command: " + std::to_string(counter) + "marker");
  EXPECT_EQ(lines().size(), expected_lines);
  session_control_lock(session_);
  EXPECT_EQ(session_->wan_floor, 10);
  EXPECT_EQ(session_->wan_ceiling, 800);
  session_control_unlock(session_);
  // Every applied command is handed on to the client, none of the quiet kinds.
  EXPECT_TRUE(wait_until([&] { return recorder_.commands().size() == 5; }));
  std::vector<xmlrpc_command_info> posted = recorder_.commands();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0].throttle, 5000);
  EXPECT_STREQ(posted[0].issuer_name, "issuer");
  terminate();
  ASSERT_TRUE(peer.finish());
}

TEST_F(SessionControlTest, TheTransfersOwnNewSettingReplacesItsFirstButNotAnotherManagersRequest) {
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  // The first setting, filed as the transfer profile files it.
  session_control_lock(session_);
  session_file_own_bandwidth(session_, 80000);
  session_control_unlock(session_);
  struct Case {
    const char* what;
    int other;  // another manager's request; -1 none
    int own;
    int applied;
  } const cases[] = {
      {"a raise replaces the first setting", -1, 5000000, 5000000},
      {"a lower one too", -1, 2000, 2000},
      {"another manager's request still applies", 300, 7000, 300},
      {"also when it is above the own setting", 300, 100, 300},
      {"0 withdraws the own setting: no limit", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bw_entry other{};
    snprintf(other.manager_name, sizeof other.manager_name, "lister");
    snprintf(other.issuer, sizeof other.issuer, "lister");
    other.bandwidth = c.other;
    if (c.other >= 0)
      ASSERT_EQ(bw_list_add(session_get_bw_list(session_), &other), 1);
    else
      bw_list_remove(session_get_bw_list(session_), &other);
    session_set_own_bandwidth(session_, c.own, nullptr);
    EXPECT_EQ(session_get_bandwidth(session_), c.applied);
  }
  // Each setting is handed on to the client as this host's own.
  ASSERT_TRUE(wait_until([&] { return recorder_.commands().size() == std::size(cases); }));
  std::vector<xmlrpc_command_info> posted = recorder_.commands();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(posted[i].kind, SESSION_BANDWIDTH_SET);
    EXPECT_EQ(posted[i].throttle, cases[i].own);
    EXPECT_STREQ(posted[i].issuer_name, session_->local_host_name);
  }
  terminate();
  ASSERT_TRUE(peer.finish());
}

TEST_F(SessionControlTest, CommandLongerThanTheLimitIsCutButKeepsItsLineEnd) {
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  ASSERT_EQ(session_local_command(session_, std::string(20000, 'c').c_str()), 1);
  ASSERT_EQ(session_local_command(session_, "after"), 1);
  ASSERT_TRUE(wait_lines(2));
  EXPECT_EQ(lines()[0], "command: 0" + std::string(SESSION_COMMAND_MAX - 11, 'c'));
  EXPECT_EQ(lines()[1], "command: 1after");
  terminate();
  ASSERT_TRUE(peer.finish());
}

TEST_F(SessionControlTest, CancelSendsTheBrokerCancelAndEndsTheTransferOnce) {
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  session_cancel(session_);
  ASSERT_TRUE(wait_until([&] {
    session_control_lock(session_);
    bool ended = session_->ended;
    session_control_unlock(session_);
    return ended;
  }));
  // A second cancel after the end sends nothing more.
  session_cancel(session_);
  // The transfer that starts afterwards returns at once with the cancel's code.
  start_transfer();
  EXPECT_EQ(completion(), SESSION_EXIT_CANCELLED);
  ASSERT_TRUE(peer.finish());
  ASSERT_EQ(lines().size(), 1u);
  const std::string line = lines()[0];
  EXPECT_EQ(line.rfind("command: 0BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>", 0), 0u);
  EXPECT_NE(line.find("<methodName>cancel</methodName>"), std::string::npos);
  EXPECT_NE(line.find(std::string("<name>managername</name><value>") + session_->local_host_name +
                      "</value>"),
            std::string::npos);
  EXPECT_EQ(recorder_.messages_with(SESSION_MSG_CANCELLING).size(), 1u);
  EXPECT_TRUE(recorder_.traced("The session cancel thread terminates\n"));
}

TEST_F(SessionControlTest, SessionFreedRightAfterACancelWaitsForTheCancelThread) {
  // Freed at once, the session must not be reached by the cancel thread any more.
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    ScriptedPeer peer(peer_tls_->by_mode());
    connect_recording(peer);
    session_cancel(session_);
    terminate();
    ASSERT_TRUE(peer.finish());
  }
}

TEST_F(SessionControlTest, FirstCompletionCodeStaysAndALaterEndTracesNothing) {
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  session_terminate_transfer(session_, SESSION_EXIT_CONNECTION);
  session_terminate_transfer(session_, SESSION_EXIT_CANCELLED);
  EXPECT_EQ(recorder_.count("Terminate transfer invoked"), 1);
  EXPECT_TRUE(recorder_.traced("Terminate transfer invoked with completion code 41\n"));
  session_control_lock(session_);
  EXPECT_EQ(session_->completion_code, SESSION_EXIT_CONNECTION);
  EXPECT_EQ(session_->control_channel_state, CONTROL_STATE_BEING_TERMINATED);
  EXPECT_EQ(session_->data_channel_state, DATA_STATE_BEING_TERMINATED);
  session_control_unlock(session_);
  start_transfer();
  EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION);
  ASSERT_TRUE(peer.finish());
  // A code of -1 ends a transfer without recording one.
  ScriptedPeer second(peer_tls_->by_mode());
  connect_recording(second);
  session_terminate_transfer(session_, SESSION_EXIT_NONE);
  start_transfer();
  EXPECT_EQ(completion(), SESSION_EXIT_SUCCESS);
  EXPECT_TRUE(recorder_.traced("The transfer completed successfully\n"));
  ASSERT_TRUE(second.finish());
}

TEST_F(SessionControlTest, StatisticsCopyCarriesTheRecordAndASnapshotTime) {
  ScriptedPeer peer(peer_tls_->by_mode());
  connect_recording(peer);
  session_stats_lock(session_);
  session_->stats.files_to_transfer = 7;
  session_->stats.target_file_bytes = 1234567890123;
  memset(&session_->stats.control_transport, 0x5A, sizeof session_->stats.control_transport);
  memset(&session_->stats.data_transport, 0x5A, sizeof session_->stats.data_transport);
  session_stats_unlock(session_);
  session_stats copy;
  memset(&copy, 0xAB, sizeof copy);
  session_get_stats(session_, &copy);
  EXPECT_EQ(copy.files_to_transfer, 7);
  EXPECT_EQ(copy.target_file_bytes, 1234567890123);
  EXPECT_GT(copy.snapshot_time, 0);
  // The control channel's block is cleared and filled by its transport (TCP
  // keeps none); without a data channel its block stays as the record has it.
  transport_stats zero{};
  EXPECT_EQ(memcmp(&copy.control_transport, &zero, sizeof zero), 0);
  EXPECT_EQ(memcmp(&copy.data_transport, &session_->stats.data_transport, sizeof zero), 0);
  session_get_stats(session_, nullptr);
  session_get_stats(nullptr, &copy);
  terminate();
  ASSERT_TRUE(peer.finish());
}

}  // namespace
}  // namespace agent_test
