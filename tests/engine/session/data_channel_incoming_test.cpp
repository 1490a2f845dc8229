// The data channel's incoming callback against a scripted peer: the lines
// that bring the channel up, then elements reassembled from whatever pieces
// the peer sends, and the lengths that end the transfer.

#include "engine/session/data_channel_incoming.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/session/channel.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_control.h"
#include "tests/engine/session/data_channel_fixture.h"

namespace channel_test {
namespace {

std::string header(int type, int stream, int length) {
  return std::string{(char)type, (char)stream, (char)(length >> 8), (char)length};
}

class DataChannelIncomingTest : public DataChannelFixture {
 protected:
  session* listening(int data_state, int control_state, const char* mode = "receive") {
    session* s = connected(mode);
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
  session* listening_in(int encryption, int data_state) {
    session* s = connected("receive", encryption);
    if (!s) return nullptr;
    session_control_lock(s);
    s->data_channel_state = data_state;
    session_control_unlock(s);
    channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
    return s;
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

  // A download acts on each element once it is whole: data for a file whose
  // abort waits for its acknowledgement is dropped, an activated manifest
  // moves stream 0 on.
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

// The agent ends TLS after its launch and starts a new handshake on
// "reinitializeSSL"; the end of file before it is expected, anywhere else
// it ends the transfer.
TEST_F(DataChannelIncomingTest, TlsRenewalFollowsTheExpectedEndOfFileAndOnlyIt) {
  struct Case {
    const char* what;
    int encryption;
    int from_state;
    std::function<bool(PeerConnection&)> peer;
    int reached_state;  // 0: the transfer ends with code
    int code;
  } const cases[] = {
      {"strong: renewed and waiting for the start", CHANNEL_ENCRYPT_STRONG,
       DATA_STATE_WAITING_SSL_DISCONNECT,
       [](PeerConnection& c) {
         c.close_tls();
         return c.send("reinitializeSSL\n") && c.accept_tls(CHANNEL_ENCRYPT_STRONG);
       },
       DATA_STATE_WAITING_STARTED, 0},
      {"none: renewed and waiting for the start", CHANNEL_ENCRYPT_NONE,
       DATA_STATE_WAITING_SSL_DISCONNECT,
       [](PeerConnection& c) {
         c.close_tls();
         return c.send("reinitializeSSL\n") && c.accept_tls(CHANNEL_ENCRYPT_NONE);
       },
       DATA_STATE_WAITING_STARTED, 0},
      {"a renewal whose handshake fails", CHANNEL_ENCRYPT_STRONG, DATA_STATE_WAITING_SSL_DISCONNECT,
       [](PeerConnection& c) {
         c.close_tls();
         // Answers the new handshake's first record with what is no TLS.
         return c.send("reinitializeSSL\n") && c.plain_read(5).size() == 5 &&
                c.plain_write("no handshake here\n");
       },
       0, SESSION_EXIT_AUTHENTICATION},
      {"the end of file while waiting for the start", CHANNEL_ENCRYPT_STRONG,
       DATA_STATE_WAITING_STARTED,
       [](PeerConnection& c) {
         c.close_tls();
         return true;
       },
       0, SESSION_EXIT_CONNECTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sinks_.clear();
    session* s = listening_in(c.encryption, c.from_state);
    ASSERT_NE(s, nullptr) << sinks_.all();
    auto step = c.peer;
    ASSERT_TRUE(driver_.call([step](PeerConnection& connection) {
      step(connection);
      return true;
    }));
    if (c.reached_state != 0) {
      ASSERT_TRUE(wait_until([&] { return data_state(s) == c.reached_state; })) << sinks_.all();
      EXPECT_TRUE(sinks_.traced("Expected data channel SSL renegotiation disconnect"));
      // Lines after the renewal travel over the new TLS session.
      ASSERT_TRUE(send("#data_channel_started\n"));
      EXPECT_TRUE(wait_until([&] { return data_state(s) == DATA_STATE_ACTIVE; })) << sinks_.all();
      EXPECT_EQ(completion_code(s), 0);
    } else {
      EXPECT_TRUE(wait_until([&] { return completion_code(s) == c.code; })) << sinks_.all();
    }
    driver_.post([](PeerConnection&) { return false; });
    EXPECT_TRUE(peer_->finish());
    peer_.reset();
    terminate();
  }
}

// An upload's elements wait for the processing thread (a download acts on
// them as they come). With every input buffer waiting, reading pauses and the
// rest stays in the socket; a released buffer lets it resume.
TEST_F(DataChannelIncomingTest, ReadingPausesWithoutInputBuffersAndResumesWhenOneIsReleased) {
  session* s = listening(DATA_STATE_ACTIVE, CONTROL_STATE_AGENT_ACTIVE, "send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_EQ(channel_set_data_element_mode(s->data_channel, s->pool), 1);
  constexpr int kBuffers = 32;
  std::string elements;
  for (int i = 0; i <= kBuffers + 1; i++) elements += header(2, 1, 1) + std::string(1, (char)i);
  ASSERT_TRUE(send(elements));
  ASSERT_TRUE(wait_until([&] { return received_count(s) == kBuffers; })) << sinks_.all();
  EXPECT_TRUE(sinks_.wait_traced("No available buffers"));
  session_data_lock(s);
  EXPECT_TRUE(s->reading_paused);
  session_data_unlock(s);

  // As the processing thread does after handling an element.
  for (int released = 0; released < 2; released++) {
    session_data_lock(s);
    data_element* done = s->received_head;
    s->received_head = done->next;
    data_element_release(s->pool, done);
    if (s->reading_paused)
      channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
    session_data_unlock(s);
  }
  ASSERT_TRUE(wait_until([&] {
    session_data_lock(s);
    int last = s->received_tail ? s->received_tail->bytes[DATA_ELEMENT_HEADER_SIZE] : -1;
    session_data_unlock(s);
    return last == kBuffers + 1;
  })) << sinks_.all();
  EXPECT_EQ(received_count(s), kBuffers);
  session_data_lock(s);
  int expected = 2;
  for (data_element* e = s->received_head; e; e = e->next, expected++)
    EXPECT_EQ(e->bytes[DATA_ELEMENT_HEADER_SIZE], expected);
  session_data_unlock(s);
  EXPECT_EQ(completion_code(s), 0);
}

}  // namespace
}  // namespace channel_test
