// Receipt of datagrams: the session handshake, transport control packets and
// session packets placed in the receive window and delivered in order.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

// The largest signed 32-bit number of microseconds, about 36 minutes. Added to the clock it parks
// next_timer_us far ahead, and the code that needs an earlier wake-up then pulls the timer
// forward, as on_session_packet and udptrans_keepalive_step do.
static const int64_t kTimerIdleUs = 2147483647LL;

static uint32_t sock_error(int err) { return errcode_make((unsigned long)err, ERRCODE_KIND_SOCKET); }

static void drop_transport(udptrans_session* s, int type, int reason) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_TRANSPORT, 0xFFFF, 0xFFFF, type, reason, 0, 0);
}

// Returns 1 when p may be used. The version byte is looked at before the packet is decoded, so a
// peer with too old a protocol gets a reset and leaves ENOPROTOOPT in s->error, while other bad
// input is just dropped and traced.
int udptrans_read_connect(udptrans_session* s, udptrans_dgb* dgb, udptrans_connect_packet* p) {
  const uint8_t* in = dgb->data;
  if (dgb->len >= 3 && in[1] < UDPTRANS_VERSION_MIN) {
    s->error = ENOPROTOOPT;
    udptrans_send_reset(s, (struct sockaddr*)&dgb->from, dgb->from_len);
    return 0;
  }
  // Both limits protect later steps: cnct_sq indexes ack_records directly in
  // take_handshake_sample, without a modulo, and initial_sq becomes the start of the receive
  // window, so it must lie inside the sequence space.
  if (!udptrans_connect_decode(in, dgb->len, p) || p->initial_sq > UDPTRANS_SEQ_MASK ||
      p->cnct_sq >= UDPTRANS_ACK_RECORDS) {
    drop_transport(s, UDPTRANS_TP_CONNECT, UDPTRANS_DROP_MALFORMED);
    return 0;
  }
  return 1;
}

static void drop_session(udptrans_session* s, const udptrans_session_header* h, int reason) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SESSION, h->tgt_cid, h->src_cid, h->dg_type, reason,
                 (int64_t)h->sq, (int64_t)s->next_expected);
}

// Compares address and port. The comparison yields 0 for equal addresses, and a session that has
// no peer address yet matches nobody.
static int from_peer(udptrans_session* s, const udptrans_dgb* dgb) {
  return s->peer_len > 0 &&
         sockaddr_equal((const struct sockaddr*)&dgb->from, (const struct sockaddr*)&s->peer_addr) == 0;
}

// The same host as the peer, whatever the port.
static int from_peer_host(udptrans_session* s, const udptrans_dgb* dgb) {
  // The port is overwritten in a copy, so that the comparison comes down to the host and the
  // datagram keeps the real source port, which on_connect may still adopt as the peer's.
  struct sockaddr_storage a = dgb->from;
  if (s->peer_len == 0 || sockaddr_set_port((struct sockaddr*)&a, s->peer_port) != 0) return 0;
  return sockaddr_equal((const struct sockaddr*)&a, (const struct sockaddr*)&s->peer_addr) == 0;
}

static void send_single(udptrans_session* s, uint8_t type) {
  udptrans_sendto(s, &type, 1, (struct sockaddr*)&s->peer_addr, s->peer_len);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, type, 0, 0, 0);
}

// Sends a shutdown or reset to the peer, with the session's proof once both sides agreed on it and
// as a single type byte otherwise. The two initial sequence numbers go into the proof in the
// opposite order to ending_proven, because our own number is the peer's peer_initial_sq. Swapping
// them in one place alone makes each side refuse the other's endings.
void udptrans_send_ending(udptrans_session* s, uint8_t type) {
  if (!s->reset_proof) {
    send_single(s, type);
    return;
  }
  uint8_t proof[UDPTRANS_PROOF_SIZE], out[UDPTRANS_PROVEN_SIZE];
  udptrans_proof_make(s->peer_initial_sq, s->initial_sq, proof);
  size_t n = udptrans_proven_encode(type, proof, out);
  udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, type, 0, 0, 0);
}

// Asks the peer to prove a reset that did not: a restarted server's listener
// echoes the challenge, a host off the path never sees it. One at most every
// UDPTRANS_CHALLENGE_GAP_US, so that a sweep of resets costs a few datagrams.
static void challenge_peer(udptrans_session* s, int64_t now) {
  // Zero in challenged_us means that no challenge has been sent yet. The random value is drawn
  // only that first time and repeated afterwards, so an echo of an earlier challenge still matches
  // after a later one went out.
  if (s->challenged_us != 0 && now - s->challenged_us < UDPTRANS_CHALLENGE_GAP_US) return;
  if (s->challenged_us == 0 &&
      getrandom(s->challenge, sizeof s->challenge, 0) != (ssize_t)sizeof s->challenge) {
    uint64_t t = (uint64_t)now ^ ((uint64_t)s->initial_sq << 32);
    memcpy(s->challenge, &t, sizeof t);
  }
  // Besides spacing the challenges, a stamp other than zero is what lets ending_proven accept an
  // echo at all.
  s->challenged_us = now;
  uint8_t out[UDPTRANS_PROVEN_SIZE];
  size_t n = udptrans_proven_encode(UDPTRANS_TP_CHALLENGE, s->challenge, out);
  udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_CHALLENGE, 0, 0, 0);
}

// Whether a transport shutdown or reset may end the session. Without the
// reset proof agreed, a bare one does, as older peers send them. With it,
// only one carrying the session's proof, or a reset echoing our challenge;
// any other reset is answered with a challenge.
static int ending_proven(udptrans_session* s, uint8_t type, const udptrans_dgb* dgb) {
  if (!s->reset_proof) {
    if (dgb->len == 1) return 1;
    drop_transport(s, type, UDPTRANS_DROP_MALFORMED);
    return 0;
  }
  uint8_t value[UDPTRANS_PROOF_SIZE], proof[UDPTRANS_PROOF_SIZE];
  udptrans_proof_make(s->initial_sq, s->peer_initial_sq, proof);
  // The challenge counts for a reset only. A shutdown that carries it is dropped as unproven, and
  // no new challenge goes out for it.
  if (udptrans_proven_decode(dgb->data, dgb->len, value)) {
    if (memcmp(value, proof, sizeof proof) == 0) return 1;
    if (type == UDPTRANS_TP_RESET && s->challenged_us != 0 &&
        memcmp(value, s->challenge, sizeof value) == 0)
      return 1;
  }
  drop_transport(s, type, UDPTRANS_DROP_UNPROVEN);
  if (type == UDPTRANS_TP_RESET) challenge_peer(s, dgb->recv_time);
  return 0;
}

