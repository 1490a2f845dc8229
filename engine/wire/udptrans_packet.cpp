/*
 * Translates each datagram of the UDP transport between a host-order struct and its big-endian
 * wire bytes, mostly as encoder and decoder pairs that keep no state between calls. Encoders trust
 * the caller for the room in the output buffer and return the length to send. Decoders check
 * length and contents first and fill the output only once the packet is accepted, so a result of 0
 * leaves it untouched. The type byte is checked too, except for proven packets, where the caller
 * must already have looked at it.
 */
#include "engine/wire/udptrans_packet.h"

#include <string.h>

#include "engine/runtime/byte_order.h"

// Copies a text into a fixed field, cut to leave room for its NUL; the rest is zero.
static void put_text(uint8_t* field, size_t size, const char* text) {
  // Clearing the whole field first keeps stale buffer bytes off the wire and supplies the closing
  // NUL.
  memset(field, 0, size);
  // A 128-byte field takes at most 127 characters, so its last zero survives.
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
}
static void get_text(char* out, const uint8_t* field, size_t size) {
  memcpy(out, field, size);
  // The peer may have filled the field without a NUL; ending it here gives up at most its last
  // character.
  out[size - 1] = '\0';
}

size_t udptrans_session_header_encode(const udptrans_session_header* h, uint8_t* out) {
  // The mask keeps the first byte at 0x3F or below, which is how a receiver tells a session packet
  // from a transport type. A sequence of 0x40000000 goes out as 0.
  be32_write(out + UDPTRANS_SQ_AT, h->sq & UDPTRANS_SEQ_MASK);
  out[UDPTRANS_DG_TYPE_AT] = h->dg_type;
  out[UDPTRANS_FLAGS_AT] = h->flags;
  out[UDPTRANS_SRC_CID_AT] = h->src_cid;
  out[UDPTRANS_TGT_CID_AT] = h->tgt_cid;
  return UDPTRANS_HEADER_SIZE;
}

int udptrans_session_header_decode(const uint8_t* in, size_t len, udptrans_session_header* h) {
  if (len < UDPTRANS_HEADER_SIZE) return 0;
  uint32_t sq = be32_read(in + UDPTRANS_SQ_AT);
  // Also turns away transport packets, whose first byte of 0x80 or more reads as a number far
  // above the mask.
  if (sq > UDPTRANS_SEQ_MASK) return 0;
  h->sq = sq;
  h->dg_type = in[UDPTRANS_DG_TYPE_AT];
  h->flags = in[UDPTRANS_FLAGS_AT];
  h->src_cid = in[UDPTRANS_SRC_CID_AT];
  h->tgt_cid = in[UDPTRANS_TGT_CID_AT];
  return 1;
}

size_t udptrans_connect_encode(const udptrans_connect_packet* p, uint8_t* out) {
  out[0] = UDPTRANS_TP_CONNECT;
  out[1] = p->protocol_vers;
  be16_write(out + 2, p->payload);
  be32_write(out + 4, p->initial_sq);
  be32_write(out + 8, p->win_size);
  be32_write(out + 12, p->bandwidth);
  be16_write(out + 16, p->cnct_sq);
  be16_write(out + 18, p->flags);
  be16_write(out + 20, p->src_port);
  be16_write(out + UDPTRANS_CONNECT_TGT_PORT_AT, p->tgt_port);
  put_text(out + 24, UDPTRANS_HOST_SIZE, p->src_host);
  put_text(out + 152, UDPTRANS_HOST_SIZE, p->tgt_host);
  // Below version 7 the packet ends after the two hosts, 24 + 128 + 128 = 280 bytes, and the tag
  // is not written.
  if (p->protocol_vers < UDPTRANS_VERSION_CONNECT_TAG) return UDPTRANS_CONNECT_SIZE_V6;
  put_text(out + 280, UDPTRANS_TAG_SIZE, p->connect_tag);
  return UDPTRANS_CONNECT_SIZE;
}

int udptrans_connect_decode(const uint8_t* in, size_t len, udptrans_connect_packet* p) {
  // Two bytes must be present before the version in the second one can choose the required length.
  if (len < 2 || in[0] != UDPTRANS_TP_CONNECT) return 0;
  size_t need =
      in[1] < UDPTRANS_VERSION_CONNECT_TAG ? UDPTRANS_CONNECT_SIZE_V6 : UDPTRANS_CONNECT_SIZE;
  if (len < need) return 0;
  p->protocol_vers = in[1];
  p->payload = be16_read(in + 2);
  p->initial_sq = be32_read(in + 4);
  p->win_size = be32_read(in + 8);
  p->bandwidth = be32_read(in + 12);
  p->cnct_sq = be16_read(in + 16);
  p->flags = be16_read(in + 18);
  p->src_port = be16_read(in + 20);
  p->tgt_port = be16_read(in + UDPTRANS_CONNECT_TGT_PORT_AT);
  get_text(p->src_host, in + 24, UDPTRANS_HOST_SIZE);
  get_text(p->tgt_host, in + 152, UDPTRANS_HOST_SIZE);
  // A 280-byte packet has nothing at offset 280, so the tag becomes empty instead of being read
  // past the end.
  if (in[1] < UDPTRANS_VERSION_CONNECT_TAG)
    p->connect_tag[0] = '\0';
  else
    get_text(p->connect_tag, in + 280, UDPTRANS_TAG_SIZE);
  return 1;
}

