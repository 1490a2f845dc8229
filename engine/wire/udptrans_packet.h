#pragma once
// Datagrams of the reliable UDP transport: one packet per datagram, all
// numbers unsigned and big-endian, at most 2048 bytes.
//
// The first byte tells the family: a session packet starts with the top byte
// of its 30-bit sequence number (at most 0x3F), a transport packet with its
// type code (0x80 and up).
//
// clang-format off
// Session packet (8-byte header, then payload; only data packets carry one):
//   offset width field
//   0      4     sq        sequence number, 0 .. 0x3FFFFFFF
//   4      1     dg_type   0 connect, 1 data, 2 shutdown, 3 reset, 4 measurement
//   5      1     flags     measurement marks of data packets
//   6      1     src_cid   the sender's connection slot
//   7      1     tgt_cid   the receiver's connection slot
//
// Transport packets:
//   code  name                    length
//   0x80  "transport connect"     344 (version 7); 280 (versions 3-6)
//   0x81  "transport ack"         20; a handshake ack 20 + its connect (see below)
//   0x82  " transport nak"        4 + 4 x n, n >= 1
//   0x83  "transport ack2"        8
//   0x84  "transport keepalive"   1
//   0x85  "transport shutdown"    1; 9 with its proof (reset proof agreed)
//   0x86  "transport reset"       1; 9 with its proof or an echoed challenge
//   0x87  "transport redirect"    8
//   0x88  "transport pmtu"        8 + payload_size
//   0x89  "transport challenge"   9
//
// Transport connect:
//   0 type | 1 protocol_vers | 2 payload(2) | 4 initial_sq(4) | 8 win_size(4)
//   12 bandwidth(4) | 16 cnct_sq(2) | 18 flags(2) | 20 src_port(2) | 22 tgt_port(2)
//   24 src_host[128] | 152 tgt_host[128] | 280 connect_tag[64] (version 7 on)
// Transport ack:
//   0 type | 1 flags | 2 ack_sq(2) | 4 data_sq(4) | 8 rtt(4) | 12 win_size(4) | 16 bandwidth(4)
//   A handshake ack (ack_sq 0) may carry the connect it answers, as sent:
//   20 connect(280 or 344), when the answer echoed UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK.
// Transport nak:
//   0 type | 1 reserved | 2 n(2) | 4 entries(4 x n); bit 31 of an entry opens a range
// Transport ack2:
//   0 type | 1 reserved | 2 ack_sq(2) | 4 next_data_sq(4)
// Transport redirect:
//   0 type | 1 reserved | 2 cnct_sq(2) | 4 redirected_port(2) | 6 original_tgt_port(2)
// Transport pmtu:
//   0 type | 1 flags | 2 pmtu_sq(2) | 4 payload_size(2) | 6 reserved(2) | 8 filler
// Proven transport shutdown or reset, transport challenge:
//   0 type | 1 value(8)
//   A proof is the receiver's initial_sq(4) then the sender's initial_sq(4),
//   as their connects gave them: only the two ends of the handshake know
//   both. A reset may instead carry the value of a challenge it answers.
// clang-format on

#include <stddef.h>
#include <stdint.h>

enum {
  UDPTRANS_HEADER_SIZE = 8,
  UDPTRANS_MAX_PAYLOAD = 2040,
  UDPTRANS_MAX_PACKET = 2048,
  UDPTRANS_CONNECT_SIZE = 344,
  UDPTRANS_CONNECT_SIZE_V6 = 280,
  UDPTRANS_ACK_SIZE = 20,
  UDPTRANS_ACK2_SIZE = 8,
  UDPTRANS_REDIRECT_SIZE = 8,
  UDPTRANS_PMTU_HEADER_SIZE = 8,
  UDPTRANS_PROOF_SIZE = 8,
  UDPTRANS_PROVEN_SIZE = 9,  // a proven shutdown or reset, a challenge
  UDPTRANS_NAK_MAX_ENTRIES = 511,
  UDPTRANS_HOST_SIZE = 128,
  UDPTRANS_TAG_SIZE = 64,
  UDPTRANS_PROTOCOL_VERSION = 7,
};

// Where the session header's fields lie: senders and receivers of queued
// datagrams read and set them in place.
enum {
  UDPTRANS_SQ_AT = 0,
  UDPTRANS_DG_TYPE_AT = 4,
  UDPTRANS_FLAGS_AT = 5,
  UDPTRANS_SRC_CID_AT = 6,
  UDPTRANS_TGT_CID_AT = 7,
};

// Measurement marks (flags of a data packet) of a rate measurement burst.
enum {
  UDPTRANS_MARK_FIRST = 1,
  UDPTRANS_MARK_LAST = 2,
  UDPTRANS_MARK_BETWEEN = 4,
};

