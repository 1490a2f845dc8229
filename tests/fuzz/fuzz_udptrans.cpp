// libFuzzer target for the reliable UDP receipt path: datagrams handed to a
// session the way its UDP thread hands them, in every session state and with
// connections in every state. The first byte chooses the session state (its
// remainder by 13) and, divided by 13, how many packets are in flight for
// acks and naks, an odd number of them with the reset proof agreed; the
// second the switches and the connection states; then each datagram is a
// 2-byte length and its bytes. Bit 15 of the length marks a datagram from a
// stranger's address; bit 14 addresses a transport connect to this session
// (its port, host name and tag), which a fuzzer would hardly guess; bit 13
// puts the session's proof into a 9-byte shutdown or reset and bit 12 the
// challenge the session sent last, which an off-path peer never sees.
//
// With the reset proof agreed, a shutdown or reset that carries neither ends
// nothing.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/freelist.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

int loopback_socket(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(fd, (sockaddr*)&a, sizeof a) == 0);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  if (bound) *bound = a;
  return fd;
}

struct Fixture {
  udptrans_session* s;
  sockaddr_in peer;  // a socket that never reads: what the session sends is lost
  int peer_fd;
  Fixture() {
    peer_fd = loopback_socket(&peer);
    s = udptrans_session_create(loopback_socket(nullptr), 4, nullptr, nullptr, 1);
    check(s != nullptr);
  }
};

constexpr int kBuffers = 4 * UDPTRANS_DGB_CHUNK;

void prepare(udptrans_session* s, const sockaddr_in& peer, uint8_t state, uint8_t switches) {
  lock_acquire(s->lock, -1);
  udptrans_session_reset(s);
  // The buffers of every input come from one array that lives on: the pool
  // a reset frees would otherwise be allocated, faulted in and freed again
  // for each input, most of the time of a run.
  static udptrans_dgb buffers[kBuffers];
  freelist_chain(&s->pool, buffers, kBuffers);
  s->dgb_count = kBuffers;
  memcpy(&s->peer_addr, &peer, sizeof peer);
  s->peer_len = sizeof peer;
  s->peer_port = ntohs(peer.sin_port);
  snprintf(s->peer_host, sizeof s->peer_host, "127.0.0.1");
  snprintf(s->connect_tag, sizeof s->connect_tag, "tag");
  s->accept_redirect = switches & 1;
  s->pmtu_on = (switches >> 1) & 1;
  s->protocol_vers = (switches & 4) ? 5 : 7;
  s->state = state % 13;
  s->reset_proof = (state / 13) & 1;
  s->error = 0;
  s->terminate = 0;
  s->conn_used = 2;
  for (int i = 0; i < 2; i++) {
    udptrans_connection* c = &s->conns[i];
    memset(c, 0, sizeof *c);
    c->local_id = (uint16_t)i;
    c->remote_id = 7;
    c->state = (int8_t)((switches >> (3 + 3 * i)) & 7);
    c->error = c->state == UDPTRANS_CONN_CONNECTING ? EINPROGRESS : 0;
  }
  // Packets in flight, so that acks and naks have something to release and resend.
  int in_flight = state / 13;
  if (s->state >= UDPTRANS_CONNECTED && s->state <= UDPTRANS_CLOSING) {
    for (int i = 0; i < in_flight; i++) {
      udptrans_dgb* d = udptrans_dgb_alloc(s, 1);
      check(d != nullptr && udptrans_slots_reserve(&s->sslots, s->unacked) == 0);
      uint32_t sq = s->next_send_sq;
      udptrans_session_header h = {sq, UDPTRANS_DG_DATA, 0, 0, 7};
      d->len = (uint16_t)(udptrans_session_header_encode(&h, d->data) + 16);
      *udptrans_slots_at(&s->sslots, sq) = d;
      s->unacked++;
      s->next_send_sq = udptrans_seq_add(sq, 1);
    }
    udptrans_sr_start_interval(s);
  }
  lock_release(s->lock);
}