// Always sends the bare one-byte form, to an address the caller names. That suits the handshake,
// where the sender of a refused connect need not be the session's peer and no proof is agreed.
// Returns 0 or the errno of the send.
int udptrans_send_reset(udptrans_session* s, const struct sockaddr* to, socklen_t to_len) {
  uint8_t type = UDPTRANS_TP_RESET;
  if (udptrans_sendto(s, &type, 1, to, to_len) < 0) return errno;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, type, 0, 0, 0);
  return 0;
}

// Answers the peer's ack ack_sq. The sequence number we send next goes along, and a peer that sees
// the same number in two ack2s running knows that nothing new was sent between them; on_ack2 uses
// it that way.
void udptrans_send_ack2(udptrans_session* s, uint16_t ack_sq) {
  udptrans_ack2_packet p = {ack_sq, s->next_send_sq};
  uint8_t out[UDPTRANS_ACK2_SIZE];
  size_t n = udptrans_ack2_encode(&p, out);
  udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK2, ack_sq, s->next_send_sq,
                 udptrans_seq_distance(s->oldest_unacked, s->next_send_sq));
}

// Builds the connect packet from the session's present settings, so a repeated call reflects
// whatever changed meanwhile, such as a redirected peer port. The flags offer what this side can
// do; on_connect later keeps those that the answer carries too.
void udptrans_send_connect(udptrans_session* s) {
  udptrans_connect_packet p;
  memset(&p, 0, sizeof p);
  p.protocol_vers = (uint8_t)s->protocol_vers;
  p.payload = (uint16_t)s->payload;
  p.initial_sq = s->initial_sq;
  p.win_size = (uint32_t)s->recv_window;
  p.bandwidth = UDPTRANS_BANDWIDTH_SENT;
  p.cnct_sq = (uint16_t)s->cnct_sq;
  p.flags = (uint16_t)((s->pmtu_on ? UDPTRANS_CONNECT_FLAG_PMTU : 0) |
                       (s->accept_redirect ? UDPTRANS_CONNECT_FLAG_REDIRECT : 0) |
                       UDPTRANS_CONNECT_FLAG_EARLY_OPEN | UDPTRANS_CONNECT_FLAG_RESET_PROOF |
                       UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK);
  p.src_port = (uint16_t)s->local_port;
  p.tgt_port = s->peer_port;
  memcpy(p.src_host, s->local_host, sizeof p.src_host);
  memcpy(p.tgt_host, s->peer_host, sizeof p.tgt_host);
  memcpy(p.connect_tag, s->connect_tag, sizeof p.connect_tag);
  uint8_t out[UDPTRANS_CONNECT_SIZE];
  size_t n = udptrans_connect_encode(&p, out);
  // Kept as sent: the handshake ack may have to bring it back unchanged.
  memcpy(s->sent_connect, out, n);
  s->sent_connect_len = n;
  // When the send fails, next_send_us stays as it was and the next attempt is not put off by a
  // connect interval. The saved copy is already in place by then.
  if (udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len) <= 0) return;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, p.cnct_sq, p.flags, UDPTRANS_TP_CONNECT, p.protocol_vers,
                 p.bandwidth, p.initial_sq);
  s->next_send_us = udptrans_now_us(s) + s->connect_interval_us;
}

// ---- Receive window ----

void udptrans_reset_window_state(udptrans_session* s) {
  // Takes the session back to the state before any packet: stored datagrams are freed, then both
  // directions are reset and the windows return to their initial size.
  udptrans_slots_free(s, &s->rslots);
  s->recv_stored = 0;
  udptrans_send_reset_state(s);
  udptrans_recv_reset(s);
  s->recv_window = s->recv_window_max = UDPTRANS_INITIAL_WINDOW;
  s->send_window = UDPTRANS_INITIAL_WINDOW;
  // With both ends of the send window on the same number nothing is in flight. The first packet
  // will carry initial_sq, the number that the connect packet announces.
  s->next_send_sq = s->oldest_unacked = s->initial_sq;
  s->have_last_ack2 = 0;
  s->ack_counter = 0;
  if (s->ack_records) memset(s->ack_records, 0, sizeof(udptrans_ack_record) * UDPTRANS_ACK_RECORDS);
  s->srtt_us = s->peer_rtt_us = UDPTRANS_MIN_RTT_US;
  // One packet every 250 microseconds, 4000 a second, is only a starting value. finish_pmtu_client
  // replaces it with the interval from the accepting side's bandwidth figure.
  s->send_interval_us = 250;
  s->next_timer_us = udptrans_now_us(s) + kTimerIdleUs;
}

static udptrans_dgb** slot_of(udptrans_session* s, uint32_t sq) {
  return udptrans_slots_at(&s->rslots, sq);
}

// Keeps a window from the wire within 1 to UDPTRANS_MAX_WINDOW. A peer that sends 0 gets 1, so the
// last place in the window, recv_window - 1, never falls below zero when on_session_packet
// compares with it.
static uint32_t clamp_window(uint32_t w) {
  const uint32_t most = UDPTRANS_MAX_WINDOW;
  return w < 1 ? 1 : w > most ? most : w;
}

// Takes over what the peer's connect settled. The version and payload are checked before the
// session is touched, so on a return of 0 only s->error has changed, and the caller has to refuse
// the peer, as on_connect does with a reset and an abort.
int udptrans_apply_connect_params(udptrans_session* s, int protocol_vers, int payload,
                                  uint32_t win_size, uint32_t initial_sq) {
  if (protocol_vers < UDPTRANS_VERSION_MIN || protocol_vers > UDPTRANS_PROTOCOL_VERSION ||
      payload > UDPTRANS_MAX_PAYLOAD || payload < 1) {
    s->error = ENOPROTOOPT;
    return 0;
  }
  s->protocol_vers = protocol_vers;
  s->payload = payload;
  s->tracer.payload = payload;
  UDPTRANS_TRACE(s, UDPTRANS_TR_PAYLOAD_SIZE, 0xFFFF, 0xFFFF, 0, payload, 0, 0);
  udptrans_update_rate_limits(s);
  int w = (int)clamp_window(win_size);
  s->recv_window = s->recv_window_max = s->send_window = w;
  UDPTRANS_TRACE(s, UDPTRANS_TR_WINDOW, UDPTRANS_WIN_CONNECT, 0xFFFF, UDPTRANS_WINDOW_RECEIVE, w,
                 (int64_t)s->srtt_us, 0);
  UDPTRANS_TRACE(s, UDPTRANS_TR_WINDOW, UDPTRANS_SEND_WINDOW_CONNECT, 0xFFFF, UDPTRANS_WINDOW_SEND,
                 w, 0, 0);
  if ((uint32_t)w > s->stats.largest_receive_window) s->stats.largest_receive_window = (uint32_t)w;
  if ((uint32_t)w > s->stats.largest_send_window) s->stats.largest_send_window = (uint32_t)w;
  s->peer_initial_sq = initial_sq;
  s->next_expected = initial_sq;
  // Adding the mask steps back by one in the sequence space: from an initial number of 100 it
  // gives 99, from 0 the highest number there is. The markers so stand just before next_expected,
  // and the first packet counts as one step on, in order.
  s->highest_recv = s->last_acked = s->prev_highest = udptrans_seq_add(initial_sq, UDPTRANS_SEQ_MASK);
  s->peer_rtt_us = UDPTRANS_MIN_RTT_US;
  return 1;
}

