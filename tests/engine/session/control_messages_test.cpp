// What the agent writes on the control channel once it is launched: each
// control line by the state it arrives in, the remote host name and the UDP
// session port the session takes from it.

#include "engine/session/control_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/transfer_profile.h"
#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

// Plays the server's side of the control channel from a script and checks how the session reacts
// to the lines it receives. Each script uses agent_up_to to bring the session to a chosen state,
// sends its lines and then either returns, which closes the connection, or holds it open. Where a
// test reads session fields, a latch keeps the peer waiting until they have been read under the
// session lock; opening it lets the script end, and the session completes with
// SESSION_EXIT_CONNECTION. Tables build a new session and peer for every row, with the recorder
// reset first and terminate() called last.
class ControlMessagesTest : public AgentFixture {};

// ---- Control lines by state ----

TEST_F(ControlMessagesTest, EachControlLineActsInTheStateItArrivesIn) {
  // The filler alone is as long as the line size, so the command falls in the part that is cut
  // off. Read on its own that tail would look like a real pre-package failure.
  const std::string cut_for_length = std::string(CHANNEL_LINE_SIZE, 'x') + "#agent_prepackage_fails";
  struct Case {
    const char* what;
    // Both the state in which the lines are sent and the one the session must still be in just
    // before it terminates.
    int stage;
    std::vector<std::string> lines;
    int code;  // SESSION_EXIT_CONNECTION: not ended by the lines, the peer's close ends it
    // With 0 the row expects no particular message, and message_text is then not looked at.
    unsigned message;
    std::string message_text;
    const char* traced;
  } const cases[] = {
      {"a process controller error", CONTROL_STATE_AGENT_INIT_1, {"xvq_pc: no agent here"},
       SESSION_EXIT_AUTHORIZATION, CHANNEL_MSG_AGENT_ERROR,
       "host='localhost' err='no agent here'", nullptr},
      {"a record with id 41027", CONTROL_STATE_AGENT_INIT_1, {"_ms=1\xFE_mid=41027\xFE"},
       SESSION_EXIT_AUTHORIZATION, 0, "", nullptr},
      {"a record with id 30011", CONTROL_STATE_AGENT_INIT_2, {"_ms=1\xFE_mid=30011\xFE"},
       SESSION_EXIT_INVALID_DESTINATION, 0, "", nullptr},
      {"a record with id 41128", CONTROL_STATE_AGENT_ACTIVE, {"_ms=1\xFE_mid=41128\xFE"},
       SESSION_EXIT_ERRORS_OCCURRED, 0, "", nullptr},
      {"a record of another id changes nothing", CONTROL_STATE_AGENT_ACTIVE,
       {"_ms=1\xFE_mid=12345\xFE"}, SESSION_EXIT_CONNECTION, 0, "", nullptr},
      {"an unexpected line while the agent starts is reported and passed over",
       CONTROL_STATE_AGENT_INIT_1, {"what is this"}, SESSION_EXIT_CONNECTION, AGENT_MSG_UNEXPECTED,
       "host='localhost' err='what is this'", nullptr},
      {"display fields name the source of an unexpected line", CONTROL_STATE_AGENT_INIT_1,
       {"ms=agent7 si=info mt=what is this"}, SESSION_EXIT_CONNECTION, AGENT_MSG_UNEXPECTED,
       "host='agent7' err='ms=agent7 si=info mt=what is this'", nullptr},
      {"the agent's pre-package failure", CONTROL_STATE_AGENT_INIT_2, {"#agent_prepackage_fails"},
       SESSION_EXIT_PREPACKAGE, AGENT_MSG_PREPACKAGE_FAILED, "server='localhost'", nullptr},
      {"a remote host name of 129 characters", CONTROL_STATE_AGENT_INIT_2,
       {"hostname: " + std::string(129, 'h')}, SESSION_EXIT_TRANSFER_ERRORS,
       AGENT_MSG_HOST_NAME_TOO_LONG,
       "msg='The channel target host name [" + std::string(129, 'h') +
           "] cannot be longer than 128\n'",
       nullptr},
      {"a line cut for length is never acted upon, not even its tail", CONTROL_STATE_AGENT_INIT_2,
       {cut_for_length}, SESSION_EXIT_CONNECTION, 0, "",
       "Discarded a control channel truncated message: #agent_prepackage_fails"},
      {"statistics while the agent starts are taken as when it runs", CONTROL_STATE_AGENT_INIT_2,
       {"stats_update: tgtflbytes=12"}, SESSION_EXIT_CONNECTION, 0, "",
       "Stats update received: tgtflbytes=12"},
      {"an agent command in the display form", CONTROL_STATE_AGENT_ACTIVE,
       {"ms=a si=b mt=command: complete 0"}, SESSION_EXIT_CONNECTION, 0, "",
       "Agent command received: complete 0"},
      {"end of file once the agent runs", CONTROL_STATE_AGENT_ACTIVE, {}, SESSION_EXIT_CONNECTION, 0,
       "", "End of file on the control channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    ScriptedPeer peer(peer_tls_->by_mode());
    ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& connection) {
      // If the set-up fails the script returns and closes the connection, so the test goes on to a
      // failed check and does not hang.
      if (!agent_up_to(connection, CHANNEL_ENCRYPT_UNSIGNED, c.stage)) return;
      // A row without lines sends nothing and closes at once, which is how the end-of-file case
      // comes about.
      for (const std::string& line : c.lines) connection.send(line + "\n");
      // Where the lines themselves should end the session, the peer keeps reading, so that its own
      // close cannot be what ended it.
      if (c.code != SESSION_EXIT_CONNECTION) drain(connection);
    })) << recorder_.all();
    start_transfer();
    EXPECT_EQ(completion(), c.code) << recorder_.all();
    ASSERT_TRUE(peer.finish());
    // The list of states is read only after the last one has been recorded; otherwise the index
    // from the end could point at the wrong state.
    ASSERT_TRUE(recorder_.reached(CONTROL_STATE_BEING_TERMINATED));
    std::vector<int> states = recorder_.control_states();
    // The next check reads the last element but one, so a shorter list has to stop the test here.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], c.stage);
    if (c.message != 0) {
      EXPECT_TRUE(recorder_.raised(c.message, c.message_text)) << recorder_.all();
    }
    // "launching execution interface" in the first state of an unsigned
    // session, and every line a row did not mean as unexpected, raise nothing.
    if (c.message != AGENT_MSG_UNEXPECTED) {
      EXPECT_FALSE(recorder_.raised(AGENT_MSG_UNEXPECTED));
    }
    if (c.message != AGENT_MSG_PREPACKAGE_FAILED) {
      EXPECT_FALSE(recorder_.raised(AGENT_MSG_PREPACKAGE_FAILED));
    }
    if (c.traced) {
      EXPECT_TRUE(recorder_.traced(c.traced)) << recorder_.all();
    }
    // The session ends before the peer, which is local to this pass, is destroyed, and the next
    // row starts with a new one.
    terminate();
  }
}

