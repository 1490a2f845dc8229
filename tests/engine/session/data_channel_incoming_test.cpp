// The data channel's incoming callback against a scripted peer: the lines
// that bring the channel up, then elements reassembled from whatever pieces
// the peer sends, and the lengths that end the transfer.

#include "engine/session/data_channel_incoming.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/session/channel_io.h"
#include "engine/session/send_stream.h"
#include "tests/engine/session/data_channel_fixture.h"

namespace channel_test {
namespace {

std::string header(int type, int stream, int length) {
  return std::string{(char)type, (char)stream, (char)(length >> 8), (char)length};
}

class DataChannelIncomingTest : public DataChannelFixture {
 protected:
  session* listening(int data_state, int control_state) {
    session* s = connected("receive");
    if (!s) return nullptr;
    session_control_lock(s);
    s->data_channel_state = data_state;
    s->control_channel_state = control_state;
    session_control_unlock(s);
    channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
    return s;
  }
  static int received_count(session* s) {
    session_data_lock(s);
    int n = 0;
    for (data_element* e = s->received_head; e; e = e->next) ++n;
    session_data_unlock(s);
    return n;
  }
};

TEST_F(DataChannelIncomingTest, StartedLineSwitchesToElementsThatArriveInPieces) {
  session* s = listening(DATA_STATE_WAITING_STARTED, CONTROL_STATE_AGENT_ACTIVE);
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(send("#data_channel_started\n"));
  ASSERT_TRUE(wait_until([&] { return data_state(s) == DATA_STATE_ACTIVE; })) << sinks_.all();
  session_data_lock(s);  // the callback holds it until it is done
  EXPECT_EQ(s->streams[0].state, STREAM_IDLE);
  EXPECT_EQ(s->streams[1].state, STREAM_IDLE);
  session_data_unlock(s);

  // The processing thread takes the elements: data for a file whose abort
  // waits for its acknowledgement is dropped, an activated manifest moves
  // stream 0 on.
  session_data_lock(s);
  s->streams[1].state = STREAM_WAITING_ABORT_ACK;
  session_data_unlock(s);
  std::string first = header(2, 1, 10) + "0123456789";
  ASSERT_TRUE(send(first.substr(0, 1)));
  ASSERT_TRUE(send(first.substr(1, 5)));
  ASSERT_TRUE(send(first.substr(6)));
  std::string second = header(1, 0, 0);
  ASSERT_TRUE(send(second.substr(0, 3)));
  ASSERT_TRUE(send(second.substr(3)));
  ASSERT_TRUE(wait_until([&] {
    session_data_lock(s);
    int state = s->streams[0].state;
    session_data_unlock(s);
    return state == STREAM_RECEIVING_MANIFEST;
  })) << sinks_.all();
  EXPECT_EQ(received_count(s), 0);
  EXPECT_TRUE(sinks_.traced("Received a complete 'data' (2) data element for stream 1, seq=0, length 10"));
  EXPECT_TRUE(sinks_.traced("for stream 0, seq=1, length 0"));
  EXPECT_EQ(completion_code(s), 0);
}

// Lengths a buffer's payload area cannot hold.
class BadLengthTest : public DataChannelIncomingTest, public ::testing::WithParamInterface<int> {};

TEST_P(BadLengthTest, ALengthBeyondTheBufferEndsTheTransferAsAProtocolError) {
  session* s = listening(DATA_STATE_ACTIVE, CONTROL_STATE_AGENT_ACTIVE);
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_EQ(channel_set_data_element_mode(s->data_channel, s->pool), 1);
  ASSERT_TRUE(send(header(2, 1, GetParam()) + std::string(100, 'z')));
  ASSERT_TRUE(wait_until([&] { return completion_code(s) == 38; })) << sinks_.all();
  EXPECT_TRUE(sinks_.raised(DATA_CHANNEL_MSG_BAD_LENGTH));
  EXPECT_EQ(received_count(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BadLengthTest,
                         ::testing::Values(DATA_ELEMENT_PAYLOAD_MAX + 1, 65533, 65535));

TEST_F(DataChannelIncomingTest, TheStartedLineWaitsForTheAgentBeforeReading) {
  session* s = listening(DATA_STATE_WAITING_STARTED, 0);
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(send("#data_channel_started\n"));
  ASSERT_TRUE(wait_until([&] { return data_state(s) == DATA_STATE_ACTIVE; }));
  EXPECT_TRUE(sinks_.wait_traced("Control channel is not active yet"));
  session_data_lock(s);
  EXPECT_NE(s->streams[1].state, STREAM_IDLE);
  session_data_unlock(s);
}

TEST_F(DataChannelIncomingTest, LaunchLinesMoveTheDataChannelOn) {
  session* s = listening(DATA_STATE_DISCONNECT_LAUNCH, 0);
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(send("ms=pc si=x mt=launching execution interface\n"));
  EXPECT_TRUE(wait_until([&] { return data_state(s) == DATA_STATE_WAITING_SSL_DISCONNECT; }));
  ASSERT_TRUE(send("xvq_pc: refused\n"));
  EXPECT_TRUE(wait_until([&] { return completion_code(s) == 33; }));
}

}  // namespace
}  // namespace channel_test
