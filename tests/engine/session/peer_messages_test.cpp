// What the session and the running agent tell each other besides the data:
// this side's statistics line as the agent reads it, the agent's statistics,
// its "complete" command with the codes it can end a transfer with, its
// done message and its control messages.

#include "engine/session/peer_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/session/agent_fixture.h"
#include "tests/engine/session/peer_driver.h"

namespace agent_test {
namespace {

// Fixture for a session whose messages can be watched from the far end. Tests of outgoing lines
// call connected() first; the others make a session without a peer and feed it the agent's text
// directly.
class PeerMessagesTest : public AgentFixture {
 protected:
  // Sessions that are never connected still need a server to name.
  PeerMessagesTest() { set("url_list", "yzqtcp://localhost@127.0.0.1:1"); }

  // A session of that direction with a control channel to a peer that
  // hands every line it reads to lines_.
  bool connected(const char* direction) {
    set("mode", direction);
    peer_ = std::make_unique<ScriptedPeer>(peer_tls_->by_mode());
    // The peer's thread spends the connection in driver_.run(), carrying out what the test queues,
    // so the test decides when a line is read.
    return connect_scripted(*peer_, CHANNEL_ENCRYPT_UNSIGNED,
                            [this](PeerConnection& c) { driver_.run(c); });
  }
  std::string next_line() {
    // Stays as it is when no line could be read in time, so a missing line fails as a plain text
    // mismatch.
    std::string line = "<none>";
    driver_.call([&line](PeerConnection& c) {
      line = c.read_line().value_or("<none>");
      return true;
    });
    return line;
  }
  // Changes the counters under the lock that guards them, since a live session may touch them from
  // its own threads.
  void set_stats(const std::function<void(session_stats&)>& change) {
    session_stats_lock(session_);
    change(session_->stats);
    session_stats_unlock(session_);
  }
  session_stats stats() {
    session_stats copy;
    session_get_stats(session_, &copy);
    return copy;
  }
  int recorded_code() {
    session_control_lock(session_);
    // -2 stands for a transfer that has not ended. It must stay different from the codes the tests
    // expect, which include the negative -3.
    int code = session_->ended ? session_->completion_code : -2;
    session_control_unlock(session_);
    return code;
  }
  ~PeerMessagesTest() override {
    terminate();
    // Ends driver_.run() on the peer's thread by an action that returns false. It is posted rather
    // than called because tests without a peer have nobody to run it, and call() would sit out its
    // whole time limit.
    driver_.post([](PeerConnection&) { return false; });
    // The peer is taken down while driver_ still exists, because the peer's thread works on it.
    peer_.reset();
  }