// A shutdown or reset that carries neither the session's proof nor, for a
// reset, the challenge it sent.
bool ending_unproven(const udptrans_session* s, const udptrans_dgb* dgb) {
  const uint8_t type = dgb->data[0];
  if (type != UDPTRANS_TP_RESET && type != UDPTRANS_TP_SHUTDOWN) return false;
  if (dgb->len != UDPTRANS_PROVEN_SIZE) return true;
  uint8_t proof[UDPTRANS_PROOF_SIZE];
  udptrans_proof_make(s->initial_sq, s->peer_initial_sq, proof);
  if (memcmp(dgb->data + 1, proof, sizeof proof) == 0) return false;
  return !(type == UDPTRANS_TP_RESET && s->challenged_us != 0 &&
           memcmp(dgb->data + 1, s->challenge, sizeof proof) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size < 2) return 0;
  udptrans_session* s = fixture.s;
  prepare(s, fixture.peer, data[0], data[1]);
  size_t at = 2;
  lock_acquire(s->lock, -1);
  while (at + 2 <= size) {
    size_t len = (size_t)(data[at] << 8 | data[at + 1]);
    int stranger = (len & 0x8000) != 0;
    int addressed = (len & 0x4000) != 0;
    int proven = (len & 0x2000) != 0;
    int echoed = (len & 0x1000) != 0;
    len &= 0x0FFF;
    at += 2;
    if (len > size - at) len = size - at;
    if (len == 0 || len > UDPTRANS_MAX_PACKET) break;
    udptrans_dgb* dgb = udptrans_dgb_alloc(s, 1);
    check(dgb != nullptr);
    memcpy(dgb->data, data + at, len);
    at += len;
    dgb->len = (uint16_t)len;
    if (addressed && len >= UDPTRANS_CONNECT_SIZE_V6 && dgb->data[0] == UDPTRANS_TP_CONNECT) {
      dgb->data[22] = (uint8_t)(s->local_port >> 8);
      dgb->data[23] = (uint8_t)s->local_port;
      memcpy(dgb->data + 152, s->local_host, UDPTRANS_HOST_SIZE);
      if (len >= UDPTRANS_CONNECT_SIZE) memcpy(dgb->data + 280, s->connect_tag, UDPTRANS_TAG_SIZE);
    }
    dgb->recv_time = dgb->arrived_us = udptrans_now_us(s);
    memcpy(&dgb->from, &fixture.peer, sizeof fixture.peer);
    dgb->from_len = sizeof fixture.peer;
    if (stranger) ((sockaddr_in*)&dgb->from)->sin_port ^= 0x0101;
    const uint8_t type = dgb->data[0];
    if (len == UDPTRANS_PROVEN_SIZE && (type == UDPTRANS_TP_RESET || type == UDPTRANS_TP_SHUTDOWN)) {
      if (proven) udptrans_proof_make(s->initial_sq, s->peer_initial_sq, dgb->data + 1);
      if (echoed) memcpy(dgb->data + 1, s->challenge, UDPTRANS_PROOF_SIZE);
    }
    const bool unproven_ending = s->reset_proof && !stranger && ending_unproven(s, dgb);
    const int state_before = s->state, error_before = s->error;
    udptrans_dgb* back = udptrans_process_datagram(s, dgb);
    if (back) udptrans_dgb_release_list(s, back);
    check(s->recv_stored >= 0 && s->recv_held >= 0);
    if (unproven_ending) {
      check(s->error == error_before);
      check(s->state == state_before || s->state != UDPTRANS_TERMINATING);
    }
  }
  udptrans_deliver_and_ack(s);
  if (!s->terminate && s->state >= UDPTRANS_CONNECTED && s->state <= UDPTRANS_CLOSING) {
    udptrans_send_step(s);
    check(s->unacked == udptrans_seq_distance(s->oldest_unacked, s->next_send_sq));
  }
  for (int i = 0; i < s->conn_used; i++) {
    const udptrans_connection* c = &s->conns[i];
    int64_t bytes = 0;
    for (const udptrans_dgb* d = c->rq_head; d; d = d->next) bytes += d->len - UDPTRANS_HEADER_SIZE;
    check(bytes == c->rq_bytes);
  }
  lock_release(s->lock);
  return 0;
}