// Round trip against the ack record of cnct_sq; restarts every average from it.
static void take_handshake_sample(udptrans_session* s, int64_t now, int cnct_sq) {
  // The index is used as it comes, so callers must have checked cnct_sq against
  // UDPTRANS_ACK_RECORDS; udptrans_read_connect and on_redirect do. A record that is not in use,
  // for instance because an earlier answer spent it, gives the least round trip instead of a
  // measured one.
  udptrans_ack_record* r = &s->ack_records[cnct_sq];
  int64_t rtt = r->used ? now - r->sent : UDPTRANS_MIN_RTT_US;
  r->used = 0;
  s->handshake_rtt_us = rtt;
  udptrans_rtt_restart(s, rtt);
}

// Opens the session for data. The rate interval started here copies send_interval_us, so the rate
// and the windows must be settled before the call. The event wakes whoever waits for the
// connection, who then finds the state set and the error cleared.
static void become_connected(udptrans_session* s) {
  udptrans_set_session_state(s, UDPTRANS_CONNECTED);
  udptrans_sr_start_interval(s);
  s->error = 0;
  event_set(s->event);
  udptrans_wake_now(s);
}

void udptrans_become_connected(udptrans_session* s) { become_connected(s); }

static void enter_pmtu_client(udptrans_session* s) {
  udptrans_set_session_state(s, UDPTRANS_PMTU_CLIENT);
  UDPTRANS_TRACE(s, UDPTRANS_TR_PMTU, 0xFFFF, 0xFFFF, UDPTRANS_PMTU_STEP_START, 0, 0, 0);
}

// The handshake completes (ack2, first session packet or first probe).
static void complete_handshake(udptrans_session* s) {
  // Peers older than the path MTU version can send at once. With newer ones the session first
  // passes through UDPTRANS_PMTU_CLIENT and becomes connected in finish_pmtu_client.
  s->error = 0;
  if (s->protocol_vers < UDPTRANS_VERSION_PMTU)
    become_connected(s);
  else
    enter_pmtu_client(s);
}

// 1 when tgt_host names this host. Only configured names count: nothing is
// resolved here, on the packet thread under the session lock.
static int addressed_to_us(udptrans_session* s, const udptrans_connect_packet* p) {
  if (p->tgt_port != s->local_port) return 0;
  if (s->local_host[0] && strcasecmp(p->tgt_host, s->local_host) == 0) return 1;
  return is_local_host(p->tgt_host);
}

static void on_connect(udptrans_session* s, udptrans_dgb* dgb) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_ARRIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_CONNECT, dgb->len, 0, 0);
  int st = s->state;
  // The accepting side takes its connects before the check of the sender below, which a session
  // without a peer address would always fail.
  if (st == UDPTRANS_ACCEPTING || st == UDPTRANS_WAIT_ACCEPT_COMPLETE || st == UDPTRANS_PMTU_SERVER) {
    udptrans_accept_on_connect(s, dgb);
    return;
  }
  if (st != UDPTRANS_CONNECTING && st != UDPTRANS_PMTU_CLIENT && st != UDPTRANS_PMTU_CLIENT_RESULTS &&
      st != UDPTRANS_PMTU_SERVER) {
    drop_transport(s, UDPTRANS_TP_CONNECT, UDPTRANS_DROP_STATE);
    return;
  }
  // Only the host we called answers; another port of it only when we accept redirection.
  int own_peer = from_peer(s, dgb) || (s->accept_redirect && from_peer_host(s, dgb));
  if (!own_peer) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SOURCE, 0xFFFF, 0xFFFF, UDPTRANS_TP_CONNECT,
                   UDPTRANS_DROP_SOURCE_ADDRESS, 0, 0);
    return;
  }
  udptrans_connect_packet p;
  if (!udptrans_read_connect(s, dgb, &p)) return;
  int payload = p.payload;
  // Both sides have to want path MTU determination. If both do, the session starts from the fixed
  // probing payload; if only we do, it is switched off. If only the peer does, the payload does
  // not drop below ours: an answer of 1000 against our 1400 gives 1400.
  if (s->pmtu_on && (p.flags & UDPTRANS_CONNECT_FLAG_PMTU))
    payload = UDPTRANS_PMTU_PEER_PAYLOAD;
  else if (s->pmtu_on)
    s->pmtu_on = 0;
  else if ((p.flags & UDPTRANS_CONNECT_FLAG_PMTU) && payload < s->payload)
    payload = s->payload;
  // A version 7 answer echoes our tag: a host that never saw our connect cannot.
  int tag_ok =
      p.protocol_vers < UDPTRANS_VERSION_CONNECT_TAG || strcmp(p.connect_tag, s->connect_tag) == 0;
  if (!addressed_to_us(s, &p) || !tag_ok) {
    drop_transport(s, UDPTRANS_TP_CONNECT, UDPTRANS_DROP_MALFORMED);
    return;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, p.cnct_sq, p.flags, UDPTRANS_TP_CONNECT, p.protocol_vers,
                 p.bandwidth, p.initial_sq);
  UDPTRANS_TRACE(s, UDPTRANS_TR_PACKET_DETAIL, payload, 0xFFFF, UDPTRANS_TP_CONNECT, p.win_size,
                 ntohl(sockaddr_get_ipv4((struct sockaddr*)&dgb->from)), p.src_port);
  // An answer that comes again once the handshake has moved on is traced but changes nothing.
  // Taking its parameters a second time would set the receive window back to the initial sequence
  // number under packets already received.
  if (st != UDPTRANS_CONNECTING) return;
  s->early_open = (p.flags & UDPTRANS_CONNECT_FLAG_EARLY_OPEN) != 0;
  s->reset_proof = (p.flags & UDPTRANS_CONNECT_FLAG_RESET_PROOF) != 0;
  s->connect_in_ack = (p.flags & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK) != 0;
  // The answer may have come from another port of the host we called. That port becomes the peer
  // from here on, since from_peer measures every later datagram other than a connect against this
  // address.
  if (s->accept_redirect) {
    memcpy(&s->peer_addr, &dgb->from, sizeof s->peer_addr);
    s->peer_len = dgb->from_len;
    s->peer_port = (uint16_t)sockaddr_get_port((struct sockaddr*)&dgb->from);
  }
  if (!udptrans_apply_connect_params(s, p.protocol_vers, payload, p.win_size, p.initial_sq)) {
    udptrans_send_reset(s, (struct sockaddr*)&dgb->from, dgb->from_len);
    udptrans_session_abort(s, sock_error(ENOPROTOOPT));
    return;
  }
  // This has to come before the memset below. Until now ack_records held the send times of our
  // connects, indexed by cnct_sq; afterwards the same table serves the acks, and a leftover entry
  // would give an ack2 a false round trip.
  take_handshake_sample(s, dgb->recv_time, p.cnct_sq);
  udptrans_size_recv_window(s, UDPTRANS_WIN_CONNECT);
  memset(s->ack_records, 0, sizeof(udptrans_ack_record) * UDPTRANS_ACK_RECORDS);
  udptrans_set_session_state(s, UDPTRANS_WAIT_CONNECT_COMPLETE);
  udptrans_deliver_and_ack(s);
}