  channel_test::PeerDriver driver_;
  std::unique_ptr<ScriptedPeer> peer_;
};

// ---- This side's statistics line ----

TEST_F(PeerMessagesTest, UploadStatisticsLineNamesWhatIsCountedAndTheInitialThrottleOnce) {
  ASSERT_TRUE(connected("send")) << recorder_.all();
  session_send_stats_update(session_);
  // Counters that are still zero are left out of the line, so the first one holds nothing but the
  // throttle.
  EXPECT_EQ(next_line(), "stats_update: initbwthrtl=0");
  set_stats([](session_stats& t) {
    // More than 32 bits can hold, so a counter cut short on its way into the line would show.
    t.target_file_bytes = 5000000000LL;
    t.unrecovered_errors = 1;
    t.files_to_transfer = 3;
    t.dirs_to_transfer = 1;
    t.bytes_to_transfer = 7;
    t.files_transferred = 2;
    t.dirs_transferred = 1;
    t.files_skipped = 1;
    t.dirs_skipped = 4;
    t.file_bytes_skipped = 9;
    t.bytes_received = 10;
    t.bytes_sent = 11;
    t.peer_target_file_bytes = 12;
    t.files_failed = 6;  // not part of the line
  });
  // The throttle went out with the first line and must not come again. Each counter has its own
  // value where it matters, so swapped fields show up: 9 skipped bytes become fbdatskp=9 and the
  // peer's 12 become nwacked=12.
  session_send_stats_update(session_);
  EXPECT_EQ(next_line(),
            "stats_update: tgtflbytes=5000000000 pe=1 tf=3 td=1 tb=7 ft=2 dt=1 fs=1 ds=4 "
            "fbdatskp=9 nwrecvd=10 nwsent=11 nwacked=12");
}

TEST_F(PeerMessagesTest, DownloadStatisticsLineCarriesTheReceivedBytesEvenWhenNone) {
  ASSERT_TRUE(connected("receive")) << recorder_.all();
  session_send_stats_update(session_);
  EXPECT_EQ(next_line(), "stats_update: tgtflbytes=0");
  set_stats([](session_stats& t) {
    t.target_file_bytes = 42;
    // Set to show that a download leaves this out: an upload would add tf=3, but here the line
    // ends after tgtflbytes.
    t.files_to_transfer = 3;
  });
  session_send_stats_update(session_);
  EXPECT_EQ(next_line(), "stats_update: tgtflbytes=42");

  // Nothing once the transfer has ended: the next line the peer sees is the probe.
  session_control_lock(session_);
  session_->ended = 1;
  session_control_unlock(session_);
  session_send_stats_update(session_);
  // Lines arrive in the order they were sent, so a statistics line wrongly sent before this would
  // be read first. The probe proves its absence without waiting for silence.
  session_local_command(session_, "probe");
  EXPECT_EQ(next_line(), "command: 0probe");
}

// ---- The agent's statistics ----

TEST_F(PeerMessagesTest, AgentStatisticsSetTheAcknowledgedCountsOfAnUploadOnly) {
  struct Case {
    const char* what;
    const char* direction;
    const char* text;
    int64_t acked;
    int64_t received;
  } const cases[] = {
      {"both counts", "send", "tgtflbytes=12345 tgtrecvflbytes=99", 12345, 99},
      {"in any order, among other fields", "send", "x=1 tgtrecvflbytes=5 tgtflbytes=6 y=2", 6, 5},
      {"a download changes nothing", "receive", "tgtflbytes=12345 tgtrecvflbytes=99", -1, -1},
      {"empty values are ignored", "send", "tgtflbytes= tgtrecvflbytes=", -1, -1},
      {"values that are no numbers are ignored", "send", "tgtflbytes=12x tgtrecvflbytes=-4", -1,
       -1},
      {"a value longer than a number is refused", "send",
       "tgtflbytes=00000000000000000000000000000001", -1, -1},
      {"the largest count held", "send", "tgtflbytes=9223372036854775807", INT64_MAX, -1},
      {"a key inside another word is no key", "send", "xtgtflbytes=7", -1, -1},
  };
  // Every case gets a fresh session, as the direction is read from the settings when it is made
  // and counters must not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("mode", c.direction);
    ASSERT_NE(make_session("peer", nullptr, recorder_.sinks(), recorder_.client()), nullptr);
    // Starting from -1 tells a count left alone from one set to 0, so an empty value wrongly
    // stored as zero would be noticed.
    set_stats([](session_stats& t) {
      t.peer_target_file_bytes = -1;
      t.peer_received_bytes = -1;
    });
    session_on_stats_update(session_, c.text);
    session_stats t = stats();
    EXPECT_EQ(t.peer_target_file_bytes, c.acked);
    EXPECT_EQ(t.peer_received_bytes, c.received);
  }
}

// ---- The agent's end ----

TEST_F(PeerMessagesTest, CompleteCommandEndsTheTransferWithTheCodeTheCountersJustify) {
  struct Case {
    const char* what;
    const char* text;
    // These are the session's own counters when the command arrives. The code depends on them as
    // well as on the agent's: 26 with 2 failures, both for permission, gives the permission code,
    // but with 1 of 2 it stays a transfer error.
    int failed, permission, missing, dirs_failed;
    int code;
    // Defaults to a download, so the one upload row at the end is the only one to name a mode.
    const char* mode = "receive";
  } const cases[] = {
      {"success", "complete 0", 0, 0, 0, 0, SESSION_EXIT_SUCCESS},
      {"the agent's error stays", "complete 26", 1, 0, 0, 0, SESSION_EXIT_TRANSFER_ERRORS},
      {"every failure a permission error where the files are written", "complete 26", 2, 2, 0, 0,
       SESSION_EXIT_PERMISSION},
      {"some failures not for permission", "complete 26", 2, 1, 0, 0, SESSION_EXIT_TRANSFER_ERRORS},
      {"only missing files", "complete 26", 0, 0, 1, 0, SESSION_EXIT_MISSING_FILE},
      {"missing and failed files", "complete 26", 1, 0, 1, 0, SESSION_EXIT_TRANSFER_ERRORS},
      {"agent's success with a failed file here", "complete 0", 1, 0, 0, 0,
       SESSION_EXIT_TRANSFER_ERRORS},
      {"agent's success with only a missing file here: no attempt can mend it", "complete 0", 0, 0,
       1, 0, SESSION_EXIT_MISSING_FILE},
      {"agent's success with a missing and a failed file here", "complete 0", 1, 0, 1, 0,
       SESSION_EXIT_TRANSFER_ERRORS},
      {"agent's success with a failed directory here", "complete 0", 0, 0, 0, 1,
       SESSION_EXIT_TRANSFER_ERRORS},
      {"a negative code", "complete -3", 0, 0, 0, 0, -3},
      {"a code that is no number", "complete soon", 0, 0, 0, 0, SESSION_EXIT_COMMUNICATION},
      {"an empty code", "complete ", 0, 0, 0, 0, SESSION_EXIT_COMMUNICATION},
      {"a code beyond 32 bits", "complete 4294967296", 0, 0, 0, 0, SESSION_EXIT_COMMUNICATION},
      // Sources here that could not be read make an upload partial.
      {"every failure a permission error of an upload's sources", "complete 26", 2, 2, 0, 0,
       SESSION_EXIT_TRANSFER_ERRORS, "send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("mode", c.mode);
    recorder_.reset();
    ASSERT_NE(make_session("peer", nullptr, recorder_.sinks(), recorder_.client()), nullptr);
    set_stats([&c](session_stats& t) {
      t.files_failed = c.failed;
      t.permission_errors = c.permission;
      t.files_missing = c.missing;
      t.dirs_failed = c.dirs_failed;
    });
    // The command is acted on in this state; in the active state it would only be traced, as the
    // next test shows.
    session_set_state(session_, SESSION_STATE_WAITING_SLAVE_COMPLETION);
    session_on_agent_command(session_, c.text);
    EXPECT_EQ(recorded_code(), c.code) << recorder_.all();
    // The message is expected for the three rows whose code is no 32-bit number: "soon", the empty
    // one and 4294967296. A readable code, even -3, must not raise it.
    EXPECT_EQ(recorder_.raised(PEER_MSG_BAD_COMPLETE),
              c.code == SESSION_EXIT_COMMUNICATION && c.failed == 0)
        << recorder_.all();
  }
}

TEST_F(PeerMessagesTest, CompleteCommandBeforeTheSessionWaitsForItIsOnlyTraced) {
  ASSERT_NE(make_session("peer", nullptr, recorder_.sinks(), recorder_.client()), nullptr);
  session_set_state(session_, SESSION_STATE_ACTIVE);
  session_on_agent_command(session_, "complete 0");
  session_on_agent_command(session_, "complete 26");
  // Neither the success nor the error code may end a session that is still active, so both
  // commands are sent before the check.
  EXPECT_EQ(recorded_code(), -2);
  EXPECT_TRUE(recorder_.traced("Agent command received: complete 26"));
}

TEST_F(PeerMessagesTest, SlaveDoneWaitsForCompletionAndCountsAnUnreadableCode) {
  struct Case {
    const char* what;
    const char* text;
    int files_to_transfer;
    int unrecovered;
    int code;  // -2: still running
  } const cases[] = {
      {"a numeric code", "0", 2, 0, -2},
      {"a code that is no number counts an unrecovered error", "done!", 2, 1, -2},
      {"an empty code counts too", "", 2, 1, -2},
      {"nothing to transfer ends it as a manifest error", "0", 0, 0, SESSION_EXIT_MANIFEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    set("mode", "receive");
    ASSERT_NE(make_session("peer", nullptr, recorder_.sinks(), recorder_.client()), nullptr);
    // This count decides the outcome: with 2 files and none finished the session keeps waiting,
    // with 0 it ends as a manifest error whatever the done code says.
    set_stats([&c](session_stats& t) { t.files_to_transfer = c.files_to_transfer; });
    session_set_state(session_, SESSION_STATE_ACTIVE);
    session_on_slave_done(session_, c.text);
    EXPECT_EQ(stats().unrecovered_errors, c.unrecovered);
    EXPECT_EQ(recorded_code(), c.code) << recorder_.all();
    EXPECT_EQ(recorder_.raised(PEER_MSG_NOTHING_FOUND), c.code == SESSION_EXIT_MANIFEST);
    session_control_lock(session_);
    int state = session_->state;
    session_control_unlock(session_);
    // With files left the session waits for them; with none it went on to the agent's completion.
    EXPECT_EQ(state, c.files_to_transfer > 0 ? SESSION_STATE_WAITING_ACTIVE_COMPLETION
                                             : SESSION_STATE_WAITING_SLAVE_COMPLETION);
  }
}

TEST_F(PeerMessagesTest, DoneDownloadAsksTheAgentForThePostPackageStep) {
  ASSERT_TRUE(connected("receive")) << recorder_.all();
  // One file transferred and one skipped account for both files, so nothing is left to wait for
  // and the done message leads straight on to the post-package step.
  set_stats([](session_stats& t) {
    t.files_to_transfer = 2;
    t.files_transferred = 1;
    t.files_skipped = 1;
  });
  session_set_state(session_, SESSION_STATE_ACTIVE);
  session_on_slave_done(session_, "?");
  std::string line;
  do line = next_line();
  while (line.rfind("stats_update:", 0) == 0);
  // The unreadable done code made it an error.
  EXPECT_EQ(line, "command: postpackage error");
  session_on_agent_command(session_, "complete 0");
  // The unreadable done code changed what the agent was asked to do, but the final code still
  // comes from its "complete 0", as no file is counted as failed.
  EXPECT_EQ(recorded_code(), SESSION_EXIT_SUCCESS);
}

// ---- Control messages ----

TEST_F(PeerMessagesTest, RenamedAtTargetMessageReachesTheClientWithTheNewName) {
  ASSERT_NE(make_session("peer", nullptr, recorder_.sinks(), recorder_.client()), nullptr);
  session_on_control_message(session_, "\x1bNFILE_RENAMED_AT_TGT:/in/report (1).txt");
  // Differs from the message above in the letter after the escape character, while the next one
  // has the right letter but other text. Neither may reach the client.
  session_on_control_message(session_, "\x1bXFILE_RENAMED_AT_TGT:/in/not this one");
  session_on_control_message(session_, "\x1bN something else");
  ASSERT_TRUE(wait_until([&] { return !recorder_.collisions().empty(); }));
  EXPECT_TRUE(recorder_.traced("File name collision message received: /in/report (1).txt"));
  // The wait ends at the first collision. The session is ended before the list is compared, so
  // that a second, unwanted report is not missed by looking too early.
  terminate();
  EXPECT_EQ(recorder_.collisions(), std::vector<std::string>{"/in/report (1).txt"});
}

}  // namespace
}  // namespace agent_test
