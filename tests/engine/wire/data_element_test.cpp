// The data element pool: buffers come back to their free lists, forced
// extra buffers are freed, and returning an output buffer wakes the streams.

#include "engine/wire/data_element.h"

#include <gtest/gtest.h>

#include "engine/runtime/thread.h"
#include "tests/support/sinks_recorder.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Frees the pool when the test's scope ends, also when a failed ASSERT returns early.
struct Pool {
  data_element_pool* pool = data_element_pool_create(2, 2, nullptr);
  ~Pool() { data_element_pool_free(pool); }
};

// With a limit of two output buffers, a third request is refused unless its last argument forces
// it. The forced buffer is counted in output_beyond, and numbering simply goes on to 3.
TEST(DataElementPool, BuffersAreReusedAndTheMaximumHoldsUnlessForced) {
  Pool p;
  data_element* a = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  data_element* b = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->number, 1);
  EXPECT_EQ(b->number, 2);
  EXPECT_EQ(data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0), nullptr);
  data_element* extra = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 1);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->number, 3);
  EXPECT_EQ(p.pool->output_beyond, 1);
  // Input buffers count on their own.
  EXPECT_NE(data_element_get(p.pool, DATA_ELEMENT_INPUT, 0), nullptr);
  // A kind that is neither input nor output gets nothing, even when forced.
  EXPECT_EQ(data_element_get(p.pool, 7, 1), nullptr);

  data_element_release(p.pool, extra);  // freed: ASan would see a leak or a double free
  // Three output buffers existed, one above the limit, so the release destroyed one instead of
  // keeping it for reuse.
  EXPECT_EQ(p.pool->output_allocated, 2);
  data_element_release(p.pool, a);
  // b is still out, so this request is met from the free list, with the very buffer just released.
  EXPECT_EQ(data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0), a);
}

TEST(DataElementPool, ReturningAnOutputBufferSetsTheStreamEvents) {
  Pool p;
  int stream0 = event_create();
  int stream1 = event_create();
  data_element* element = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  ASSERT_NE(element, nullptr);
  element->events[0] = stream0;
  element->events[1] = stream1;
  data_element_release(p.pool, element);
  // A timeout of 0 does not wait, so this passes only if the release had already set the event.
  EXPECT_EQ(event_wait(stream0, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(event_wait(stream1, 0), THREAD_WAIT_DONE);
  // A reused buffer must come back with its event slots cleared to -1; otherwise its next release
  // would signal the streams of its previous user.
  data_element* again = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  EXPECT_EQ(again->events[0], -1);
  EXPECT_EQ(again->events[1], -1);
  event_destroy(stream0);
  event_destroy(stream1);
}

// 0 and 35 lie just outside the named types, while 7 is a gap between them; all three get the same
// fallback name, compared to the letter.
TEST(DataElementPool, TypeNamesFollowTheTable) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{1, "activate manifest"},
               {2, "data"},
               {25, "abort acknowledgement"},
               {34, "transfer manifest terminator"},
               {0, "unknowm"},
               {7, "unknowm"},
               {35, "unknowm"}};
  for (const Case& c : cases) EXPECT_STREQ(data_element_type_name(c.type), c.name) << c.type;
}

}  // namespace

namespace {

// Feeds wire bytes to an element being received, in pieces of the given sizes.
struct Reassembly {
  // Members are initialized in the order they are declared, so pool must stay above element, whose
  // initializer takes a buffer from it.
  data_element_pool* pool = data_element_pool_create(1, 0, nullptr);
  data_element* element = data_element_get(pool, DATA_ELEMENT_INPUT, 0);
  ~Reassembly() { data_element_pool_free(pool); }

