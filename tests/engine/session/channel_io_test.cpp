// The channel's data path on a logged-on channel: line reading through the
// line buffer, the outgoing text and data element queues, write failures and
// the bandwidth limit, against a scripted process controller on 127.0.0.1.

#include "engine/session/channel.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/errcode.h"
#include "tests/engine/session/channel_fixture.h"
#include "tests/engine/session/peer_driver.h"

namespace channel_test {
namespace {

// Two threads take part. The test body works on the channel, while the peer's thread runs the
// actions handed to driver_. post() queues an action; call() also waits for its result, and since
// actions run in order, a call() after a post() tells the test that the posted one has finished.
class ChannelIoTest : public ChannelFixture {
 protected:
  // A channel logged on in "off" mode, so that the bytes the peer sends reach
  // the line buffer as they are; the peer then follows the driver.
  channel* logged_on() {
    channel* ch = make(CHANNEL_ENCRYPT_UNSIGNED);
    // The script has to announce the same mode the channel was made with, since both sides take
    // part in one logon.
    script_.mode = CHANNEL_ENCRYPT_UNSIGNED;
    peer_ = std::make_unique<ScriptedPeer>(tls_.by_mode());
    // The driver takes over the connection once connect and logon have been served. The lambda
    // holds this, so the fixture must outlive the peer's thread.
    if (!log_on(*peer_, ch, script_, record_, [this](PeerConnection& c) { driver_.run(c); }))
      return nullptr;
    return ch;
  }
  // peer_ is null in a test that never logged on. Otherwise an action that returns false ends the
  // driver's run, and finish() then waits for the peer.
  void TearDown() override {
    ChannelFixture::TearDown();  // closes the channels: the peer sees the end
    if (peer_) {
      driver_.post([](PeerConnection&) { return false; });
      EXPECT_TRUE(peer_->finish());
    }
  }

  bool send(const std::string& bytes) {
    return driver_.call([bytes](PeerConnection& c) { return c.send(bytes); });
  }
  // Waits until the transport holds at least n unread bytes.
  bool pending_at_least(channel* ch, int n) {
    // A finished send on the peer's side does not mean the bytes have arrived here. Without this
    // wait a read could see part of them, or none.
    return wait_until([&] { return ch->ops->get_incoming_pending(ch->transport) >= n; });
  }
  // Reads until the transport would block.
  void drain(channel* ch) {
    // Ends at the first result that is not positive, normally the -1 for a read that would block.
    // It throws away what a case left over, in the line buffer as well as in the transport.
    char buffer[4096];
    uint32_t error = 0;
    while (channel_read(ch, buffer, sizeof buffer, &error) > 0) {
    }
  }
  // True when nothing is queued or half sent. A failed write counts as idle too, because the
  // queues need not empty after it and a waiting test would otherwise run into its time limit. The
  // fields are read under the channel's lock as other threads change them.
  static bool outgoing_idle(channel* ch) {
    channel_lock(ch);
    bool idle =
        ch->write_failed || (ch->message_head == nullptr && ch->message_sending == nullptr &&
                             ch->element_head == nullptr && ch->element_sending == nullptr);
    channel_unlock(ch);
    return idle;
  }