// The end of path MTU determination on the connecting side, with the accepting
// side's figures (from its first ack, or from the final probe).
static void finish_pmtu_client(udptrans_session* s, uint32_t rtt, uint32_t win_size,
                               uint32_t bandwidth) {
  // The figures come from the wire and are bounded first. A bandwidth of 0 counts as 1 packet a
  // second, which avoids a division by zero, and the interval is rounded up so as not to exceed
  // the rate: 3000 packets a second give 334 microseconds, not 333.
  s->peer_rtt_us = rtt < UDPTRANS_MAX_PEER_RTT_US ? rtt : UDPTRANS_MAX_PEER_RTT_US;
  uint32_t per_s = bandwidth ? bandwidth : 1;
  s->send_interval_us = (1000000 + per_s - 1) / per_s;
  s->link_interval_us = s->send_interval_us;
  s->recv_bandwidth = (int32_t)(bandwidth > 0x7FFFFFFF ? 0x7FFFFFFF : bandwidth);
  UDPTRANS_TRACE(s, UDPTRANS_TR_PMTU, 0xFFFF, 0xFFFF, UDPTRANS_PMTU_STEP_DONE, s->send_interval_us,
                 s->payload, 0);
  // The limits and windows are set before become_connected, because that starts the first rate
  // interval from the values it finds.
  udptrans_update_rate_limits(s);
  udptrans_size_recv_window(s, UDPTRANS_WIN_PMTU_DONE);
  s->send_window = (int)clamp_window(win_size);
  s->rr_start_us = 0;
  become_connected(s);
}

// What an ack does depends on the state: it completes the handshake on the accepting side, brings
// the closing figures of the path MTU phase on the connecting side, and acknowledges data on an
// open or closing session.
static void on_ack(udptrans_session* s, udptrans_dgb* dgb) {
  int st = s->state;
  if (st == UDPTRANS_IDLE || st == UDPTRANS_CONNECTING || st == UDPTRANS_WAIT_CONNECT_COMPLETE ||
      st == UDPTRANS_ACCEPTING || st == UDPTRANS_TERMINATING) {
    drop_transport(s, UDPTRANS_TP_ACK, UDPTRANS_DROP_STATE);
    return;
  }
  udptrans_ack_packet p;
  if (!udptrans_ack_decode(dgb->data, dgb->len, &p)) {
    drop_transport(s, UDPTRANS_TP_ACK, UDPTRANS_DROP_MALFORMED);
    return;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK, p.ack_sq, p.data_sq,
                 p.rtt);
  if (st == UDPTRANS_WAIT_ACCEPT_COMPLETE) {
    udptrans_accept_on_ack(s, &p);
    return;
  }
  if (st == UDPTRANS_PMTU_CLIENT_RESULTS) {
    // In this state the ack stands in for the figures that an early open receives with the final
    // probe, so both ways end in finish_pmtu_client.
    udptrans_send_ack2(s, p.ack_sq);
    finish_pmtu_client(s, p.rtt, p.win_size, p.bandwidth);
    return;
  }
  if (st == UDPTRANS_CONNECTED || st == UDPTRANS_CLOSE_PENDING || st == UDPTRANS_CLOSING) {
    udptrans_take_ack(s, &p);
    return;
  }
  // In the states left over, such as close wait or a path MTU phase still running, the ack's
  // contents are not used. It still gets its ack2, so that the peer can time the round trip.
  udptrans_send_ack2(s, p.ack_sq);
}

static void on_nak(udptrans_session* s, udptrans_dgb* dgb) {
  udptrans_nak_packet p;
  if (!udptrans_nak_decode(dgb->data, dgb->len, s->payload, &p)) {
    s->stats.naks_discarded++;
    drop_transport(s, UDPTRANS_TP_NAK, UDPTRANS_DROP_MALFORMED);
    return;
  }
  int st = s->state;
  if (st != UDPTRANS_PMTU_SERVER && st != UDPTRANS_PMTU_CLIENT && st != UDPTRANS_PMTU_CLIENT_RESULTS &&
      st != UDPTRANS_CONNECTED && st != UDPTRANS_CLOSE_PENDING) {
    drop_transport(s, UDPTRANS_TP_NAK, UDPTRANS_DROP_STATE);
    return;
  }
  int64_t lost = 0;
  uint32_t first = 0;
  int have_first = 0;
  // This walk only gathers figures for the trace; udptrans_take_nak is handed the packet itself. A
  // range takes two entries, the first one flagged, and includes both ends: 10 to 14 counts 4 + 1
  // = 5 packets. A flagged entry with none after it counts as a single packet.
  for (int i = 0; i < p.n; i++) {
    uint32_t e = p.entries[i];
    if ((e & UDPTRANS_NAK_RANGE) && i + 1 < p.n) {
      lost += udptrans_seq_distance(e & UDPTRANS_SEQ_MASK, p.entries[i + 1] & UDPTRANS_SEQ_MASK) + 1;
      i++;
    } else {
      lost++;
    }
    if (!have_first && !(e & UDPTRANS_NAK_RANGE)) first = e, have_first = 1;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_NAK, lost,
                 first & UDPTRANS_SEQ_MASK, p.entries[p.n - 1] & UDPTRANS_SEQ_MASK);
  // During the path MTU phases a nak is traced and goes no further, as only these two states hand
  // it to the sending side.
  if (st == UDPTRANS_CONNECTED || st == UDPTRANS_CLOSE_PENDING) udptrans_take_nak(s, &p);
}