  // Plays the part of a socket reader and returns the last result: it stops at completion or at a
  // refused length, and gives PARTIAL if the wire bytes run out first.
  int feed(const std::vector<unsigned char>& wire, size_t piece) {
    data_element_start_receive(element, 7);
    size_t at = 0;
    int result = DATA_ELEMENT_PARTIAL;
    while (at < wire.size() && result == DATA_ELEMENT_PARTIAL) {
      // A read never goes past remaining, which covers the header first and the payload once the
      // length is known. With pieces of 5000 the first copy is therefore still just the 4 header
      // bytes.
      size_t n = std::min({piece, wire.size() - at, (size_t)element->remaining});
      // The caller puts the bytes at cursor itself; data_element_received is told just the count
      // and moves cursor and remaining on.
      memcpy(element->cursor, wire.data() + at, n);
      at += n;
      result = data_element_received(element, (int)n, nullptr);
    }
    return result;
  }
};

// Builds a 4-byte header and a payload. A separate declared length lets the header announce more
// than follows, which is enough for the refusal cases.
std::vector<unsigned char> wire(int type, int stream, int length, int declared = -1) {
  if (declared < 0) declared = length;
  // The length goes high byte first: 300 becomes 1, 44, and 65533 becomes 255, 253. Read as a
  // signed 16-bit number, the latter would be -3 and slip under an upper limit.
  std::vector<unsigned char> bytes = {(unsigned char)type, (unsigned char)stream,
                                      (unsigned char)(declared >> 8), (unsigned char)declared};
  for (int i = 0; i < length; ++i) bytes.push_back((unsigned char)(i * 13));
  return bytes;
}

TEST(DataElementReassembly, ElementsComeTogetherWhateverThePiecesAndBadLengthsAreRefused) {
  struct Case {
    const char* shows;
    std::vector<unsigned char> bytes;
    size_t piece;
    int result;
  } cases[] = {
      {"a header arriving one byte at a time", wire(2, 1, 10), 1, DATA_ELEMENT_COMPLETE},
      {"a zero length completes after the header", wire(34, 0, 0), 4, DATA_ELEMENT_COMPLETE},
      {"the largest payload a buffer holds", wire(2, 1, DATA_ELEMENT_PAYLOAD_MAX), 5000,
       DATA_ELEMENT_COMPLETE},
      {"one byte more than the payload area", wire(2, 1, 0, DATA_ELEMENT_PAYLOAD_MAX + 1), 4,
       DATA_ELEMENT_BAD_LENGTH},
      {"the first length the wire forbids", wire(32, 0, 0, 65533), 4, DATA_ELEMENT_BAD_LENGTH},
      {"a stream byte of 2 is left to the processing", wire(3, 2, 3), 2, DATA_ELEMENT_COMPLETE},
  };
  for (const Case& c : cases) {
    Reassembly r;
    EXPECT_EQ(r.feed(c.bytes, c.piece), c.result) << c.shows;
    // A refused element stops at its header, so there is no payload to compare.
    if (c.result != DATA_ELEMENT_COMPLETE) continue;
    // The header stays in front of the payload in bytes, so the whole wire image must match,
    // whereas payload_length leaves the header out.
    EXPECT_EQ(memcmp(r.element->bytes, c.bytes.data(), c.bytes.size()), 0) << c.shows;
    EXPECT_EQ(r.element->payload_length, (int)c.bytes.size() - DATA_ELEMENT_HEADER_SIZE) << c.shows;
    EXPECT_EQ(r.element->sequence, 7) << c.shows;
  }
}

TEST(DataElementReassembly, PartialReadsAreTracedWithWhatIsStillMissing) {
  brevanto::test::SinksRecorder sinks;
  Reassembly r;
  std::vector<unsigned char> bytes = wire(2, 1, 6);
  data_element_start_receive(r.element, 3);
  memcpy(r.element->cursor, bytes.data(), 1);
  EXPECT_EQ(data_element_received(r.element, 1, sinks.sinks()), DATA_ELEMENT_PARTIAL);
  // These three bytes finish the header, yet the result stays PARTIAL because 6 payload bytes are
  // now due. From here remlen counts payload: 6, then 4 after two more bytes.
  memcpy(r.element->cursor, bytes.data() + 1, 3);
  EXPECT_EQ(data_element_received(r.element, 3, sinks.sinks()), DATA_ELEMENT_PARTIAL);
  memcpy(r.element->cursor, bytes.data() + 4, 2);
  EXPECT_EQ(data_element_received(r.element, 2, sinks.sinks()), DATA_ELEMENT_PARTIAL);
  EXPECT_TRUE(sinks.traced("Received 1 more bytes of the data element header, seq=3, remlen=3\n"));
  EXPECT_TRUE(sinks.traced("Received a 'data' (2) data element header for stream 1, seq=3, remlen=6\n"));
  EXPECT_TRUE(sinks.traced("Received 2 more bytes of the data element, seq=3, remlen=4\n"));
}

// Each of these types adds a second trace line made from its text payload. Type 16 splits its
// payload at the blank into two numbers; type 4 shows the text whole.
TEST(DataElementTrace, TextPayloadsGetTheirDetailLine) {
  struct Case {
    int type;
    const char* payload;
    const char* detail;
  } cases[] = {
      {3, "64000", "\tBytes=64000\n"},
      {4, "7 Unable to open", "\tAbort message=7 Unable to open\n"},
      {6, "1000000", "\tLocation=1000000\n"},
      {15, "7 fast", "\tFile number=7 fast\n"},
      {16, "150000 9", "\tBytes=150000, FileNumber=9\n"},
  };
  for (const Case& c : cases) {
    brevanto::test::SinksRecorder sinks;
    Pool p;
    data_element* e = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
    // The terminating zero is part of the payload, so "64000" has length 6.
    size_t length = strlen(c.payload) + 1;
    memcpy(e->bytes + DATA_ELEMENT_HEADER_SIZE, c.payload, length);
    // Must be set before data_element_finish, which takes no length argument and still has to
    // write the length into the header.
    e->payload_length = (int)length;
    data_element_finish(e, c.type, 1, 12);
    data_element_trace(sinks.sinks(), e, DATA_ELEMENT_TRACE_ENQUEUING);
    std::vector<std::string> lines = sinks.lines();
    ASSERT_EQ(lines.size(), 2u) << c.type;
    EXPECT_EQ(lines[0], std::string("Enqueuing a '") + data_element_type_name(c.type) + "' (" +
                            std::to_string(c.type) + ") data element for stream 1, seq=12, length " +
                            std::to_string(length) + "\n");
    EXPECT_EQ(lines[1], c.detail);
    // What remains to be sent includes the header: 6 + 4 = 10 bytes for "64000".
    EXPECT_EQ(e->remaining, (int)length + DATA_ELEMENT_HEADER_SIZE);
    EXPECT_EQ(e->bytes[2] << 8 | e->bytes[3], (int)length);
    data_element_release(p.pool, e);
  }
}

}  // namespace