  PeerTls tls_{*server_};
  std::unique_ptr<ScriptedPeer> peer_;
  LogonScript script_;
  LogonRecord record_;
  // Declared after peer_, so it is destroyed before it. The peer's thread uses the driver, which
  // is why TearDown has to finish the peer first.
  PeerDriver driver_;
};

// ---- Reading lines ----

TEST_F(ChannelIoTest, ReadlineEndsLinesAtCrLfCrLfAndNul) {
  // A result of 0 or more is the length of a complete line without its ending. Size counts the
  // terminating NUL, so size 5 cuts "abcdefghijkl" into "abcd", "efgh" and "ijkl"; the newline is
  // then still unread and gives an empty line. In the same way nine characters fill a buffer of 10
  // before the newline is seen. CR LF counts as one ending, LF CR as two.
  struct Case {
    const char* what;
    std::string bytes;
    int size;
    std::vector<std::pair<int, std::string>> reads;
  } cases[] = {
      {"CR LF ends a line, the rest waits for its end",
       "abc\r\ndef",
       10,
       {{3, "abc"}, {CHANNEL_READ_PARTIAL, "def"}}},
      {"CR alone ends a line", "abc\r", 10, {{3, "abc"}}},
      {"LF then CR is a line and an empty line", "abc\n\r", 10, {{3, "abc"}, {0, ""}}},
      {"a line of size - 1 characters is cut",
       "abcdefghi\n",
       10,
       {{CHANNEL_READ_CUT, "abcdefghi"}, {0, ""}}},
      {"NUL ends a line", std::string("ab\0cd\n", 6), 10, {{2, "ab"}, {2, "cd"}}},
      {"longer line is cut and goes on",
       "abcdefghijkl\n",
       5,
       {{CHANNEL_READ_CUT, "abcd"},
        {CHANNEL_READ_CUT, "efgh"},
        {CHANNEL_READ_CUT, "ijkl"},
        {0, ""}}},
      {"buffer of one byte", "x\n", 1, {{CHANNEL_READ_CUT, ""}}},
  };
  // One logged-on channel serves all cases, so each must start with nothing buffered; the drain at
  // the end of the loop sees to that.
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr) << sinks_.all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(send(c.bytes));
    ASSERT_TRUE(pending_at_least(ch, static_cast<int>(c.bytes.size())));
    for (const auto& [result, text] : c.reads) {
      // Filled with '?' so that text without its own terminator shows up as trailing question
      // marks in the comparison.
      std::string buffer(static_cast<size_t>(c.size > 0 ? c.size : 1), '?');
      uint32_t error = 0;
      EXPECT_EQ(channel_readline(ch, buffer.data(), c.size, &error), result);
      // A buffer of one byte has room for the terminator alone, so there the result code is
      // checked and the text is not.
      if (c.size >= 2) {
        EXPECT_STREQ(buffer.c_str(), text.c_str());
      }
    }
    drain(ch);
  }
}

TEST_F(ChannelIoTest, ReadlineWithNothingBufferedSaysPartialWithAnEmptyText) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  // The old content makes sure the empty text was written by the call and not there before.
  char buffer[16] = "junk";
  uint32_t error = 0;
  EXPECT_EQ(channel_readline(ch, buffer, sizeof buffer, &error), CHANNEL_READ_PARTIAL);
  EXPECT_STREQ(buffer, "");
}

TEST_F(ChannelIoTest, ReadReturnsWhatReadlineLeftBufferedFirst) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(send("abc\nXYZ"));
  ASSERT_TRUE(pending_at_least(ch, 7));
  char line[16];
  uint32_t error = 0;
  // All seven bytes have arrived, so taking "abc" leaves "XYZ" for the reads that follow.
  ASSERT_EQ(channel_readline(ch, line, sizeof line, &error), 3);
  char bytes[16] = {};
  EXPECT_EQ(channel_read(ch, bytes, 2, &error), 2);
  EXPECT_EQ(std::string(bytes, 2), "XY");
  // Asks for 16 bytes and gets the one that is left: a read hands out what is there instead of
  // waiting for more. The next read finds nothing and reports EAGAIN as a socket error.
  EXPECT_EQ(channel_read(ch, bytes, sizeof bytes, &error), 1);
  EXPECT_EQ(bytes[0], 'Z');
  EXPECT_EQ(channel_read(ch, bytes, sizeof bytes, &error), -1);
  EXPECT_EQ(error, errcode_make(EAGAIN, ERRCODE_KIND_SOCKET));
}