size_t udptrans_ack_encode(const udptrans_ack_packet* p, uint8_t* out) {
  out[0] = UDPTRANS_TP_ACK;
  out[1] = p->flags;
  be16_write(out + 2, p->ack_sq);
  be32_write(out + 4, p->data_sq);
  be32_write(out + 8, p->rtt);
  be32_write(out + 12, p->win_size);
  be32_write(out + 16, p->bandwidth);
  return UDPTRANS_ACK_SIZE;
}

size_t udptrans_ack_carried_connect(const uint8_t* in, size_t len) {
  // At least 22 bytes are needed because the connect's version, at offset 21, is read below. Only
  // a handshake ack, with ack_sq 0, can carry a connect.
  if (len <= UDPTRANS_ACK_SIZE + 1 || in[0] != UDPTRANS_TP_ACK || be16_read(in + 2) != 0) return 0;
  const uint8_t* connect = in + UDPTRANS_ACK_SIZE;
  const size_t size = len - UDPTRANS_ACK_SIZE;
  const size_t whole =
      connect[1] < UDPTRANS_VERSION_CONNECT_TAG ? UDPTRANS_CONNECT_SIZE_V6 : UDPTRANS_CONNECT_SIZE;
  // The size must match exactly, whereas udptrans_connect_decode tolerates trailing bytes: the
  // whole ack is 300 bytes below version 7 and 364 from 7.
  return connect[0] == UDPTRANS_TP_CONNECT && size == whole ? size : 0;
}

int udptrans_ack_decode(const uint8_t* in, size_t len, udptrans_ack_packet* p) {
  if (len < UDPTRANS_ACK_SIZE || in[0] != UDPTRANS_TP_ACK) return 0;
  // Bytes after the first 20 are accepted only as one whole connect; a 24-byte ack is refused.
  if (len != UDPTRANS_ACK_SIZE && udptrans_ack_carried_connect(in, len) == 0) return 0;
  p->flags = in[1];
  p->ack_sq = be16_read(in + 2);
  p->data_sq = be32_read(in + 4);
  p->rtt = be32_read(in + 8);
  p->win_size = be32_read(in + 12);
  p->bandwidth = be32_read(in + 16);
  return 1;
}

size_t udptrans_nak_encode(const udptrans_nak_packet* p, uint8_t* out) {
  int n = p->n;
  // (2048 - 4) / 4 = 511, which is also the size of the entries array, so the cap bounds both the
  // read and the write.
  if (n > (UDPTRANS_MAX_PACKET - 4) / 4) n = (UDPTRANS_MAX_PACKET - 4) / 4;
  out[0] = UDPTRANS_TP_NAK;
  out[1] = 0;
  be16_write(out + 2, (uint16_t)n);
  for (int i = 0; i < n; i++) be32_write(out + 4 + 4 * i, p->entries[i]);
  return 4 + 4 * (size_t)n;
}

int udptrans_nak_decode(const uint8_t* in, size_t len, int payload_size, udptrans_nak_packet* p) {
  if (len < 8 || in[0] != UDPTRANS_TP_NAK) return 0;
  size_t n = be16_read(in + 2);
  // The count comes from the peer, so it must agree with the real length before the loop trusts
  // it: n = 3 needs exactly 16 bytes. A count of 0 fails too, as it would need 4 bytes where at
  // least 8 are required.
  if (n * 4 > (size_t)payload_size || len != 4 + 4 * n || n > UDPTRANS_NAK_MAX_ENTRIES) return 0;
  p->n = (uint16_t)n;
  for (size_t i = 0; i < n; i++) p->entries[i] = be32_read(in + 4 + 4 * i);
  return 1;
}

size_t udptrans_ack2_encode(const udptrans_ack2_packet* p, uint8_t* out) {
  out[0] = UDPTRANS_TP_ACK2;
  out[1] = 0;
  be16_write(out + 2, p->ack_sq);
  be32_write(out + 4, p->next_data_sq);
  return UDPTRANS_ACK2_SIZE;
}