static void on_ack2(udptrans_session* s, udptrans_dgb* dgb) {
  int st = s->state;
  if (st == UDPTRANS_IDLE || st == UDPTRANS_CONNECTING || st == UDPTRANS_ACCEPTING ||
      st == UDPTRANS_WAIT_ACCEPT_COMPLETE || st == UDPTRANS_CLOSING || st == UDPTRANS_CLOSE_WAIT ||
      st == UDPTRANS_TERMINATING) {
    drop_transport(s, UDPTRANS_TP_ACK2, UDPTRANS_DROP_STATE);
    return;
  }
  udptrans_ack2_packet p;
  if (!udptrans_ack2_decode(dgb->data, dgb->len, &p)) {
    drop_transport(s, UDPTRANS_TP_ACK2, UDPTRANS_DROP_MALFORMED);
    return;
  }
  if (st == UDPTRANS_PMTU_SERVER || st == UDPTRANS_PMTU_CLIENT || st == UDPTRANS_PMTU_CLIENT_RESULTS)
    return;
  // Nothing new sent since the last ack2 while packets are missing: the
  // sender has not heard of the gap, so report it now.
  int sender_quiet = s->have_last_ack2 && s->last_ack2_next_data_sq == p.next_data_sq;
  // Stored only after the comparison above, which needs the number from the previous ack2. The
  // flag beside it keeps the very first ack2 from matching a number that was never received.
  s->last_ack2_next_data_sq = p.next_data_sq;
  s->have_last_ack2 = 1;
  udptrans_ack_record* r = &s->ack_records[p.ack_sq % UDPTRANS_ACK_RECORDS];
  int64_t rtt = -1;
  // Only an answer to the newest ack sets this; one to an older ack still gives a round trip
  // below.
  if (r->used && p.ack_sq == s->ack_counter) s->last_ack_answered = 1;
  // The times are subtracted as 32-bit values, so the result stays right when their low halves
  // wrap in between: sent at 4294967000 and arrived at 704 gives 1000 microseconds. This holds for
  // round trips below about 71 minutes.
  if (r->used) {
    // Timed on its arrival: a thread that reads it late adds no queue.
    rtt = (int64_t)((uint32_t)dgb->arrived_us - (uint32_t)r->sent);
    // The record is spent, so a repeated ack2 cannot add a second and longer sample to the
    // averages.
    r->used = 0;
    udptrans_rtt_sample(s, rtt);
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK2, p.ack_sq,
                 p.next_data_sq, rtt);
  if (st == UDPTRANS_WAIT_CONNECT_COMPLETE) {
    complete_handshake(s);
  } else if (sender_quiet && st == UDPTRANS_CONNECTED &&
             udptrans_seq_precedes(s->next_expected, udptrans_seq_add(s->highest_recv, 1))) {
    // Reached when next_expected has not passed the highest packet received, for example 10
    // expected with 14 already here. With everything delivered next_expected is highest_recv + 1
    // and no nak goes out.
    udptrans_send_nak(s);
  }
}

// The peer ends the session. Before it was connected this counts as a failed connection, refused
// or reset, and wakes the waiting side through the event. A connected session answers with its own
// shutdown and moves to close wait; one with a close pending answers too and is then finished. In
// closing, nothing is sent back.
static void on_shutdown(udptrans_session* s) {
  switch (s->state) {
    case UDPTRANS_CONNECTING:
      s->error = ECONNREFUSED;
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      event_set(s->event);
      break;
    case UDPTRANS_WAIT_CONNECT_COMPLETE:
    case UDPTRANS_WAIT_ACCEPT_COMPLETE:
      s->error = ECONNRESET;
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      event_set(s->event);
      break;
    case UDPTRANS_CONNECTED:
      s->error = ECONNRESET;
      udptrans_set_session_state(s, UDPTRANS_CLOSE_WAIT);
      udptrans_send_ending(s, UDPTRANS_TP_SHUTDOWN);
      // Posted last, so that the waiters find both the new state and ECONNRESET when they run.
      udptrans_post_all_waiters(s);
      break;
    case UDPTRANS_CLOSE_PENDING:
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      udptrans_send_ending(s, UDPTRANS_TP_SHUTDOWN);
      event_set(s->event);
      break;
    case UDPTRANS_CLOSING:
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      event_set(s->event);
      break;
    default: break;
  }
}

// Every state ends in udptrans_session_abort below, also those that the switch passes over. The
// switch only moves a session that is in the handshake or closing to its end state first and wakes
// its waiter. A reset while connecting is reported as refused, any other as a reset connection.
static void on_reset(udptrans_session* s) {
  int error = ECONNRESET;
  switch (s->state) {
    case UDPTRANS_CONNECTING:
      error = ECONNREFUSED;
      s->error = error;
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      event_set(s->event);
      break;
    case UDPTRANS_WAIT_CONNECT_COMPLETE:
    case UDPTRANS_WAIT_ACCEPT_COMPLETE:
    case UDPTRANS_CLOSING:
      udptrans_set_session_state(s, UDPTRANS_TERMINATING);
      event_set(s->event);
      break;
    default: break;
  }
  udptrans_session_abort(s, sock_error(error));
}

static void on_redirect(udptrans_session* s, udptrans_dgb* dgb) {
  int st = s->state;
  if (st != UDPTRANS_CONNECTING && st != UDPTRANS_PMTU_SERVER && st != UDPTRANS_PMTU_CLIENT &&
      st != UDPTRANS_PMTU_CLIENT_RESULTS) {
    drop_transport(s, UDPTRANS_TP_REDIRECT, UDPTRANS_DROP_STATE);
    return;
  }
  udptrans_redirect_packet p;
  // The original port must be the one we are calling now. Once a redirect has been followed,
  // peer_port holds the new port, so a repeated copy of the same redirect no longer matches and is
  // dropped.
  if (!udptrans_redirect_decode(dgb->data, dgb->len, &p) || p.original_tgt_port != s->peer_port ||
      !s->accept_redirect || p.cnct_sq >= UDPTRANS_ACK_RECORDS || p.redirected_port == 0) {
    drop_transport(s, UDPTRANS_TP_REDIRECT, UDPTRANS_DROP_MALFORMED);
    return;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_REDIRECT, p.cnct_sq,
                 p.redirected_port, p.original_tgt_port);
  // The port is kept twice and both copies must change together: datagrams are matched against
  // peer_addr, while the next connect packet names peer_port as its target.
  s->peer_port = p.redirected_port;
  sockaddr_set_port((struct sockaddr*)&s->peer_addr, p.redirected_port);
  s->redirected = 1;
  take_handshake_sample(s, dgb->recv_time, p.cnct_sq);
  udptrans_size_recv_window(s, UDPTRANS_WIN_CONNECT);
  udptrans_wake_now(s);
}

// Returns a probe's number and size to the peer, with other flags for the final one. The trace is
// written only when the echo really went out.
static void echo_pmtu(udptrans_session* s, const udptrans_pmtu_packet* p) {
  int final = (p->flags & UDPTRANS_PMTU_FINAL) != 0;
  udptrans_pmtu_packet echo = {(uint8_t)(final ? 6 : 2), p->pmtu_sq, p->payload_size};
  uint8_t out[UDPTRANS_MAX_PACKET];
  size_t n = udptrans_pmtu_encode(&echo, out);
  if (udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len) > 0)
    UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_PMTU, echo.pmtu_sq,
                   echo.payload_size, final);
}