// Protocol versions: the oldest one spoken, and what later ones brought.
enum {
  UDPTRANS_VERSION_MIN = 3,  // 1 and 2 are answered with a transport reset
  // Acks report the receive bandwidth and count from the peer's initial
  // sequence; naks go on where the last one ended.
  UDPTRANS_VERSION_ACK_BANDWIDTH = 5,
  // Path MTU discovery after the handshake; a stalled measurement burst is
  // no longer measured again.
  UDPTRANS_VERSION_PMTU = 6,
  UDPTRANS_VERSION_CONNECT_TAG = 7,  // the connect carries a tag (344 bytes)
};

// The target port of a transport connect, which a relay rewrites in place.
enum { UDPTRANS_CONNECT_TGT_PORT_AT = 22 };

// Session packet types.
enum {
  UDPTRANS_DG_CONNECT = 0,
  UDPTRANS_DG_DATA = 1,
  UDPTRANS_DG_SHUTDOWN = 2,
  UDPTRANS_DG_RESET = 3,
  UDPTRANS_DG_MEASUREMENT = 4,
};

// Transport packet types.
enum {
  UDPTRANS_TP_CONNECT = 0x80,
  UDPTRANS_TP_ACK = 0x81,
  UDPTRANS_TP_NAK = 0x82,
  UDPTRANS_TP_ACK2 = 0x83,
  UDPTRANS_TP_KEEPALIVE = 0x84,
  UDPTRANS_TP_SHUTDOWN = 0x85,
  UDPTRANS_TP_RESET = 0x86,
  UDPTRANS_TP_REDIRECT = 0x87,
  UDPTRANS_TP_PMTU = 0x88,
  UDPTRANS_TP_CHALLENGE = 0x89,
};

// Flags of the transport connect.
enum {
  UDPTRANS_CONNECT_FLAG_ANSWER = 0x0001,    // sent by the accepting side
  UDPTRANS_CONNECT_FLAG_PMTU = 0x0002,      // the sender does path MTU discovery
  UDPTRANS_CONNECT_FLAG_REDIRECT = 0x0004,  // the connecting side accepts a redirection
  // Early open: the connecting side sends on a connection before its answer,
  // addressed to the listening connection; an accepting side that echoes the
  // flag hands such packets to the connection it accepted from that source.
  UDPTRANS_CONNECT_FLAG_EARLY_OPEN = 0x0008,
  // Reset proof: the sender proves its transport shutdowns and resets, and
  // honours only proven ones once the answer echoes the flag. A bare reset is
  // answered with a transport challenge; a reset echoing it is honoured (a
  // restarted server's listener does, a host off the path cannot).
  UDPTRANS_CONNECT_FLAG_RESET_PROOF = 0x0010,
  // Connect in ack: the connecting side's handshake acks carry its connect
  // once the answer echoes the flag. An accepting side may then keep nothing
  // of a connect it answers: its initial sequence is a keyed hash of the
  // connect and the peer's address, and the ack, which names that sequence
  // and brings the connect back, is all it needs to make the session. A peer
  // that spoofs its address never sees the sequence.
  UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK = 0x0020,
};

// With early open agreed, the final pmtu packet's filler begins with what the
// accepting side's first ack would say: rtt, win_size and bandwidth (4 bytes
// each, as in the ack), so that the connecting side is connected at once.
enum { UDPTRANS_PMTU_FIGURES_SIZE = 12 };

// Flags of the transport ack.
enum { UDPTRANS_ACK_FLAG_WINDOW_FILLED = 1 };  // the receiver holds a full window

// A nak entry with this bit opens a range that the next entry closes.
#define UDPTRANS_NAK_RANGE 0x80000000u

// Flags of the transport pmtu packet.
enum {
  UDPTRANS_PMTU_PROBE = 1,
  UDPTRANS_PMTU_ECHO = 2,
  UDPTRANS_PMTU_FINAL = 4,
};

// Sequence numbers run modulo 2^30.
#define UDPTRANS_SEQ_MASK 0x3FFFFFFFu
#define UDPTRANS_SEQ_HALF 0x20000000u

// (b - a) mod 2^30.
static inline uint32_t udptrans_seq_distance(uint32_t a, uint32_t b) {
  return (b - a) & UDPTRANS_SEQ_MASK;
}
// 1 when a comes before b: the distance is 1 .. 2^29.
static inline int udptrans_seq_precedes(uint32_t a, uint32_t b) {
  uint32_t d = udptrans_seq_distance(a, b);
  return d >= 1 && d <= UDPTRANS_SEQ_HALF;
}
static inline uint32_t udptrans_seq_add(uint32_t a, uint32_t n) { return (a + n) & UDPTRANS_SEQ_MASK; }

typedef struct udptrans_session_header {
  uint32_t sq;
  uint8_t dg_type;
  uint8_t flags;
  uint8_t src_cid;
  uint8_t tgt_cid;
} udptrans_session_header;