TEST_F(ControlMessagesTest, RemoteHostNameOfTheLongestLengthIsTaken) {
  // This is the accepted side of the limit; the row with 129 characters in the table above covers
  // the refused side.
  const std::string name(AGENT_REMOTE_HOST_NAME_MAX, 'h');
  ScriptedPeer peer(peer_tls_->by_mode());
  Latch taken;
  ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& connection) {
    if (!agent_up_to(connection, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_INIT_2)) return;
    connection.send("hostname: " + name + "\n");
    // Lines are handled in order, so once this one has made the agent active the host name before
    // it has been dealt with.
    connection.send("#agent_started\n");
    taken.wait();
  }));
  start_transfer();
  ASSERT_TRUE(recorder_.reached(CONTROL_STATE_AGENT_ACTIVE)) << recorder_.all();
  session_control_lock(session_);
  // The name is a null pointer until one is taken, and a std::string must not be built from null.
  EXPECT_EQ(std::string(session_->remote_host_name ? session_->remote_host_name : ""), name);
  session_control_unlock(session_);
  taken.open();
  EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION);
  ASSERT_TRUE(peer.finish());
}

// Under a port range the UDP data channel goes to the agent's UDP session
// port: only a number that is a port replaces the one the control channel used.
TEST_F(ControlMessagesTest, AUdpSessionPortIsTakenOnlyWhenItIsAPort) {
  struct Case {
    const char* text;
    // Using 0 as the mark works because 0 is itself not a port that can be taken: "0" and "65536"
    // both leave the earlier port, while "65535" is still accepted.
    int taken;  // 0: the control channel's port stays
  } const cases[] = {{"5000", 5000}, {"65535", 65535}, {"0", 0}, {"65536", 0}, {"abc", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    recorder_.reset();
    ScriptedPeer peer(peer_tls_->by_mode());
    Latch taken;
    ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& connection) {
      if (!agent_up_to(connection, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_INIT_2)) return;
      connection.send(std::string("udp_session_port: ") + c.text + "\n");
      connection.send("#agent_started\n");
      taken.wait();
    }));
    session_control_lock(session_);
    // The port is noted before the transfer starts, since the agent's line may replace it at any
    // moment after that.
    int before = session_->current_server_port;
    session_control_unlock(session_);
    start_transfer();
    ASSERT_TRUE(recorder_.reached(CONTROL_STATE_AGENT_ACTIVE)) << recorder_.all();
    session_control_lock(session_);
    EXPECT_EQ(session_->current_server_port, c.taken ? c.taken : before);
    session_control_unlock(session_);
    taken.open();
    EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION);
    ASSERT_TRUE(peer.finish());
    terminate();
  }
}

