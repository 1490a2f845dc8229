// Wire bytes of the reliable UDP packets, written out by hand from their
// layouts, and the length checks a receiver applies.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/wire/udptrans_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blanks only group the digits for the reader and are dropped before pairing, so "80 07" and
// "8007" both give 0x80, 0x07. A lone last digit is ignored, and an empty text gives no bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char ch : text)
    if (ch != ' ') digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The encode call stands in the argument list, so the packet is written before the body copies it.
// A refused encode returns 0 and shows up as an empty list.
Bytes encoded(size_t n, const uint8_t* out) { return Bytes(out, out + n); }

TEST(UdptransPacket, SessionHeaderBytes) {
  uint8_t out[UDPTRANS_MAX_PACKET];
  // The field values differ from each other, so two swapped fields or a reversed byte order would
  // change the expected text. The sequence number goes out with its highest byte first.
  udptrans_session_header h = {0x3A0B0C0D, UDPTRANS_DG_DATA, 2, 5, 9};
  EXPECT_EQ(encoded(udptrans_session_header_encode(&h, out), out), hex("3A0B0C0D 01 02 05 09"));
  udptrans_session_header back;
  // The length is that of the bare header: 4 bytes of sequence number and four fields of 1 byte.
  ASSERT_EQ(udptrans_session_header_decode(out, 8, &back), 1);
  EXPECT_EQ(back.sq, 0x3A0B0C0Du);
  EXPECT_EQ(back.dg_type, 1);
  EXPECT_EQ(back.flags, 2);
  EXPECT_EQ(back.src_cid, 5);
  EXPECT_EQ(back.tgt_cid, 9);
}

TEST(UdptransPacket, ConnectBytesVersion7AndVersion6) {
  udptrans_connect_packet p;
  // Clears the text fields, so that the bytes behind each string copied in below are zero in the
  // struct too.
  memset(&p, 0, sizeof p);
  p.protocol_vers = 7;
  p.payload = 0x0400;
  p.initial_sq = 0x12345678;
  p.win_size = 0x80;
  p.bandwidth = 4000;
  p.cnct_sq = 3;
  p.flags = 0x0006;
  p.src_port = 0x1F90;
  p.tgt_port = 0x0BB8;
  strcpy(p.src_host, "here");
  strcpy(p.tgt_host, "there");
  strcpy(p.connect_tag, "tag");
  uint8_t out[UDPTRANS_MAX_PACKET];
  Bytes b = encoded(udptrans_connect_encode(&p, out), out);
  // The fixed part takes 24 bytes, the two hosts 128 each and the tag 64. That puts the texts at
  // offsets 24, 152 and 280 and the end at 344.
  ASSERT_EQ(b.size(), 344u);
  Bytes head(b.begin(), b.begin() + 24);
  // Numbers are written highest byte first: the bandwidth 4000 is 0x0FA0 and goes out as 00000FA0.
  EXPECT_EQ(head, hex("80 07 0400 12345678 00000080 00000FA0 0003 0006 1F90 0BB8"));
  EXPECT_EQ(std::string((const char*)&b[24]), "here");
  EXPECT_EQ(std::string((const char*)&b[152]), "there");
  EXPECT_EQ(std::string((const char*)&b[280]), "tag");
  // Bytes 151, 279 and 343 are the last of the three text fields, where a zero must stand even if
  // a text fills its field.
  EXPECT_EQ(b[151], 0);
  EXPECT_EQ(b[279], 0);
  EXPECT_EQ(b[343], 0);

  udptrans_connect_packet back;
  ASSERT_EQ(udptrans_connect_decode(out, b.size(), &back), 1);
  EXPECT_EQ(back.initial_sq, 0x12345678u);
  EXPECT_EQ(back.cnct_sq, 3);
  EXPECT_EQ(back.flags, 6);
  EXPECT_STREQ(back.tgt_host, "there");
  EXPECT_STREQ(back.connect_tag, "tag");

  p.protocol_vers = 6;
  // Version 6 has no tag field: 344 - 64 = 280. The tag is still set in p, so it is the version
  // that leaves it out, not an empty text.
  EXPECT_EQ(udptrans_connect_encode(&p, out), 280u);
}

TEST(UdptransPacket, ConnectTextFieldsAlwaysEndInsideTheirField) {
  uint8_t in[UDPTRANS_CONNECT_SIZE];
  // No text field holds a zero byte now, so the decoder has to set the end itself. It gives up the
  // last byte for that: 127 characters of 128, and 63 of 64.
  memset(in, 'x', sizeof in);
  in[0] = 0x80;
  in[1] = 7;
  udptrans_connect_packet p;
  ASSERT_EQ(udptrans_connect_decode(in, sizeof in, &p), 1);
  EXPECT_EQ(strlen(p.src_host), 127u);
  EXPECT_EQ(strlen(p.tgt_host), 127u);
  EXPECT_EQ(strlen(p.connect_tag), 63u);
}