TEST_F(ChannelIoTest, EveryLineInOneReadReachesTheIncomingCallback) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  // Shared between the callback and the waiting test, hence the mutex around lines.
  struct Reader {
    channel* ch;
    std::mutex mutex;
    std::vector<std::string> lines;
  } reader{ch, {}, {}};
  channel_enable_incoming(
      ch,
      [](void* argument) {
        auto* r = static_cast<Reader*>(argument);
        char buffer[64];
        uint32_t error = 0;
        // A negative result means no complete line, so nothing is stored. The callback takes one
        // line per call; three lines sent together therefore need three calls, even though no new
        // bytes arrive to trigger them.
        if (channel_readline(r->ch, buffer, sizeof buffer, &error) < 0) return;
        std::lock_guard<std::mutex> lock(r->mutex);
        r->lines.push_back(buffer);
      },
      &reader);
  ASSERT_TRUE(send("one\ntwo\nthree\n"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(reader.mutex);
    return reader.lines.size() == 3;
  }));
  // reader lives on this stack frame, so the callback must be switched off before the function
  // returns; TearDown closes the channel later than that.
  channel_disable_incoming(ch, "test done");
  std::lock_guard<std::mutex> lock(reader.mutex);
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ChannelIoTest, DataPathRefusesAChannelThatIsNotLoggedOn) {
  // Never connected, so the channel stays in the state 'idle' and no peer is started.
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  char buffer[16];
  uint32_t error = 0;
  EXPECT_EQ(channel_readline(ch, buffer, sizeof buffer, &error), CHANNEL_READ_ERROR);
  EXPECT_EQ(error, errcode_make(EINVAL, ERRCODE_KIND_SOCKET));
  EXPECT_EQ(channel_read(ch, buffer, sizeof buffer, &error), -1);
  EXPECT_TRUE(sinks_.traced(
      "Attempting read from the control channel but it is currently in state 'idle'"));
  // The first recorded message comes from the refused reads, as no write has been tried yet.
  brevanto::test::RecordedMessage refused = sinks_.messages().front();
  EXPECT_EQ(refused.id, static_cast<unsigned>(CHANNEL_MSG_NOT_LOGGED_ON_READ));
  EXPECT_EQ(refused.severity, 3);

  EXPECT_EQ(channel_enqueue_message(ch, "hello\n"), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_NOT_LOGGED_ON_WRITE));
  data_element element{};
  EXPECT_EQ(channel_enqueue_data_element(ch, &element), 0);
  EXPECT_EQ(channel_enqueue_data_element(ch, nullptr), 0);
  EXPECT_EQ(channel_set_data_element_mode(ch, nullptr), 0);
  EXPECT_EQ(channel_set_bandwidth(ch, 1000), 0);
  // -1 stands for no bandwidth thread: a refused limit must not have started one.
  EXPECT_EQ(ch->bandwidth_thread, -1);
}

// ---- Text messages ----

TEST_F(ChannelIoTest, TextMessagesArriveInQueueOrder) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  std::vector<std::string> received;
  driver_.post([&](PeerConnection& c) {
    for (int i = 0; i < 300; ++i) received.push_back(c.read_line().value_or("<none>"));
    return true;
  });
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(channel_enqueue_message(ch, ("message " + std::to_string(i) + "\n").c_str()), 1);
  // received is filled on the peer's thread. This call returns after the reading action has ended,
  // and until then the test must not touch the vector.
  ASSERT_TRUE(driver_.call([](PeerConnection&) { return true; }));
  ASSERT_EQ(received.size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(received[static_cast<size_t>(i)], "message " + std::to_string(i));
}

TEST_F(ChannelIoTest, AfterAWriteFailureLaterMessagesAreDiscarded) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  // Breaks the connection from the peer's side and returns false, since the driver has no
  // connection left to work with.
  ASSERT_TRUE(driver_.call([](PeerConnection& c) {
    c.reset();
    return false;
  }));
  const std::string payload(1000, 'p');
  // The first write after a reset may still succeed, so messages of 1001 bytes are sent until the
  // channel reports the error, 1000 at most. Waiting for idle in each round gives every message
  // its outcome before the next one is queued.
  for (int i = 0; i < 1000 && !sinks_.traced("Channel error occured"); ++i) {
    channel_enqueue_message(ch, (payload + "\n").c_str());
    ASSERT_TRUE(wait_until([&] { return outgoing_idle(ch); }));
  }
  ASSERT_TRUE(sinks_.traced(
      "Channel: disabling control channel outgoing callbacks: Channel error occured"));
  EXPECT_EQ(channel_enqueue_message(ch, "late\n"), 0);
  EXPECT_TRUE(sinks_.traced("Discarded outgoing control channel message: late"));
  EXPECT_FALSE(sinks_.traced("Enqueued outgoing control channel message: late"));
}