static void on_pmtu(udptrans_session* s, udptrans_dgb* dgb) {
  udptrans_pmtu_packet p;
  if (!udptrans_pmtu_decode(dgb->data, dgb->len, &p)) {
    drop_transport(s, UDPTRANS_TP_PMTU, UDPTRANS_DROP_MALFORMED);
    return;
  }
  // The first probe can overtake or replace the ack2 that would complete the handshake. There is
  // no return here: the same probe is then handled in the new state and echoed like the others.
  if (s->state == UDPTRANS_WAIT_CONNECT_COMPLETE) {
    s->error = 0;
    enter_pmtu_client(s);
  }
  if (s->state == UDPTRANS_CONNECTED) {
    // Connected at the final already: its repetition says our echo was lost.
    if (s->early_open && p.flags == UDPTRANS_PMTU_FINAL) echo_pmtu(s, &p);
    udptrans_deliver_and_ack(s);
    return;
  }
  // On the accepting side a packet with flags set goes to the accept code. One without flags falls
  // through and is dropped, because the state below has to be the connecting side's.
  if (s->state == UDPTRANS_PMTU_SERVER && p.flags != 0) {
    udptrans_accept_on_pmtu(s, &p, dgb->recv_time);
    return;
  }
  if (s->state != UDPTRANS_PMTU_CLIENT) {
    drop_transport(s, UDPTRANS_TP_PMTU, UDPTRANS_DROP_STATE);
    return;
  }
  int final = (p.flags & UDPTRANS_PMTU_FINAL) != 0;
  // A final size of 0 would become the session's payload a few lines on, a value that
  // udptrans_apply_connect_params refuses as well.
  if (p.flags == 0 || (final && p.payload_size == 0)) {
    drop_transport(s, UDPTRANS_TP_PMTU, UDPTRANS_DROP_MALFORMED);
    return;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_PMTU, p.pmtu_sq,
                 p.payload_size, final);
  // While probing, the payload only grows with the sizes that arrive. The final probe then sets it
  // exactly, also downwards: from 1400 a probe of 1460 raises it to 1460, and a final of 1440
  // brings it to 1440.
  if (p.payload_size > s->payload) s->payload = p.payload_size;
  if (final) {
    udptrans_set_session_state(s, UDPTRANS_PMTU_CLIENT_RESULTS);
    s->payload = p.payload_size;
    UDPTRANS_TRACE(s, UDPTRANS_TR_PAYLOAD_SIZE, 0xFFFF, 0xFFFF, 0, s->payload, 0, 0);
    s->next_send_us = udptrans_now_us(s) + s->srtt_us + 200000;
  }
  s->tracer.payload = s->payload;
  echo_pmtu(s, &p);
  // Early open: the final carries the figures of the ack we would wait for.
  size_t figures = (size_t)UDPTRANS_PMTU_HEADER_SIZE + (size_t)UDPTRANS_PMTU_FIGURES_SIZE;
  // A final too short for the three figures, or one without early open agreed, leaves the session
  // in UDPTRANS_PMTU_CLIENT_RESULTS, where the next ack brings them through on_ack.
  if (final && s->early_open && dgb->len >= figures) {
    const uint8_t* f = dgb->data + UDPTRANS_PMTU_HEADER_SIZE;
    finish_pmtu_client(s, be32_read(f), be32_read(f + 4), be32_read(f + 8));
  }
}

// ---- Session packets ----

static udptrans_dgb* on_session_packet(udptrans_session* s, udptrans_dgb* dgb) {
  // The return value tells who owns the buffer: the datagram itself when it was refused and stays
  // with the caller, NULL when a slot of the receive window has taken it.
  udptrans_session_header h;
  if (dgb->len < UDPTRANS_HEADER_SIZE) {
    drop_transport(s, dgb->data[0], UDPTRANS_DROP_HEADER);
    return dgb;
  }
  if (!udptrans_session_header_decode(dgb->data, dgb->len, &h)) {
    drop_transport(s, 255, UDPTRANS_DROP_MALFORMED);
    return dgb;
  }
  int st = s->state;
  if (st == UDPTRANS_IDLE || st == UDPTRANS_CONNECTING || st == UDPTRANS_ACCEPTING ||
      st == UDPTRANS_WAIT_ACCEPT_COMPLETE || st == UDPTRANS_CLOSE_WAIT || st == UDPTRANS_TERMINATING) {
    drop_session(s, &h, UDPTRANS_DROP_STATE);
    return dgb;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_ARRIVED, h.tgt_cid, h.src_cid, h.dg_type, h.sq, dgb->len, 0);
  s->last_data_recv_us = dgb->recv_time;
  // A session packet proves that the peer has our answer, even if its ack2 was lost. The packet
  // itself goes on into the window below.
  if (st == UDPTRANS_WAIT_CONNECT_COMPLETE) complete_handshake(s);
  s->stats.packets_received++;
  // The distance is counted forwards around the sequence space, so a packet from before the window
  // shows up as a very large one. With 100 expected, 103 gives 3, while 98 gives the whole space
  // less 2, which is over half and thus left of the window.
  uint32_t offset = udptrans_seq_distance(s->next_expected, h.sq);
  if (offset > UDPTRANS_SEQ_HALF) {
    s->stats.left_of_window++;
    udptrans_measure_recv_rate(s, 0, dgb->arrived_us, h.sq);
    drop_session(s, &h, UDPTRANS_DROP_LEFT);
    // The peer missed our ack: tell it again soon.
    if (s->next_timer_us - dgb->recv_time > 10000) s->next_timer_us = dgb->recv_time + 10000;
    return dgb;
  }
  if (offset >= UDPTRANS_RECV_CAPACITY) {
    s->stats.right_of_window++;
    drop_session(s, &h, UDPTRANS_DROP_RIGHT);
    return dgb;
  }
  // A packet beyond the window but within the capacity is counted and still stored, since dropping
  // it would only have it sent again. The capacity above is the hard limit.
  if (offset >= (uint32_t)s->recv_window) s->stats.right_of_window++;
  // Makes room for this offset before its slot is looked up. When that fails the packet is dropped
  // like one right of the window, without being marked as received.
  if (udptrans_slots_reserve(&s->rslots, offset) != 0) {
    drop_session(s, &h, UDPTRANS_DROP_RIGHT);
    return dgb;
  }
  udptrans_dgb** slot = slot_of(s, h.sq);
  if (*slot) {
    udptrans_measure_recv_rate(s, 0, dgb->arrived_us, h.sq);
    s->stats.duplicates_received++;
    drop_session(s, &h, UDPTRANS_DROP_DUPLICATE);
    return dgb;
  }
  // Both values are taken before highest_recv moves on below. With 20 as the highest, 21 is traced
  // as in order and 24 as 4 ahead; a late packet that fills a gap is traced with 0.
  uint32_t from_highest = udptrans_seq_distance(s->highest_recv, h.sq);
  int beyond = udptrans_seq_precedes(s->highest_recv, h.sq);
  UDPTRANS_TRACE(
      s, beyond && from_highest > 1 ? UDPTRANS_TR_RECEIVED_AHEAD : UDPTRANS_TR_RECEIVED_IN_ORDER,
      h.tgt_cid, h.src_cid, h.dg_type, h.sq, dgb->len, beyond ? from_highest : 0);
  if (beyond) s->highest_recv = h.sq;
  dgb->next = NULL;
  *slot = dgb;
  s->recv_stored++;
  s->stats.bytes_received += dgb->len;
  if (h.dg_type == UDPTRANS_DG_DATA) s->data_received_total++;
  // The timer is only ever pulled forward here, so that an ack follows within one ack period even
  // when it was parked or set far ahead.
  if (s->next_timer_us - dgb->recv_time > UDPTRANS_ACK_PERIOD_US) {
    s->next_timer_us = dgb->recv_time + UDPTRANS_ACK_PERIOD_US;
    s->timer_interval_us = UDPTRANS_ACK_PERIOD_US;
  }
  if (h.dg_type == UDPTRANS_DG_DATA) udptrans_measure_recv_rate(s, h.flags, dgb->arrived_us, h.sq);
  // The packet took the last place of the window, place 31 of 32. Delivering and acknowledging at
  // once saves a sender that has used up its window from waiting for the timer.
  if (offset == (uint32_t)s->recv_window - 1) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_WINDOW_FILLED, 0xFFFF, 0xFFFF, 0, s->recv_window, 0, 0);
    udptrans_deliver_and_ack(s);
  }
  return NULL;
}