TEST(UdptransPacket, ControlPacketBytes) {
  uint8_t out[UDPTRANS_MAX_PACKET];
  // The bytes count upwards across the fields, so a field in the wrong place or in the wrong byte
  // order breaks the row.
  udptrans_ack_packet ack = {1, 0x0102, 0x03040506, 0x0708090A, 0x0B0C0D0E, 0x0F101112};
  EXPECT_EQ(encoded(udptrans_ack_encode(&ack, out), out),
            hex("81 01 0102 03040506 0708090A 0B0C0D0E 0F101112"));
  udptrans_ack_packet ack_back;
  ASSERT_EQ(udptrans_ack_decode(out, 20, &ack_back), 1);
  EXPECT_EQ(ack_back.bandwidth, 0x0F101112u);

  udptrans_nak_packet nak;
  memset(&nak, 0, sizeof nak);
  // The count decides the length: 4 header bytes and 3 entries of 4 bytes make 16. The top bit of
  // the first entry must go out unchanged.
  nak.n = 3;
  nak.entries[0] = 0x80000010;
  nak.entries[1] = 0x00000014;
  nak.entries[2] = 0x00000020;
  EXPECT_EQ(encoded(udptrans_nak_encode(&nak, out), out),
            hex("82 00 0003 80000010 00000014 00000020"));

  udptrans_ack2_packet ack2 = {0xABCD, 0x01020304};
  EXPECT_EQ(encoded(udptrans_ack2_encode(&ack2, out), out), hex("83 00 ABCD 01020304"));

  udptrans_redirect_packet redirect = {2, 0x1234, 0x0BB8};
  EXPECT_EQ(encoded(udptrans_redirect_encode(&redirect, out), out), hex("87 00 0002 1234 0BB8"));

  udptrans_pmtu_packet pmtu = {6, 0x0011, 4};
  // The header takes 8 bytes and the payload of 4 follows as zeros. Byte 11 of out still holds
  // 0x14 from the nak above, so the encoder must write these zeros and not just count them.
  EXPECT_EQ(encoded(udptrans_pmtu_encode(&pmtu, out), out), hex("88 06 0011 0004 0000 00000000"));

  // These three packets consist of their type byte alone.
  EXPECT_EQ(encoded(udptrans_single_encode(UDPTRANS_TP_KEEPALIVE, out), out), hex("84"));
  EXPECT_EQ(encoded(udptrans_single_encode(UDPTRANS_TP_SHUTDOWN, out), out), hex("85"));
  EXPECT_EQ(encoded(udptrans_single_encode(UDPTRANS_TP_RESET, out), out), hex("86"));
}

// A handshake ack may bring back the connect it answers, whole: the ack is
// read from its first 20 bytes either way, anything else is malformed.
TEST(UdptransPacket, HandshakeAckCarriesOnlyAWholeConnect) {
  uint8_t ack[UDPTRANS_ACK_SIZE];
  // The second field, ack_sq, is 0, which marks a handshake ack. The data_sq 0x01020304 is the
  // value looked for again in every well-formed row.
  udptrans_ack_packet handshake = {0, 0, 0x01020304, 300000, 64, 0};
  udptrans_ack_encode(&handshake, ack);
  udptrans_connect_packet p;
  memset(&p, 0, sizeof p);
  p.protocol_vers = 7;
  uint8_t connect7[UDPTRANS_CONNECT_SIZE];
  udptrans_connect_encode(&p, connect7);
  p.protocol_vers = 6;
  uint8_t connect6[UDPTRANS_CONNECT_SIZE];
  udptrans_connect_encode(&p, connect6);
  // Builds a datagram from an ack and the first tail_n bytes of a tail. A null tail with length 0
  // adds nothing.
  auto joined = [&](const uint8_t* first, size_t n, const uint8_t* tail, size_t tail_n) {
    Bytes b(first, first + n);
    b.insert(b.end(), tail, tail + tail_n);
    return b;
  };
  Bytes running = joined(ack, sizeof ack, connect7, sizeof connect7);
  running[3] = 1;  // ack_sq 1: not a handshake ack
  // Length and version would fit a version 7 connect, so the type byte alone is what gives this
  // tail away.
  const uint8_t not_a_connect[UDPTRANS_CONNECT_SIZE] = {UDPTRANS_TP_ACK, 7};
  // The carried length is 0 both for a plain ack and for a malformed datagram. The flag
  // well_formed tells these apart, and it is checked through the decoder.
  struct Case {
    const char* what;
    Bytes datagram;
    size_t carried;  // the connect's length; 0: none
    bool well_formed;
  } cases[] = {
      {"a plain ack", joined(ack, sizeof ack, nullptr, 0), 0, true},
      {"with a version 7 connect", joined(ack, sizeof ack, connect7, 344), 344, true},
      {"with a version 6 connect", joined(ack, sizeof ack, connect6, 280), 280, true},
      {"with a version 7 connect cut short", joined(ack, sizeof ack, connect7, 343), 0, false},
      {"with more than the connect", joined(ack, sizeof ack, connect6, 281), 0, false},
      {"with something else", joined(ack, sizeof ack, not_a_connect, 344), 0, false},
      {"a running ack with a connect", running, 0, false},
      {"an ack cut short", joined(ack, 19, nullptr, 0), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udptrans_ack_carried_connect(c.datagram.data(), c.datagram.size()), c.carried)
        << c.what;
    udptrans_ack_packet back;
    ASSERT_EQ(udptrans_ack_decode(c.datagram.data(), c.datagram.size(), &back), c.well_formed)
        << c.what;
    // The fields are compared only after an accepted decode, as a refused one promises nothing
    // about them.
    if (c.well_formed) EXPECT_EQ(back.data_sq, 0x01020304u) << c.what;
  }
}