TEST_F(ChannelIoTest, DataElementModeIsRefusedWhileTextIsInFlight) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  // The peer reads nothing and both socket buffers are held small (no growth
  // on their own), so a message far larger than them stays half sent.
  const int small = 16384;
  // Done through call() so that the peer's receive buffer is already small when the large message
  // starts.
  ASSERT_TRUE(driver_.call([&](PeerConnection& c) {
    return setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0;
  }));
  int fd = -1;
  ASSERT_GE(BIO_get_fd(ch->bio, &fd), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // 2 << 20 is 2097152 bytes, 128 times the 16384 asked for on each side, so the message cannot
  // fit into the two socket buffers.
  const std::string huge(2 << 20, 'h');
  ASSERT_EQ(channel_enqueue_message(ch, huge.c_str()), 1);
  // Once this trace appears, part of the text is out and the rest is waiting. Trying to switch
  // earlier could meet a different state.
  ASSERT_TRUE(sinks_.wait_traced("Channel write operation would block"));
  EXPECT_EQ(channel_set_data_element_mode(ch, nullptr), 0);
  EXPECT_EQ(channel_set_bandwidth(ch, 1000), 0);
  EXPECT_EQ(ch->bandwidth_thread, -1);
}

// ---- Data elements ----

data_element* make_element(data_element_pool* pool, int type, int length, int sequence) {
  // Takes an output element from the pool and fills in header and payload; null when the pool
  // gives none. The length is stored high byte first: 1000 becomes 3 and 232, 64000 becomes 250
  // and 0. The payload starts at the sequence number and counts up modulo 256, so swapped elements
  // do not compare equal.
  data_element* element = data_element_get(pool, DATA_ELEMENT_OUTPUT, 0);
  if (element == nullptr) return nullptr;
  element->bytes[0] = static_cast<unsigned char>(type);
  element->bytes[1] = 0;
  element->bytes[2] = static_cast<unsigned char>(length >> 8);
  element->bytes[3] = static_cast<unsigned char>(length & 0xff);
  for (int i = 0; i < length; ++i)
    element->bytes[DATA_ELEMENT_HEADER_SIZE + i] = static_cast<unsigned char>(sequence + i);
  element->payload_length = length;
  // The cursor starts at the header, so remaining must cover header and payload together.
  element->cursor = element->bytes;
  element->remaining = DATA_ELEMENT_HEADER_SIZE + length;
  element->sequence = sequence;
  return element;
}

// Reads from the start of bytes and not from the cursor, which marks the sending position. Call it
// before queueing: afterwards the element belongs to the channel and may go back to the pool.
std::string wire_bytes(const data_element* element) {
  return std::string(reinterpret_cast<const char*>(element->bytes),
                     static_cast<size_t>(DATA_ELEMENT_HEADER_SIZE + element->payload_length));
}

int free_output_count(data_element_pool* pool) {
  // The list is walked under the pool's lock because sent elements are put back from another
  // thread.
  lock_acquire(pool->lock, -1);
  int n = 0;
  for (data_element* e = pool->free_output; e != nullptr; e = e->next) ++n;
  lock_release(pool->lock);
  return n;
}

bool all_output_back(data_element_pool* pool) {
  lock_acquire(pool->lock, -1);
  int allocated = pool->output_allocated;
  // Released before the count, since free_output_count takes the same lock itself.
  lock_release(pool->lock);
  return free_output_count(pool) == allocated;
}

struct PoolHolder {
  data_element_pool* pool;
  // Runs at the end of the test body, before TearDown closes the remaining channels. A test that
  // gives the pool to a channel therefore closes that channel itself first.
  ~PoolHolder() { data_element_pool_free(pool); }
};

TEST_F(ChannelIoTest, DataElementsAreSentInOrderAndGoBackToThePool) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  PoolHolder holder{data_element_pool_create(0, 8, sinks_.sinks())};
  data_element_pool* pool = holder.pool;
  ASSERT_EQ(channel_set_data_element_mode(ch, pool), 1);

  // A usual element, one of header alone and a large one. With 4 header bytes each they make 65012
  // bytes on the wire.
  const int lengths[] = {1000, 0, 64000};
  std::string expected;
  std::vector<data_element*> elements;
  for (int i = 0; i < 3; ++i) {
    data_element* element = make_element(pool, i == 1 ? 34 : 2, lengths[i], i);
    ASSERT_NE(element, nullptr);
    expected += wire_bytes(element);
    elements.push_back(element);
  }
  std::string received;
  driver_.post([&](PeerConnection& c) {
    received = c.read_bytes(expected.size()).value_or("");
    return true;
  });
  for (data_element* element : elements) ASSERT_EQ(channel_enqueue_data_element(ch, element), 1);
  ASSERT_TRUE(driver_.call([](PeerConnection&) { return true; }));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings of 65012 bytes.
  EXPECT_TRUE(received == expected);
  // The peer can have all the bytes a moment before the last element is returned, so this waits.
  // The pool may hold 8, but 3 is the number made on demand here.
  ASSERT_TRUE(wait_until([&] { return free_output_count(pool) == 3; }));
  EXPECT_TRUE(
      sinks_.traced("Enqueued outgoing control channel data data element of length 1000 bytes"));
  EXPECT_TRUE(
      sinks_.traced("Sent a complete control channel transfer manifest terminator data "
                    "element, seq=1, length=4"));
  // Text queued in data element mode is never sent.
  EXPECT_EQ(channel_enqueue_message(ch, "ignored\n"), 1);
  close(ch);
}