// Entry for every datagram, which must hold at least its type byte. Connects go first because
// their sender may not be the known peer; the rest must come from the peer's exact address. A
// first byte below 0x80 marks a session packet, others are control packets. Returns the buffer
// when the caller still owns it and NULL when the window kept it.
udptrans_dgb* udptrans_process_datagram(udptrans_session* s, udptrans_dgb* dgb) {
  uint8_t type = dgb->data[0];
  if (type == UDPTRANS_TP_CONNECT) {
    on_connect(s, dgb);
    return dgb;
  }
  if (!from_peer(s, dgb)) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SOURCE, 0xFFFF, 0xFFFF, type,
                   UDPTRANS_DROP_SOURCE_ADDRESS, 0, 0);
    return dgb;
  }
  // A keepalive that comes while ours are out answers them; answering it
  // again would have two probing peers bounce keepalives for ever.
  int probing = s->keepalives_out > 0;
  // Any datagram from the peer counts as a sign of life, even one that is dropped further on as
  // malformed or out of state.
  s->last_heard_us = dgb->recv_time;
  s->keepalives_out = 0;
  if (type < 0x80) return on_session_packet(s, dgb);
  UDPTRANS_TRACE(s, UDPTRANS_TR_ARRIVED, 0xFFFF, 0xFFFF, type, dgb->len, 0, 0);
  int st = s->state;
  switch (type) {
    case UDPTRANS_TP_ACK: on_ack(s, dgb); break;
    case UDPTRANS_TP_NAK: on_nak(s, dgb); break;
    case UDPTRANS_TP_ACK2: on_ack2(s, dgb); break;
    case UDPTRANS_TP_KEEPALIVE:
    case UDPTRANS_TP_SHUTDOWN:
    case UDPTRANS_TP_RESET: {
      // An idle session refuses all three types. Apart from that, a shutdown is refused only when
      // terminating, a keepalive or reset only when accepting.
      int refused = st == UDPTRANS_IDLE ||
                    (type == UDPTRANS_TP_SHUTDOWN ? st == UDPTRANS_TERMINATING : st == UDPTRANS_ACCEPTING);
      if (refused) {
        drop_transport(s, type, UDPTRANS_DROP_STATE);
      } else if (type == UDPTRANS_TP_KEEPALIVE && dgb->len != 1) {
        drop_transport(s, type, UDPTRANS_DROP_MALFORMED);
      } else if (type != UDPTRANS_TP_KEEPALIVE && !ending_proven(s, type, dgb)) {
        // Dropped, and a reset challenged.
      } else {
        UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, type, 0, 0, 0);
        if (type == UDPTRANS_TP_KEEPALIVE && !probing) send_single(s, UDPTRANS_TP_KEEPALIVE);
        if (type == UDPTRANS_TP_SHUTDOWN) on_shutdown(s);
        if (type == UDPTRANS_TP_RESET) on_reset(s);
      }
      break;
    }
    case UDPTRANS_TP_REDIRECT: on_redirect(s, dgb); break;
    case UDPTRANS_TP_PMTU: on_pmtu(s, dgb); break;
    // Someone reset the session in our name: nothing of ours to prove.
    case UDPTRANS_TP_CHALLENGE: drop_transport(s, type, UDPTRANS_DROP_STATE); break;
    default: drop_transport(s, 255, UDPTRANS_DROP_MALFORMED); break;
  }
  return dgb;
}

// ---- Keep-alive ----

void udptrans_keepalive_step(udptrans_session* s, int64_t now) {
  if (s->state != UDPTRANS_CONNECTED && s->state != UDPTRANS_CLOSE_PENDING) return;
  // A time not set yet or lying in the future starts the idle period from now, instead of sending
  // a keepalive at once or far too late.
  if (s->last_heard_us == 0 || s->last_heard_us > now) s->last_heard_us = now;
  int64_t due =
      s->keepalives_out > 0 ? s->next_keepalive_us : s->last_heard_us + UDPTRANS_KEEPALIVE_IDLE_US;
  if (now >= due) {
    // The limit is tested before sending, so the last keepalive also gets a full interval to be
    // answered before the session is given up as timed out.
    if (s->keepalives_out >= UDPTRANS_KEEPALIVE_PROBES) {
      udptrans_session_abort(s, errcode_make((unsigned long)ETIMEDOUT, ERRCODE_KIND_SOCKET));
      return;
    }
    send_single(s, UDPTRANS_TP_KEEPALIVE);
    s->keepalives_out++;
    int64_t interval = UDPTRANS_KEEPALIVE_ROUND_TRIPS * s->srtt_us;
    if (interval < UDPTRANS_KEEPALIVE_MIN_INTERVAL_US)
      interval = UDPTRANS_KEEPALIVE_MIN_INTERVAL_US;
    due = s->next_keepalive_us = now + interval;
  }
  // Makes sure the session's timer fires by the time the next step is due, without putting off an
  // earlier one.
  if (s->next_timer_us > due) s->next_timer_us = due;
}

// ---- Delivery to connections ----

enum { DELIVERED, STOP };

// The connection's queue takes the buffer over, and deliver_one reports that through *kept. The
// bytes counted leave out the header; the subtraction cannot wrap, as on_session_packet turns away
// datagrams shorter than a header.
static void append_received(udptrans_session* s, udptrans_connection* c, udptrans_dgb* d) {
  d->next = NULL;
  d->read_off = 0;
  d->conn = c->local_id;
  if (c->rq_tail)
    c->rq_tail->next = d;
  else
    c->rq_head = d;
  c->rq_tail = d;
  c->rq_count++;
  c->rq_bytes += d->len - UDPTRANS_HEADER_SIZE;
  s->recv_held++;
  udptrans_post_receive(s, c);
}