TEST(UdptransPacket, PmtuEchoNeverPassesThePacketLimit) {
  uint8_t out[UDPTRANS_MAX_PACKET];
  // The 8 header bytes count towards the limit: 8 + 2040 = 2048 just fits, while 2041 would make
  // 2049 and yields length 0, which means no packet.
  udptrans_pmtu_packet at_limit = {2, 1, 2040};
  EXPECT_EQ(udptrans_pmtu_encode(&at_limit, out), 2048u);
  udptrans_pmtu_packet beyond = {2, 1, 2041};
  EXPECT_EQ(udptrans_pmtu_encode(&beyond, out), 0u);
}

struct LengthCase {
  const char* shows;
  std::string bytes;  // hex of the datagram's first bytes
  size_t length;      // the datagram's length (zero filled past the bytes)
  int payload_size;   // for naks
  int well_formed;
};

// Picks the decoder by the first byte and returns its verdict alone. Whatever is not listed is
// read as a session header, whose first byte is the top of the sequence number. The buffer needs
// at least one byte, whatever len says.
int decode_any(const uint8_t* in, size_t len, int payload_size) {
  switch (in[0]) {
    case 0x80: {
      udptrans_connect_packet p;
      return udptrans_connect_decode(in, len, &p);
    }
    case 0x81: {
      udptrans_ack_packet p;
      return udptrans_ack_decode(in, len, &p);
    }
    case 0x82: {
      // Being static, the packet stays off the stack and keeps its content from row to row, which
      // does no harm as only the return value is used.
      static udptrans_nak_packet p;
      return udptrans_nak_decode(in, len, payload_size, &p);
    }
    case 0x83: {
      udptrans_ack2_packet p;
      return udptrans_ack2_decode(in, len, &p);
    }
    case 0x87: {
      udptrans_redirect_packet p;
      return udptrans_redirect_decode(in, len, &p);
    }
    case 0x88: {
      udptrans_pmtu_packet p;
      return udptrans_pmtu_decode(in, len, &p);
    }
    default: {
      udptrans_session_header h;
      return udptrans_session_header_decode(in, len, &h);
    }
  }
}

class UdptransLength : public testing::TestWithParam<LengthCase> {};

TEST_P(UdptransLength, IsCheckedBeforeUse) {
  const LengthCase& c = GetParam();
  // The longest row claims 2049 bytes, so the spare 16 keep that length inside the vector.
  std::vector<uint8_t> in(UDPTRANS_MAX_PACKET + 16, 0);
  Bytes head = hex(c.bytes);
  std::copy(head.begin(), head.end(), in.begin());
  EXPECT_EQ(decode_any(in.data(), c.length, c.payload_size), c.well_formed) << c.shows;
}