// The key a UDP data channel shows: taken only in its shape (64 lower-case
// hex digits), and a secret, so no trace shows it, whole or in part.
TEST_F(ControlMessagesTest, ADataChannelKeyIsTakenInItsShapeOnlyAndNeverTraced) {
  const std::string key = "0123456789abcdef0123456789abcdef00112233445566778899aabbccddeeff";
  // Each refused row breaks one rule: 63 digits, 65 digits, 64 characters of which some are upper
  // case, or a trailing blank.
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  } const cases[] = {
      {"64 hex digits", key, true},
      {"one digit short", key.substr(1), false},
      {"one digit more", key + "0", false},
      {"upper case", "0123456789ABCDEF" + key.substr(16), false},
      {"a blank after it", key + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    ScriptedPeer peer(peer_tls_->by_mode());
    Latch taken;
    ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& connection) {
      if (!agent_up_to(connection, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_INIT_2)) return;
      // In two pieces: the first arrives as a part of a line.
      std::string line = "data_channel_key: " + c.text + "\n";
      // The prefix takes 18 characters, so the first piece ends after 12 characters of the key and
      // the second carries the rest with no prefix to recognise it by.
      connection.send(line.substr(0, 30));
      connection.send(line.substr(30));
      connection.send("#agent_started\n");
      taken.wait();
    }));
    start_transfer();
    ASSERT_TRUE(recorder_.reached(CONTROL_STATE_AGENT_ACTIVE)) << recorder_.all();
    session_control_lock(session_);
    // A refused key leaves the field as an empty string, not as a shortened or partly copied key.
    EXPECT_EQ(std::string(session_->data_channel_key), c.taken ? key : "");
    session_control_unlock(session_);
    taken.open();
    EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION);
    ASSERT_TRUE(peer.finish());
    const std::string traces = recorder_.all();
    // The 12 characters searched for are those that travel in the first piece, so a trace of the
    // unfinished line would be caught. Refused keys are held to the same rule.
    EXPECT_EQ(traces.find(c.text.substr(0, 12)), std::string::npos) << traces;
    // The line must still be traced with its value masked, so that leaving it out altogether does
    // not pass.
    EXPECT_NE(traces.find("data_channel_key: ******"), std::string::npos) << traces;
    terminate();
  }
}

}  // namespace
}  // namespace agent_test