// Hands one in-order packet to its connection; *kept when the connection took the buffer.
// A packet the peer sent to the listener before it had our answer: it belongs
// to the connection accepted from its source, when there is one.
static udptrans_connection* opened_early(udptrans_session* s, udptrans_connection* listener,
                                         int src_cid) {
  // Looks for a live connection whose remote id is the packet's source. Without one the listener
  // comes back, and deliver_one then treats the packet as sent to the listener itself.
  for (int i = 0; i < s->conn_used; i++) {
    udptrans_connection* c = &s->conns[i];
    if (c != listener && c->remote_id == src_cid && c->state >= UDPTRANS_CONN_CONNECTED &&
        c->state <= UDPTRANS_CONN_CLOSE_WAIT)
      return c;
  }
  return listener;
}

static int deliver_one(udptrans_session* s, udptrans_dgb* d, int* kept) {
  udptrans_session_header h;
  udptrans_session_header_decode(d->data, d->len, &h);
  *kept = 0;
  // A packet that nobody can take still counts as delivered, here and in the other drops below. It
  // has used up a sequence number, and holding on to it would stop every connection of the
  // session.
  if (h.tgt_cid >= s->conn_used) {
    drop_session(s, &h, UDPTRANS_DROP_TARGET);
    return DELIVERED;
  }
  udptrans_connection* c = &s->conns[h.tgt_cid];
  if (c->state == UDPTRANS_CONN_LISTENING && h.dg_type != UDPTRANS_DG_CONNECT && s->early_open)
    c = opened_early(s, c, h.src_cid);
  if (c->state < UDPTRANS_CONN_LISTENING || c->state > UDPTRANS_CONN_CLOSE_WAIT) {
    // A connect for a connection that cannot take it is answered with a reset to its source id, so
    // the opener learns of the refusal. Other types are just dropped.
    if (h.dg_type == UDPTRANS_DG_CONNECT)
      udptrans_queue_control(s, c, UDPTRANS_DG_RESET, h.src_cid);
    else
      drop_session(s, &h, h.dg_type == UDPTRANS_DG_MEASUREMENT ? UDPTRANS_DROP_MEASUREMENT
                                                               : UDPTRANS_DROP_STATE);
    return DELIVERED;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_DEMUXED, h.tgt_cid, h.src_cid, h.dg_type, (int64_t)(uintptr_t)d,
                 h.sq, 0);
  int cs = c->state;
  switch (h.dg_type) {
    case UDPTRANS_DG_CONNECT:
      if (cs == UDPTRANS_CONN_LISTENING) {
        udptrans_accept_connection(s, c, &h);
        break;
      }
      if (c->unanswered && cs >= UDPTRANS_CONN_CONNECTED && cs <= UDPTRANS_CONN_CLOSE_WAIT) {
        // The answer to an early open: from now on its own id is addressed.
        c->unanswered = 0;
        c->remote_id = h.src_cid;
        break;
      }
      if (cs != UDPTRANS_CONN_CONNECTING) {
        drop_session(s, &h, UDPTRANS_DROP_STATE);
        break;
      }
      c->remote_id = h.src_cid;
      c->error = 0;
      udptrans_set_connection_state(s, c, UDPTRANS_CONN_CONNECTED);
      udptrans_post_send(s, c);
      break;
    case UDPTRANS_DG_DATA:
      if (cs != UDPTRANS_CONN_CONNECTED && cs != UDPTRANS_CONN_CLOSING) {
        drop_session(s, &h, UDPTRANS_DROP_STATE);
        break;
      }
      // The packet is not dropped, as the peer regards it as received once acknowledged. STOP
      // leaves it in its slot with next_expected unmoved, so packets for other connections wait
      // behind it too, until a later udptrans_deliver finds room.
      if (c->rq_count >= s->recv_queue_pkts) {
        UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_QUEUE_FULL, c->local_id, c->remote_id, 0, c->rq_count,
                       0, 0);
        s->delivery_blocked = 1;
        return STOP;
      }
      append_received(s, c, d);
      *kept = 1;
      break;
    case UDPTRANS_DG_SHUTDOWN:
      // In closing, the peer's shutdown completes the close. A connected one goes to close wait
      // instead, and one still connecting was refused, so its opener is woken through the send
      // side, as it is on success.
      if (cs == UDPTRANS_CONN_CLOSING) {
        udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSED);
      } else if (cs == UDPTRANS_CONN_CONNECTED) {
        udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSE_WAIT);
      } else if (cs == UDPTRANS_CONN_CONNECTING) {
        c->error = ECONNREFUSED;
        udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSE_WAIT);
        udptrans_post_send(s, c);
      } else {
        drop_session(s, &h, UDPTRANS_DROP_STATE);
        break;
      }
      udptrans_post_receive(s, c);
      break;
    case UDPTRANS_DG_RESET:
      // Our side has already closed, so there is nobody left to tell and the connection is
      // released at once. In the other states that take a reset the connection stays, with its
      // error set for the waiter that is posted.
      if (cs == UDPTRANS_CONN_CLOSING) {
        udptrans_release_connection(s, c);
      } else if (cs == UDPTRANS_CONN_CONNECTED) {
        c->error = ECONNRESET;
        udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSE_WAIT);
        udptrans_post_receive(s, c);
      } else if (cs == UDPTRANS_CONN_CONNECTING) {
        c->error = ECONNREFUSED;
        udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSED);
        udptrans_post_send(s, c);
      } else {
        drop_session(s, &h, UDPTRANS_DROP_STATE);
      }
      break;
    default: s->delivery_blocked = 2; return STOP;
  }
  return DELIVERED;
}

// Hands the in-order packets to their connections; returns how many went.
int udptrans_deliver(udptrans_session* s) {
  int n = 0;
  // Cleared on each run and set again by deliver_one when it stops: 1 for a full receive queue, 2
  // for a packet type that its switch does not handle.
  s->delivery_blocked = 0;
  for (;;) {
    udptrans_dgb** slot = slot_of(s, s->next_expected);
    // No slot, or an empty one, is the first gap: what lies behind it stays stored until the
    // missing packet arrives.
    if (!slot || !*slot) return n;
    udptrans_dgb* d = *slot;
    int kept;
    if (deliver_one(s, d, &kept) == STOP) return n;
    *slot = NULL;
    s->recv_stored--;
    // Buffers that no connection kept are released here, after their slot has been emptied, so the
    // window never points to a released one.
    if (!kept) udptrans_dgb_release_list(s, d);
    s->next_expected = udptrans_seq_add(s->next_expected, 1);
    n++;
  }
}