int udptrans_ack2_decode(const uint8_t* in, size_t len, udptrans_ack2_packet* p) {
  if (len != UDPTRANS_ACK2_SIZE || in[0] != UDPTRANS_TP_ACK2) return 0;
  p->ack_sq = be16_read(in + 2);
  p->next_data_sq = be32_read(in + 4);
  return 1;
}

size_t udptrans_redirect_encode(const udptrans_redirect_packet* p, uint8_t* out) {
  out[0] = UDPTRANS_TP_REDIRECT;
  out[1] = 0;
  be16_write(out + 2, p->cnct_sq);
  be16_write(out + 4, p->redirected_port);
  be16_write(out + 6, p->original_tgt_port);
  return UDPTRANS_REDIRECT_SIZE;
}

int udptrans_redirect_decode(const uint8_t* in, size_t len, udptrans_redirect_packet* p) {
  if (len < UDPTRANS_REDIRECT_SIZE || in[0] != UDPTRANS_TP_REDIRECT) return 0;
  p->cnct_sq = be16_read(in + 2);
  p->redirected_port = be16_read(in + 4);
  p->original_tgt_port = be16_read(in + 6);
  return 1;
}

size_t udptrans_pmtu_encode(const udptrans_pmtu_packet* p, uint8_t* out) {
  if (p->payload_size > UDPTRANS_MAX_PAYLOAD) return 0;
  out[0] = UDPTRANS_TP_PMTU;
  out[1] = p->flags;
  be16_write(out + 2, p->pmtu_sq);
  be16_write(out + 4, p->payload_size);
  be16_write(out + 6, 0);
  // Clears the filler, so a caller with something to put there must write it after this call.
  memset(out + UDPTRANS_PMTU_HEADER_SIZE, 0, p->payload_size);
  return UDPTRANS_PMTU_HEADER_SIZE + (size_t)p->payload_size;
}

int udptrans_pmtu_decode(const uint8_t* in, size_t len, udptrans_pmtu_packet* p) {
  if (len < UDPTRANS_PMTU_HEADER_SIZE || in[0] != UDPTRANS_TP_PMTU) return 0;
  uint16_t size = be16_read(in + 4);
  // The size is the packet's own statement and is not compared with len.
  if (size > UDPTRANS_MAX_PAYLOAD) return 0;
  p->flags = in[1];
  p->pmtu_sq = be16_read(in + 2);
  p->payload_size = size;
  return 1;
}

size_t udptrans_single_encode(uint8_t type, uint8_t* out) {
  out[0] = type;
  return 1;
}

size_t udptrans_proven_encode(uint8_t type, const uint8_t value[UDPTRANS_PROOF_SIZE],
                              uint8_t* out) {
  out[0] = type;
  memcpy(out + 1, value, UDPTRANS_PROOF_SIZE);
  return UDPTRANS_PROVEN_SIZE;
}

// The receiver's number comes first, so the two directions differ. A sender with 5 writes 9 then 5
// to a receiver with 9; that receiver gets the same bytes to compare by passing its own 9 as peer
// and 5 as own.
void udptrans_proof_make(uint32_t peer, uint32_t own, uint8_t out[UDPTRANS_PROOF_SIZE]) {
  be32_write(out, peer);
  be32_write(out + 4, own);
}

int udptrans_proven_decode(const uint8_t* in, size_t len, uint8_t value[UDPTRANS_PROOF_SIZE]) {
  // The exact length separates a proven packet from the one-byte form of the same type.
  if (len != UDPTRANS_PROVEN_SIZE) return 0;
  memcpy(value, in + 1, UDPTRANS_PROOF_SIZE);
  return 1;
}

const char* udptrans_packet_name(int dg_type) {
  static const char* const kSession[] = {"connect", "data", "shutdown", "reset", "measurement"};
  // Narrowing makes 0x81 and -127 the same type, so callers may pass the byte signed or unsigned.
  int8_t t = (int8_t)(uint8_t)dg_type;
  // Values from 0 to 0x7F are session types, of which the table names 0 to 4.
  if (t >= 0) return t <= 4 ? kSession[t] : "unknown";
  // Back to unsigned, since the case labels are positive and a negative t would match none of
  // them.
  switch ((uint8_t)t) {
    case UDPTRANS_TP_CONNECT: return "transport connect";
    case UDPTRANS_TP_ACK: return "transport ack";
    case UDPTRANS_TP_NAK: return " transport nak";
    case UDPTRANS_TP_ACK2: return "transport ack2";
    case UDPTRANS_TP_KEEPALIVE: return "transport keepalive";
    case UDPTRANS_TP_SHUTDOWN: return "transport shutdown";
    case UDPTRANS_TP_RESET: return "transport reset";
    case UDPTRANS_TP_REDIRECT: return "transport redirect";
    case UDPTRANS_TP_PMTU: return "transport pmtu";
    case UDPTRANS_TP_CHALLENGE: return "transport challenge";
    default: return "unknown";
  }
}