// Rows come in pairs around a limit. A nak must be exactly 4 + 4 * count bytes long: two entries
// give 12, so 13 is refused. Three entries fit 16 bytes but take 12 bytes of a payload size of 8.
// For pmtu, 0x07F8 is 2040 and with the header makes 2048. The highest sequence number is
// 0x3FFFFFFF.
const LengthCase kLengthCases[] = {
    {"version 6 connect one byte short", "80 06", 279, 1024, 0},
    {"version 6 connect of 280 bytes", "80 06", 280, 1024, 1},
    {"version 7 connect one byte short", "80 07", 343, 1024, 0},
    {"version 7 connect of 344 bytes", "80 07", 344, 1024, 1},
    {"a higher version needs the tag too", "80 09", 343, 1024, 0},
    {"version 2 connect of 2 bytes", "80 02", 2, 1024, 0},
    {"nak with two entries in 12 bytes", "82 00 0002", 12, 1024, 1},
    {"nak one byte longer than its entries", "82 00 0002", 13, 1024, 0},
    {"nak with no entries", "82 00 0000", 4, 1024, 0},
    {"nak entries beyond the payload size", "82 00 0003", 16, 8, 0},
    {"nak counting more entries than it holds", "82 00 FFFF", 12, 1024, 0},
    {"ack of 19 bytes", "81", 19, 1024, 0},
    {"ack of 20 bytes", "81", 20, 1024, 1},
    {"ack of 21 bytes", "81", 21, 1024, 0},
    {"ack2 of 7 bytes", "83", 7, 1024, 0},
    {"ack2 of 8 bytes", "83", 8, 1024, 1},
    {"redirect of 7 bytes", "87", 7, 1024, 0},
    {"redirect of 8 bytes", "87", 8, 1024, 1},
    {"pmtu header of 7 bytes", "88 01 0001 0000", 7, 1024, 0},
    {"pmtu probe of the largest payload", "88 01 0001 07F8", 2048, 1024, 1},
    {"pmtu probe announcing more than a packet holds", "88 01 0001 07F9", 2049, 1024, 0},
    {"session packet of 7 bytes", "00 00 00 01 01", 7, 1024, 0},
    {"session packet of 8 bytes", "00 00 00 01 00", 8, 1024, 1},
    {"session packet of the last sequence number", "3F FF FF FF 01", 9, 1024, 1},
    {"session packet with a sequence number past 2^30", "40 00 00 00 01", 9, 1024, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, UdptransLength, testing::ValuesIn(kLengthCases));

// The distance is b - a modulo 2^30, and a precedes b when it lies between 1 and 0x20000000. From
// 0x3FFFFFF0 to 0x10 it is 0x10 up to the wrap and 0x10 beyond, so 0x20.
struct SeqCase {
  const char* shows;
  uint32_t a, b;
  int precedes;
  uint32_t distance;
};

TEST(UdptransPacket, SequenceOrderAcrossTheWrap) {
  const SeqCase cases[] = {
      {"the last number comes before 0", 0x3FFFFFFF, 0, 1, 1},
      {"a number does not precede itself", 5, 5, 0, 0},
      {"half the space ahead still follows", 0, 0x20000000, 1, 0x20000000},
      {"one past half the space lies behind", 0, 0x20000001, 0, 0x20000001},
      {"the order turns with the wrap", 0, 0x3FFFFFFF, 0, 0x3FFFFFFF},
      {"a short step over the wrap", 0x3FFFFFF0, 0x10, 1, 0x20},
  };
  for (const SeqCase& c : cases) {
    EXPECT_EQ(udptrans_seq_precedes(c.a, c.b), c.precedes) << c.shows;
    EXPECT_EQ(udptrans_seq_distance(c.a, c.b), c.distance) << c.shows;
  }
  // The sum 0x40000000 is cut to 30 bits, which leaves 0.
  EXPECT_EQ(udptrans_seq_add(0x3FFFFFFF, 1), 0u);
  EXPECT_EQ(udptrans_seq_add(0, UDPTRANS_SEQ_MASK), 0x3FFFFFFFu);
}

// The values 5 and 0x8A come right after the last named types of their ranges and must give a
// text, not a null pointer. The whole text is compared, so the leading blank of the nak name
// counts.
TEST(UdptransPacket, NamesAsTracesPrintThem) {
  EXPECT_STREQ(udptrans_packet_name(0), "connect");
  EXPECT_STREQ(udptrans_packet_name(4), "measurement");
  EXPECT_STREQ(udptrans_packet_name(5), "unknown");
  EXPECT_STREQ(udptrans_packet_name(0x82), " transport nak");
  EXPECT_STREQ(udptrans_packet_name(0x85), "transport shutdown");
  EXPECT_STREQ(udptrans_packet_name(0x89), "transport challenge");
  EXPECT_STREQ(udptrans_packet_name(0x8A), "unknown");
  EXPECT_STREQ(udptrans_packet_name(255), "unknown");
}

}  // namespace
