// The reliable UDP trace ring: what is recorded, how it wraps, and the text
// each entry turns into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transport/udptrans_trace.h"
#include "tests/engine/transport/udptrans_trace_lines.h"

namespace {

using udptrans_test::TraceLines;

// A dump ends with this string in a call of its own, so an empty ring yields it alone.
const char kSeparator[] = "\n------------------------------------------------------------------\n\n";

// The fixture sets no mask, so a test that wants ordinary entries recorded sets one first.
class UdptransTrace : public testing::Test {
 protected:
  // collect gets &out_ back as its context and casts it to TraceLines, so a pointer to exactly
  // that type must be passed.
  void SetUp() override { ASSERT_EQ(udptrans_tracer_init(&tracer_, TraceLines::collect, &out_), 0); }
  void TearDown() override { udptrans_tracer_free(&tracer_); }
  udptrans_tracer tracer_;
  TraceLines out_;
};

// The text after the time and thread prefix.
std::string text_of(int code, int lcl, int rmt, int dg_type, int64_t p1, int32_t p2, int32_t p3) {
  // Time 0 and thread 7 fix the prefix that is cut off below. The casts keep 0xFFFF whole in the
  // 16-bit ids and 0x8F whole in the 8-bit type.
  udptrans_trace_entry e = {0, 7, (uint8_t)code, (uint8_t)dg_type, (uint16_t)lcl, (uint16_t)rmt,
                            p1, p2, p3};
  char line[UDPTRANS_TRACE_LINE_SIZE];
  udptrans_trace_format(&e, 1024, line, sizeof line);
  std::string s(line);
  std::string prefix = "1970-01-01 00:00:00.000000 (7) ";
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  // An entry without text leaves just the prefix; substr at exactly the string's length is valid
  // and gives an empty string. A shorter line would make it throw.
  return s.substr(prefix.size());
}

TEST_F(UdptransTrace, MaskZeroRecordsNothingNotEvenAborts) {
  udptrans_trace(&tracer_, UDPTRANS_TR_ABORTED, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  udptrans_trace(&tracer_, UDPTRANS_TR_RETRANSMISSIONS_EXCEEDED, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  udptrans_trace(&tracer_, UDPTRANS_TR_GENERAL, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  EXPECT_EQ(tracer_.count, 0u);
  udptrans_trace_dump(&tracer_);
  EXPECT_EQ(out_.lines, std::vector<std::string>{kSeparator});
}

TEST_F(UdptransTrace, OnlyCodesOfTheMaskedCategoriesAreRecorded) {
  tracer_.mask = 0x0040;  // states
  udptrans_trace(&tracer_, UDPTRANS_TR_SESSION_STATE, 0xFFFF, 0xFFFF, 0, 8, 0, 0);
  udptrans_trace(&tracer_, UDPTRANS_TR_API_ENTRY, 0xFFFF, 0xFFFF, 255, 0, 0, 0);  // API calls: off
  // An abort is recorded under any mask.
  udptrans_trace(&tracer_, UDPTRANS_TR_ABORTED, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  // The state change and the abort are counted; the API entry was dropped before it reached the
  // ring.
  EXPECT_EQ(tracer_.count, 2u);
}

TEST_F(UdptransTrace, RingKeepsTheNewestEntriesOldestFirstThenEmpties) {
  tracer_.mask = 0x0040;
  // One entry more than the ring holds, so exactly one is overwritten.
  const int total = UDPTRANS_TRACE_RING_SIZE + 1;
  // Ids wrap at 65536 and states run from 0 to 7, so the text tells which entry it came from.
  // Entry 500000 has id 500000 - 7 * 65536 = 41248 and state 500000 % 8 = 0, which reads as idle.
  for (int i = 0; i < total; i++)
    udptrans_trace(&tracer_, UDPTRANS_TR_CONNECTION_STATE, i & 0xFFFF, 0xFFFF, 0, i % 8, 0, 0);
  udptrans_trace_dump(&tracer_);
  // This must be an ASSERT, because the checks below index into lines.
  ASSERT_EQ(out_.lines.size(), (size_t)UDPTRANS_TRACE_RING_SIZE + 1);
  // Entry 0 is lost; entry 1 comes first and entry 500000 last.
  EXPECT_NE(out_.lines.front().find("The cid 1 state is now initializing\n"), std::string::npos);
  EXPECT_NE(out_.lines[UDPTRANS_TRACE_RING_SIZE - 1].find("The cid 41248 state is now idle\n"),
            std::string::npos);
  EXPECT_EQ(out_.lines.back(), kSeparator);
  out_.lines.clear();
  udptrans_trace_dump(&tracer_);
  EXPECT_EQ(out_.lines, std::vector<std::string>{kSeparator});
}

TEST(UdptransTraceText, EntriesReadAsTheSystemWritesThem) {
  // The same fields carry different things depending on the code: lcl and rmt are connection ids
  // in a session discard, but the sequence and the flags in a received connect. The address
  // 0x7F000001 prints its highest byte first, as 127.0.0.1. API parameters print in hex, so 0x10
  // reads as 10 and -1 as ffffffff, while errno stays decimal. Texts are compared in full, blanks
  // included.
  struct Case {
    const char* shows;
    int code, lcl, rmt, dg_type;
    int64_t p1;
    int32_t p2, p3;
    const char* text;
  } cases[] = {
      {"session state out of range", 32, 0xFFFF, 0xFFFF, 0, 13, 0, 0,
       "The session state is now unknown\n"},
      {"session state by name", 32, 0xFFFF, 0xFFFF, 0, 7, 0, 0,
       "The session state is now waiting results of path MTU determination (client)\n"},
      {"API number out of range", 52, 0xFFFF, 0xFFFF, 255, 22, 0x10, 0x20,
       "API entry: undefined API name, p2=10, p3=20\n"},
      {"API exit", 53, 0xFFFF, 0xFFFF, 255, 10, -1, 11,
       "API exit: udptrans_send - rv=ffffffff, errno=11\n"},
      {"the nak's name keeps its leading blank", 16, 0xFFFF, 0xFFFF, 0x82, 10, 0, 0,
       "Discarding received  transport nak packet Invalid packet source IP address\n"},
      {"an unknown transport type", 18, 0xFFFF, 0xFFFF, 0x8F, 0, 0, 0,
       "Discarding received unknown packet: Invalid or malformed packet\n"},
      {"discard reason out of range", 18, 0xFFFF, 0xFFFF, 0x81, 14, 0, 0,
       "Discarding received transport ack packet: Reason unknown\n"},
      {"session packet discard", 17, 2, 9, 1, 5, 100, 200,
       "Discarding received data packet 2<-9, seq=100, win_left=200, The packet sequence is left of the receive window\n"},
      {"receive stats prefix alone for an unknown subcode", 69, 0, 0, 4, 0, 0, 0, ""},
      {"connect received", 22, 3, 6, 0x80, 7, 4000, 99,
       "Received a transport connect packet: cnct_sq=3 flags=0x0006 protocol_vers=7 bandwidth=4000 initial_sq=99\n"},
      {"connect details with the sender's address", 24, 1024, 0xFFFF, 0x80, 128, 0x7F000001, 4000,
       "Additional connect packet info: win_size=128, Ipv4=127.0.0.1 port=4000, payload=1024\n"},
      {"thread start", 45, 0xFFFF, 0xFFFF, 1, 1, 4242, 0, "The timer thread (tid=4242), starts\n"},
      {"wake reason out of range", 64, 0xFFFF, 0xFFFF, 7, 9, 12, 3,
       "The UDP thread resumes after 12 us (unkbown), the send queue length is 3 packets, total of 9 packets sent\n"},
      {"codes without a text of their own", 76, 1, 2, 3, 4, 5, 6,
       "trcCode=76, lclCid=1, rmtCid=2, dgType=3, p1=4, p2=5, p3=6\n"},
      {"rate capture subtype out of range", 2, 0, 0, 15, 1, 2, 3,
       "SR capture: Unknown send rate capture subtype 15, p1=1, p2=2, p3=3\n"},
      {"rate from a send interval", 2, 0, 0, 13, 1000, 0, 0,
       "SR capture: The measured link rate was 1024000 bytes/second\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(c.code, c.lcl, c.rmt, c.dg_type, c.p1, c.p2, c.p3), c.text) << c.shows;
}

TEST(UdptransTraceText, PrefixCarriesUtcTimeAndThread) {
  // The time is in microseconds since 1970: 1765670400 seconds is midnight UTC on 2025-12-14, and
  // the remaining 123456 becomes the six-digit fraction. The values after it are thread 42 and
  // code 41.
  udptrans_trace_entry e = {1765670400123456LL, 42, 41, 0, 0, 0, 0, 0, 0};
  char line[UDPTRANS_TRACE_LINE_SIZE];
  udptrans_trace_format(&e, 1024, line, sizeof line);
  EXPECT_STREQ(line, "2025-12-14 00:00:00.123456 (42) The send queue is empty\n");
}

}  // namespace