typedef struct udptrans_connect_packet {
  uint8_t protocol_vers;
  uint16_t payload;
  uint32_t initial_sq;
  uint32_t win_size;
  uint32_t bandwidth;
  uint16_t cnct_sq;
  uint16_t flags;
  uint16_t src_port;
  uint16_t tgt_port;
  char src_host[UDPTRANS_HOST_SIZE];  // always NUL-terminated after decoding
  char tgt_host[UDPTRANS_HOST_SIZE];
  char connect_tag[UDPTRANS_TAG_SIZE];
} udptrans_connect_packet;

typedef struct udptrans_ack_packet {
  uint8_t flags;
  uint16_t ack_sq;
  uint32_t data_sq;
  uint32_t rtt;
  uint32_t win_size;
  uint32_t bandwidth;
} udptrans_ack_packet;

typedef struct udptrans_nak_packet {
  uint16_t n;
  uint32_t entries[UDPTRANS_NAK_MAX_ENTRIES];  // as on the wire, bit 31 included
} udptrans_nak_packet;

typedef struct udptrans_ack2_packet {
  uint16_t ack_sq;
  uint32_t next_data_sq;
} udptrans_ack2_packet;

typedef struct udptrans_redirect_packet {
  uint16_t cnct_sq;
  uint16_t redirected_port;
  uint16_t original_tgt_port;
} udptrans_redirect_packet;

typedef struct udptrans_pmtu_packet {
  uint8_t flags;
  uint16_t pmtu_sq;
  uint16_t payload_size;
} udptrans_pmtu_packet;

// Encoders write into out (room for UDPTRANS_MAX_PACKET bytes) and return the length.
size_t udptrans_session_header_encode(const udptrans_session_header* h, uint8_t* out);
// 344 bytes for version 7 and up, 280 below.
size_t udptrans_connect_encode(const udptrans_connect_packet* p, uint8_t* out);
size_t udptrans_ack_encode(const udptrans_ack_packet* p, uint8_t* out);
// n is capped at what fits a packet.
size_t udptrans_nak_encode(const udptrans_nak_packet* p, uint8_t* out);
size_t udptrans_ack2_encode(const udptrans_ack2_packet* p, uint8_t* out);
size_t udptrans_redirect_encode(const udptrans_redirect_packet* p, uint8_t* out);
// Header plus payload_size zero bytes of filler; 0 when payload_size is above 2040.
size_t udptrans_pmtu_encode(const udptrans_pmtu_packet* p, uint8_t* out);
// One-byte packets: keepalive, shutdown, reset.
size_t udptrans_single_encode(uint8_t type, uint8_t* out);
// A proven shutdown or reset, or a challenge: type and its 8-byte value.
size_t udptrans_proven_encode(uint8_t type, const uint8_t value[UDPTRANS_PROOF_SIZE], uint8_t* out);
// The proof of a sender whose initial sequence is `own` to the receiver whose is `peer`.
void udptrans_proof_make(uint32_t peer, uint32_t own, uint8_t out[UDPTRANS_PROOF_SIZE]);

// Decoders return 1 for a well-formed packet, 0 when it is malformed.
// Length 8 or more and a sequence number below 2^30.
int udptrans_session_header_decode(const uint8_t* in, size_t len, udptrans_session_header* h);
// At least 280 bytes below version 7, 344 from 7; the version is read first.
int udptrans_connect_decode(const uint8_t* in, size_t len, udptrans_connect_packet* p);
// 20 bytes, or a handshake ack with the connect it carries.
int udptrans_ack_decode(const uint8_t* in, size_t len, udptrans_ack_packet* p);
// The length of the connect a handshake ack carries after its 20 bytes: 0
// when it carries none (or what follows is not a whole connect).
size_t udptrans_ack_carried_connect(const uint8_t* in, size_t len);
// Length at least 8, exactly 4 + 4 x n, and 4 x n not above payload_size.
int udptrans_nak_decode(const uint8_t* in, size_t len, int payload_size, udptrans_nak_packet* p);
int udptrans_ack2_decode(const uint8_t* in, size_t len, udptrans_ack2_packet* p);
int udptrans_redirect_decode(const uint8_t* in, size_t len, udptrans_redirect_packet* p);
// Header present and payload_size not above 2040 (the filler is not read).
int udptrans_pmtu_decode(const uint8_t* in, size_t len, udptrans_pmtu_packet* p);
// Exactly 9 bytes: the value of a proven shutdown or reset, or of a challenge.
int udptrans_proven_decode(const uint8_t* in, size_t len, uint8_t value[UDPTRANS_PROOF_SIZE]);

// Name of a packet type as the trace texts print it (dg_type as a signed byte).
const char* udptrans_packet_name(int dg_type);