// ---- Bandwidth limit ----

TEST_F(ChannelIoTest, BandwidthLimitHoldsTheAverageRate) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  PoolHolder holder{data_element_pool_create(0, 32, sinks_.sinks())};
  ASSERT_EQ(channel_set_data_element_mode(ch, holder.pool), 1);

  constexpr int kElements = 20;
  constexpr int kWireBytes = 5000;
  constexpr int kLimit = 100000;  // the last element may go one second after the limit is set
  std::vector<data_element*> elements;
  for (int i = 0; i < kElements; ++i) {
    // The payload is 4 bytes short of 5000, so that header and payload together give kWireBytes.
    data_element* element = make_element(holder.pool, 2, kWireBytes - DATA_ELEMENT_HEADER_SIZE, i);
    ASSERT_NE(element, nullptr);
    elements.push_back(element);
  }
  std::chrono::steady_clock::time_point done;
  size_t received = 0;
  driver_.post([&](PeerConnection& c) {
    received = c.read_bytes(size_t{kElements} * kWireBytes).value_or("").size();
    done = std::chrono::steady_clock::now();
    return true;
  });
  // Taken before the limit is set, so the measured span covers the whole limited period. 20
  // elements of 5000 bytes are 100000 bytes, one second's worth at kLimit.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(channel_set_bandwidth(ch, kLimit), 1);
  for (data_element* element : elements) ASSERT_EQ(channel_enqueue_data_element(ch, element), 1);
  ASSERT_TRUE(driver_.call([](PeerConnection&) { return true; }));
  ASSERT_EQ(received, size_t{kElements} * kWireBytes);
  double seconds = std::chrono::duration<double>(done - start).count();
  // A lower bound with 0.05 seconds of tolerance. There is no upper bound, so a slow machine
  // cannot fail the test.
  EXPECT_GE(seconds, 0.95) << "average " << received / seconds << " bytes/s";
  EXPECT_TRUE(sinks_.traced("Registering a bandwidth delay timer for"));
  EXPECT_TRUE(
      sinks_.traced("The control channel bandwidth limit has been set to 100000 bytes/second"));
  EXPECT_NE(ch->bandwidth_thread, -1);
  EXPECT_TRUE(wait_until([&] { return free_output_count(holder.pool) == kElements; }));
  close(ch);
}

TEST_F(ChannelIoTest, WithoutALimitElementsGoAtOnce) {
  channel* ch = logged_on();
  ASSERT_NE(ch, nullptr);
  PoolHolder holder{data_element_pool_create(0, 8, sinks_.sinks())};
  ASSERT_EQ(channel_set_data_element_mode(ch, holder.pool), 1);
  // A limit of 0 is accepted and means unlimited, not a stopped channel.
  ASSERT_EQ(channel_set_bandwidth(ch, 0), 1);
  EXPECT_TRUE(sinks_.traced("The control channel bandwidth limit has been set to unlimited"));
  size_t received = 0;
  driver_.post([&](PeerConnection& c) {
    // Each element is 1000 bytes of payload and 4 of header, 4016 bytes in all. A failed read
    // counts as 0 bytes.
    received = c.read_bytes(4 * 1004).value_or("").size();
    return true;
  });
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(channel_enqueue_data_element(ch, make_element(holder.pool, 2, 1000, i)), 1);
  ASSERT_TRUE(driver_.call([](PeerConnection&) { return true; }));
  EXPECT_EQ(received, 4u * 1004);
  EXPECT_FALSE(sinks_.traced("Registering a bandwidth delay timer"));
  // The pool goes away with the test: every element must be back first.
  EXPECT_TRUE(wait_until([&] { return all_output_back(holder.pool); }));
  close(ch);
}

}  // namespace
}  // namespace channel_test
