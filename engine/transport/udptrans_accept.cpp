// The accepting side of a reliable UDP session: the answer to a transport
// connect, the handshake ack, path MTU determination as server, and the
// listening connection 0 that takes the peer's connections.
//
// The caller's listening socket received the first transport connect and
// decided the session is wanted; the session answers from its own socket,
// which the caller has bound to the same port and connected to the peer.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

// Moves the server half of a session through its states: a valid connect takes it from ACCEPTING
// to WAIT_ACCEPT_COMPLETE, the peer's ack to PMTU_SERVER, and the final probe the peer sends back
// to CONNECTED. accept_locked feeds the connect, and the ack if there is one, through the normal
// datagram path on the caller's thread, then starts the session's threads and sleeps in
// wait_state. Until the session is connected, next_send_us holds when the answer or the final is
// due again, and s->accept keeps the counters and the probe results. The public session calls take
// s->lock; the handlers do not take it themselves.
static const int64_t kAnswerIntervalUs = 3000000;
static const int kMaxAnswers = 11;
// Also how long PMTU_SERVER waits for a first echo; with none by then, the final goes out with the
// payload already agreed.
static const int64_t kPmtuWaitUs = 30000000;
static const int64_t kEchoWaitUs = 200000;
static const int kMaxFinals = 20;
// Together with kFallbackBandwidth this is one figure in two forms: 1000000 / 250 us = 4000
// packets per second. Change both or neither.
static const int kMinSendIntervalUs = 250;
static const uint32_t kFallbackBandwidth = 4000;
// Ascending order matters: start_pmtu_server stops at the first size the interface refuses, and
// udptrans_accept_on_pmtu takes the last probe sent to be the largest.
static const int kProbeSizes[] = {528, 1024, 1352, 1430, 1464};

static uint32_t sock_error(int err) { return errcode_make((unsigned long)err, ERRCODE_KIND_SOCKET); }

// A peer_len of 0 means no peer has been recorded, and then nothing matches.
static int from_peer(udptrans_session* s, const udptrans_dgb* dgb) {
  return s->peer_len > 0 && sockaddr_equal((const struct sockaddr*)&dgb->from,
                                           (const struct sockaddr*)&s->peer_addr) == 0;
}

// What the accepting side agrees to for a connect, decided from the connect
// and its own path MTU setting and payload alone: a listening socket that
// answers before any session exists (udptrans_answer_connect) and the
// session it makes later agree by construction.
typedef struct answer_terms {
  // send_answer fills this struct by position, so adding or reordering a field here must be
  // matched there.
  int version, payload, pmtu_on, early_open, reset_proof, connect_in_ack;
  uint32_t window;
} answer_terms;

// 0 when the connect cannot be served (answered with a transport reset).
static int terms_of(const udptrans_connect_packet* p, int own_pmtu, int own_payload,
                    answer_terms* t) {
  int payload = p->payload > (int)UDPTRANS_MAX_PAYLOAD ? (int)UDPTRANS_MAX_PAYLOAD : p->payload;
  int peer_pmtu = (p->flags & UDPTRANS_CONNECT_FLAG_PMTU) != 0;
  t->pmtu_on = own_pmtu && peer_pmtu;
  if (t->pmtu_on)
    payload = UDPTRANS_PMTU_PEER_PAYLOAD;
  else if (!own_pmtu && peer_pmtu && payload < own_payload)
    payload = own_payload;
  t->payload = payload;
  // A peer with a newer protocol is answered with our version, an older one with its own.
  t->version = p->protocol_vers > (int)UDPTRANS_PROTOCOL_VERSION ? (int)UDPTRANS_PROTOCOL_VERSION
                                                                 : p->protocol_vers;
  t->early_open = (p->flags & UDPTRANS_CONNECT_FLAG_EARLY_OPEN) != 0;
  t->reset_proof = (p->flags & UDPTRANS_CONNECT_FLAG_RESET_PROOF) != 0;
  t->connect_in_ack = (p->flags & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK) != 0;
  const uint32_t most = UDPTRANS_MAX_WINDOW;
  // A window of 0 would let nothing through, so it becomes 1; larger requests are cut to
  // UDPTRANS_MAX_WINDOW.
  t->window = p->win_size < 1 ? 1 : p->win_size > most ? most : p->win_size;
  return t->version >= UDPTRANS_VERSION_MIN && payload >= 1 && payload <= UDPTRANS_MAX_PAYLOAD;
}

// The answer to `peer`'s connect under terms `t`; its length.
static size_t encode_answer(const answer_terms* t, uint32_t initial_sq,
                            const udptrans_connect_packet* peer, const char* local_host,
                            int local_port, uint8_t out[UDPTRANS_CONNECT_SIZE]) {
  udptrans_connect_packet p;
  // Fields not set below travel as zero.
  memset(&p, 0, sizeof p);
  p.protocol_vers = (uint8_t)t->version;
  p.payload = (uint16_t)t->payload;
  p.initial_sq = initial_sq;
  p.win_size = t->window;
  p.bandwidth = UDPTRANS_BANDWIDTH_SENT;
  p.flags =
      (uint16_t)(UDPTRANS_CONNECT_FLAG_ANSWER | (t->pmtu_on ? UDPTRANS_CONNECT_FLAG_PMTU : 0) |
                 (t->early_open ? UDPTRANS_CONNECT_FLAG_EARLY_OPEN : 0) |
                 (t->reset_proof ? UDPTRANS_CONNECT_FLAG_RESET_PROOF : 0) |
                 (t->connect_in_ack ? UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK : 0));
  // The two ends are swapped: our port and host become the source, and what the peer called its
  // source becomes the target.
  p.src_port = (uint16_t)local_port;
  p.tgt_port = peer->src_port;
  snprintf(p.src_host, sizeof p.src_host, "%s", local_host);
  memcpy(p.tgt_host, peer->src_host, sizeof p.tgt_host);
  memcpy(p.connect_tag, peer->connect_tag, sizeof p.connect_tag);
  size_t n = udptrans_connect_encode(&p, out);
  // Versions before 7 have no tag field.
  return t->version < UDPTRANS_VERSION_CONNECT_TAG ? (size_t)UDPTRANS_CONNECT_SIZE_V6 : n;
}

// Rebuilds the terms from the session's fields, so a repeated answer states the same as the first.
// The count and the next due time are set before sending, so an answer that fails to leave still
// uses up an attempt and is tried again after kAnswerIntervalUs.
static void send_answer(udptrans_session* s) {
  answer_terms t = {s->protocol_vers,        s->payload,     s->pmtu_on,
                    s->early_open,           s->reset_proof, s->connect_in_ack,
                    (uint32_t)s->recv_window};
  udptrans_connect_packet peer;
  memset(&peer, 0, sizeof peer);
  peer.src_port = s->peer_port;
  // These copies read the packet field's full size, so the session's buffers must be at least that
  // large.
  memcpy(peer.src_host, s->peer_host, sizeof peer.src_host);
  memcpy(peer.connect_tag, s->connect_tag, sizeof peer.connect_tag);
  uint8_t out[UDPTRANS_CONNECT_SIZE];
  size_t n = encode_answer(&t, s->initial_sq, &peer, s->local_host, s->local_port, out);
  s->accept.answers++;
  s->next_send_us = udptrans_now_us(s) + kAnswerIntervalUs;
  // The listening socket sent the first one already.
  if (s->accept.answered_before) {
    s->accept.answered_before = 0;
    return;
  }
  if (udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len) <= 0) return;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0, out[18] << 8 | out[19], UDPTRANS_TP_CONNECT, t.version,
                 UDPTRANS_BANDWIDTH_SENT, s->initial_sq);
}

// Keeps nothing about the peer. The own settings passed to terms_of are path MTU on and the
// default payload, so a session set up otherwise could agree to different terms than this answer
// promised. Nothing is written to out when it returns 0.
size_t udptrans_answer_connect(const uint8_t* connect, size_t len, uint32_t initial_sq,
                               const char* local_host, int local_port, uint8_t* out) {
  udptrans_connect_packet p;
  answer_terms t;
  // The length test must come first, since connect[1] is read before the decoder checks the
  // datagram.
  if (len < 3 || connect[1] < UDPTRANS_VERSION_MIN || !udptrans_connect_decode(connect, len, &p) ||
      p.initial_sq > UDPTRANS_SEQ_MASK || p.cnct_sq >= UDPTRANS_ACK_RECORDS ||
      !terms_of(&p, 1, UDPTRANS_DEFAULT_PAYLOAD, &t))
    return 0;
  char host[RESOLVER_NAME_SIZE] = "";
  if (!local_host) get_local_host_name(host);
  return encode_answer(&t, initial_sq & UDPTRANS_SEQ_MASK, &p, local_host ? local_host : host,
                       local_port, out);
}

// Needs the same connect and initial_sq that the answer was made from. initial_sq must already be
// within UDPTRANS_SEQ_MASK: the answer carried it masked, and the comparison with newer versions
// does not mask it again.
int udptrans_ack_proves_answer(const uint8_t* connect, size_t len, uint32_t initial_sq,
                               const uint8_t* ack, size_t ack_len) {
  udptrans_connect_packet p;
  udptrans_ack_packet a;
  if (!udptrans_connect_decode(connect, len, &p) || !udptrans_ack_decode(ack, ack_len, &a))
    return 0;
  // What accept_on_ack expects of the handshake ack.
  uint32_t expected = p.protocol_vers >= UDPTRANS_VERSION_ACK_BANDWIDTH
                          ? initial_sq
                          : udptrans_seq_add(initial_sq, UDPTRANS_SEQ_MASK);
  return a.data_sq == expected;
}

// Answers go to the address the datagram came from; the host name and port in the connect are kept
// only to be echoed back.
static void take_peer(udptrans_session* s, const udptrans_dgb* dgb, const udptrans_connect_packet* p) {
  snprintf(s->peer_host, sizeof s->peer_host, "%s", p->src_host);
  s->peer_port = p->src_port;
  memcpy(&s->peer_addr, &dgb->from, sizeof s->peer_addr);
  s->peer_len = dgb->from_len;
  snprintf(s->connect_tag, sizeof s->connect_tag, "%s", p->connect_tag);
}

// The first connect fixes the peer and the terms. A later one from the same peer only repeats the
// answer, and only while the handshake ack is outstanding; in later states the ack has shown that
// the answer arrived.
void udptrans_accept_on_connect(udptrans_session* s, udptrans_dgb* dgb) {
  if (s->state != UDPTRANS_ACCEPTING) {
    // The peer repeated its connect: our answer was lost.
    if (!from_peer(s, dgb)) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SOURCE, 0xFFFF, 0xFFFF, UDPTRANS_TP_CONNECT,
                     UDPTRANS_DROP_SOURCE_ADDRESS, 0, 0);
    } else if (s->state == UDPTRANS_WAIT_ACCEPT_COMPLETE) {
      send_answer(s);
    }
    return;
  }
  udptrans_connect_packet p;
  if (!udptrans_read_connect(s, dgb, &p)) return;
  answer_terms t;
  // Reads s->pmtu_on as our own wish; the next line overwrites it with what both sides agreed.
  terms_of(&p, s->pmtu_on, s->payload, &t);
  s->pmtu_on = t.pmtu_on;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, p.cnct_sq, p.flags, UDPTRANS_TP_CONNECT, p.protocol_vers,
                 p.bandwidth, p.initial_sq);
  take_peer(s, dgb, &p);
  s->early_open = t.early_open;
  s->reset_proof = t.reset_proof;
  s->connect_in_ack = t.connect_in_ack;
  // Only for a peer whose connect was valid: the calling side sizes its own
  // when it connects.
  udptrans_size_socket_buffers(s);
  udptrans_set_session_state(s, UDPTRANS_WAIT_ACCEPT_COMPLETE);
  if (!udptrans_apply_connect_params(s, t.version, t.payload, p.win_size, p.initial_sq)) {
    udptrans_send_reset(s, (struct sockaddr*)&dgb->from, dgb->from_len);
    // Back in ACCEPTING, the session looks unanswered to accept_locked, which then resets it and
    // reports an error.
    udptrans_set_session_state(s, UDPTRANS_ACCEPTING);
    return;
  }
  // Nothing to acknowledge before the handshake ack.
  s->next_timer_us = udptrans_now_us(s) + kPmtuWaitUs;
  send_answer(s);
}

// Forbids fragmentation so that a probe too large for the path is lost.
static void forbid_fragments(udptrans_session* s) {
  // Used for both families: Linux gives IPV6_PMTUDISC_DO the same value. With it set, the kernel
  // refuses datagrams larger than the MTU it knows, which is how send_probe learns that a size
  // cannot leave.
  int value = IP_PMTUDISC_DO;
  int level = s->family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = s->family == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  // Failure is only traced, and probing goes on.
  if (setsockopt(s->sock, level, option, &value, sizeof value) != 0)
    UDPTRANS_TRACE(s, UDPTRANS_TR_PMTU, 0xFFFF, 0xFFFF, UDPTRANS_PMTU_STEP_NO_DF, 0, 0, 0);
}

// 1 when the probe left; 0 when the interface refused its size.
static int send_probe(udptrans_session* s, int size) {
  // The sequence number is used up even if the send fails, but last_probe_sq below moves only for
  // probes that left. If 1430 is refused, it stays on the last 1352 probe, so that probe's echo
  // can still end the wait early.
  udptrans_pmtu_packet probe = {UDPTRANS_PMTU_PROBE, ++s->pmtu_sq, (uint16_t)size};
  uint8_t out[UDPTRANS_MAX_PACKET];
  size_t n = udptrans_pmtu_encode(&probe, out);
  if (udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len) <= 0) return 0;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_PMTU, probe.pmtu_sq, size, 0);
  s->accept.last_probe_sq = probe.pmtu_sq;
  s->accept.probes_sent++;
  s->accept.probe_bytes += (int64_t)n;
  return 1;
}

static void start_pmtu_server(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  s->next_send_us = s->next_timer_us = now + kPmtuWaitUs;
  s->send_interval_us = 200000;
  udptrans_set_session_state(s, UDPTRANS_PMTU_SERVER);
  UDPTRANS_TRACE(s, UDPTRANS_TR_PMTU, 0xFFFF, 0xFFFF, UDPTRANS_PMTU_STEP_START, 0, 0, 0);
  forbid_fragments(s);
  s->accept.probe_bytes = 0;
  // Taken before the first probe, so the span link_speed measures includes sending them.
  s->accept.start_us = now;
  s->accept.best_payload = 0;
  if (s->pmtu_on) {
    for (int size : kProbeSizes) {
      if (!send_probe(s, size)) break;
      // Each size goes out twice, so one lost datagram does not rule the size out.
      send_probe(s, size);
    }
  } else {
    // The payload is already settled here; the two probes still let the echoes show the link
    // speed.
    send_probe(s, s->payload);
    send_probe(s, s->payload);
  }
}

// Takes the ack that completes the handshake; one naming any other sequence is dropped without
// effect. The peer's round trip time and window become the starting values, and path MTU
// determination begins, except with versions that lack it, which are connected at once.
void udptrans_accept_on_ack(udptrans_session* s, const udptrans_ack_packet* p) {
  uint32_t expected = s->protocol_vers >= UDPTRANS_VERSION_ACK_BANDWIDTH
                          ? s->next_send_sq
                          : udptrans_seq_add(s->next_send_sq, UDPTRANS_SEQ_MASK);
  // The same rule as in udptrans_ack_proves_answer; change them together, or a proven peer's ack
  // would be ignored here.
  if (p->data_sq != expected) return;
  int64_t rtt = p->rtt < UDPTRANS_MAX_PEER_RTT_US ? (int64_t)p->rtt : UDPTRANS_MAX_PEER_RTT_US;
  // The caller's handshake sample, taken against its connect, is ours too:
  // the echoes' timing leaves it out of the link speed. Kept as measured,
  // since raising it to the floor would cut the echoes' span on a fast path.
  s->handshake_rtt_us = rtt;
  if (rtt < UDPTRANS_MIN_RTT_US) rtt = UDPTRANS_MIN_RTT_US;
  s->peer_rtt_us = rtt;
  udptrans_rtt_restart(s, rtt);
  const uint32_t most = UDPTRANS_MAX_WINDOW;
  uint32_t w = p->win_size < 1 ? 1 : p->win_size > most ? most : p->win_size;
  s->send_window = s->recv_window = (int)w;
  // Matters only for peers without path MTU determination; start_pmtu_server replaces it with its
  // own wait.
  s->next_timer_us = udptrans_now_us(s) + 3000000;
  udptrans_send_ack2(s, p->ack_sq);
  if (s->protocol_vers < UDPTRANS_VERSION_PMTU)
    udptrans_become_connected(s);
  else
    start_pmtu_server(s);
}

// Handles two kinds of packet: an echo of one of our probes, which shows that its size crosses the
// path, and the peer's final, which settles the payload and connects the session.
void udptrans_accept_on_pmtu(udptrans_session* s, const udptrans_pmtu_packet* p, int64_t recv_time) {
  int final = (p->flags & UDPTRANS_PMTU_FINAL) != 0;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVED, 0xFFFF, 0xFFFF, UDPTRANS_TP_PMTU, p->pmtu_sq,
                 p->payload_size, final);
  int size = p->payload_size > (int)UDPTRANS_MAX_PAYLOAD ? (int)UDPTRANS_MAX_PAYLOAD : p->payload_size;
  if (final) {
    // Without a usable size the session stays in PMTU_SERVER, and our final is sent again when
    // due.
    if (size < 1) return;
    UDPTRANS_TRACE(s, UDPTRANS_TR_PMTU, 0xFFFF, 0xFFFF, UDPTRANS_PMTU_STEP_DONE,
                   s->send_interval_us, size, 0);
    // The final's size replaces whatever the echoes raised the payload to, so this may also lower
    // it.
    s->payload = size;
    s->tracer.payload = size;
    UDPTRANS_TRACE(s, UDPTRANS_TR_PAYLOAD_SIZE, 0xFFFF, 0xFFFF, 0, size, 0, 0);
    udptrans_size_recv_window(s, UDPTRANS_WIN_PMTU_DONE);
    s->send_window = s->recv_window;
    s->rr_start_us = 0;
    udptrans_become_connected(s);
    udptrans_deliver_and_ack(s);
    return;
  }
  if (size > s->accept.best_payload) s->accept.best_payload = size;
  if (size > s->payload) s->payload = size;
  s->accept.echoes++;
  s->accept.last_echo_us = recv_time;
  int64_t now = udptrans_now_us(s);
  // Each echo restarts a 200 ms quiet period, after which the final is due.
  s->next_send_us = s->next_timer_us = now + kEchoWaitUs;
  // The last probe is the largest: once it is back, an echo of a smaller one
  // still missing (lost on a lossy path) tells nothing more, and waiting for
  // it would cost the whole echo wait.
  if (p->pmtu_sq == s->accept.last_probe_sq) {
    s->next_send_us = now;
    udptrans_wake_now(s);
  }
}

// The link speed the echoes show, in packets per second (0: none).
static uint32_t link_speed(udptrans_session* s) {
  const udptrans_accept_state* a = &s->accept;
  int64_t handshake = s->handshake_rtt_us > 10000 ? s->handshake_rtt_us - 10000 : 0;
  int64_t span = a->last_echo_us - a->start_us - handshake;
  if (a->echoes == 0 || span <= 0) return 0;
  double per_second = (double)a->probe_bytes * 1e6 / (double)span / (double)(s->payload + 8);
  // Rounds up, so a slow link does not come out as 0, which means no measurement. The 4e9 cap also
  // keeps 1000000 + f - 1 in send_final within 32 bits.
  return per_second >= 4e9 ? 4000000000u : (uint32_t)(per_second + 0.999);
}

// Tells the peer the payload found and sets our sending pace. It is sent again, with a new
// sequence number, after the smoothed round trip plus 200 ms, until the peer's final arrives; the
// call after kMaxFinals sends aborts the session with ETIMEDOUT.
static void send_final(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  if (++s->accept.finals > kMaxFinals) {
    udptrans_session_abort(s, sock_error(ETIMEDOUT));
    return;
  }
  uint32_t f = link_speed(s);
  // Rounds up so the pace never exceeds the measured speed: 500 packets per second gives 2000 us.
  // A speed of 5000 would give 200 us, below the minimum, and becomes 250 us and 4000; no
  // measurement (0) ends the same way.
  int64_t interval = f ? (1000000 + f - 1) / f : 0;
  if (interval < kMinSendIntervalUs) {
    interval = kMinSendIntervalUs;
    f = kFallbackBandwidth;
  }
  s->send_interval_us = interval;
  s->link_interval_us = interval;
  s->recv_bandwidth = (int32_t)(f > 0x7FFFFFFF ? 0x7FFFFFFF : f);
  udptrans_update_rate_limits(s);
  int size = s->accept.best_payload > 0 ? s->accept.best_payload : s->payload;
  udptrans_pmtu_packet final = {UDPTRANS_PMTU_FINAL, ++s->pmtu_sq, (uint16_t)size};
  uint8_t out[UDPTRANS_MAX_PACKET];
  size_t n = udptrans_pmtu_encode(&final, out);
  // The figures go into the probe's body, so they are written only when the payload has room for
  // them and the peer agreed to early open.
  if (s->early_open && size >= UDPTRANS_PMTU_FIGURES_SIZE) {
    uint8_t* figures = out + UDPTRANS_PMTU_HEADER_SIZE;
    be32_write(figures, (uint32_t)s->srtt_us);
    be32_write(figures + 4, (uint32_t)udptrans_window_after_pmtu(s));
    be32_write(figures + 8, (uint32_t)s->recv_bandwidth);
  }
  if (udptrans_sendto(s, out, n, (struct sockaddr*)&s->peer_addr, s->peer_len) > 0)
    UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_PMTU, final.pmtu_sq, size, 1);
  s->next_send_us = s->next_timer_us = now + s->srtt_us + kEchoWaitUs;
}

// Does nothing in other states. An answer repeated because the peer repeated its connect counts
// towards kMaxAnswers too.
void udptrans_accept_send_phase(udptrans_session* s) {
  if (s->state == UDPTRANS_WAIT_ACCEPT_COMPLETE) {
    if (s->accept.answers >= kMaxAnswers)
      udptrans_session_abort(s, sock_error(ETIMEDOUT));
    else
      send_answer(s);
  } else if (s->state == UDPTRANS_PMTU_SERVER) {
    send_final(s);
  }
}

// ---- Connection 0 ----

void udptrans_accept_connection(udptrans_session* s, udptrans_connection* listener,
                                const udptrans_session_header* h) {
  if (s->accept.pending_cid >= 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SESSION, h->tgt_cid, h->src_cid, h->dg_type,
                   UDPTRANS_DROP_LISTEN_FULL, h->sq, 0);
    udptrans_queue_control(s, listener, UDPTRANS_DG_RESET, h->src_cid);
    return;
  }
  int slot = udptrans_take_connection_slot(s);
  if (slot < 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_SESSION, h->tgt_cid, h->src_cid, h->dg_type,
                   UDPTRANS_DROP_NO_CONNECTION, h->sq, 0);
    udptrans_queue_control(s, listener, UDPTRANS_DG_RESET, h->src_cid);
    return;
  }
  udptrans_connection* c = &s->conns[slot];
  c->remote_id = h->src_cid;
  // Our own connect, naming the peer's id, is the reply that opens the stream at its end.
  if (udptrans_queue_control(s, c, UDPTRANS_DG_CONNECT, h->src_cid) != 0) return;
  udptrans_set_connection_state(s, c, UDPTRANS_CONN_CONNECTED);
  s->accept.pending_cid = slot;
  // Wakes a udptrans_accept sleeping in wait_state.
  event_set(s->event);
}

// ---- The calls ----

static int error_or(udptrans_session* s, int fallback) {
  // s->error may hold a packed error code; callers want the plain errno inside it.
  return s->error ? (int)ERRCODE_VALUE(s->error) : fallback;
}

// Call with s->lock held; it is released only while sleeping and held again on return. A wakeup
// proves nothing by itself, so the condition is tested again each time round. done is tested
// first, so a connection already pending is still handed out after the session starts to close.
static int wait_state(udptrans_session* s, int64_t deadline, int (*done)(udptrans_session*)) {
  for (;;) {
    if (done(s)) return 0;
    if (s->state == UDPTRANS_TERMINATING || s->state == UDPTRANS_IDLE ||
        s->state >= UDPTRANS_CLOSE_PENDING)
      return error_or(s, ECONNABORTED);
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - udptrans_now_us(s);
      if (left <= 0) return ETIMEDOUT;
      // Rounds up to whole milliseconds: with 1 us left it waits 1 ms instead of spinning on a
      // zero wait.
      wait_ms = (int)((left + 999) / 1000);
    }
    lock_release(s->lock);
    int rc = event_wait(s->event, wait_ms);
    lock_acquire(s->lock, -1);
    if (rc != THREAD_WAIT_DONE && rc != THREAD_WAIT_TIMEOUT) return ECONNABORTED;
  }
}

static int is_connected(udptrans_session* s) { return s->state == UDPTRANS_CONNECTED; }
static int has_pending(udptrans_session* s) { return s->accept.pending_cid >= 0; }

static int64_t deadline_of(udptrans_session* s, int timeout_ms) {
  // The 64-bit product matters: 3000000 ms is 3000000000 us, more than an int holds. -1 means no
  // deadline to wait_state.
  return timeout_ms >= 0 ? udptrans_now_us(s) + (int64_t)timeout_ms * 1000 : -1;
}

void udptrans_accept_listen(udptrans_session* s) {
  udptrans_connection* listener = &s->conns[0];
  memset(listener, 0, sizeof *listener);
  // Ids are one byte, so this matches no peer connection.
  listener->remote_id = 0xFFFF;
  s->conn_used = 1;
  udptrans_set_connection_state(s, listener, UDPTRANS_CONN_LISTENING);
  memset(&s->accept, 0, sizeof s->accept);
  // Must follow the memset: 0 is a valid id, so only a negative value means nothing is pending.
  s->accept.pending_cid = -1;
  s->terminate = 0;
  s->reset_proof = 0;
  s->connect_in_ack = 0;
  s->challenged_us = 0;
  udptrans_reset_window_state(s);
  if (s->pmtu_on) s->payload = UDPTRANS_DEFAULT_PAYLOAD;
  // Marks the handshake as running; accept_locked reads it as no particular error.
  s->error = EINPROGRESS;
  udptrans_set_session_state(s, UDPTRANS_ACCEPTING);
}

// Hands `bytes` to the session as a datagram from `from`: 0, or ENOMEM.
static int take_datagram(udptrans_session* s, const uint8_t* bytes, size_t len,
                         const struct sockaddr* from, socklen_t from_len) {
  udptrans_dgb* dgb = udptrans_dgb_alloc(s, 1);
  if (!dgb) return ENOMEM;
  memcpy(dgb->data, bytes, len);
  dgb->len = (uint16_t)len;
  memset(&dgb->from, 0, sizeof dgb->from);
  memcpy(&dgb->from, from, from_len);
  dgb->from_len = from_len;
  dgb->recv_time = dgb->arrived_us = udptrans_now_us(s);
  dgb->next = NULL;
  udptrans_dgb* back = udptrans_process_datagram(s, dgb);
  // Whatever udptrans_process_datagram hands back is ours to release.
  if (back) udptrans_dgb_release_list(s, back);
  return 0;
}

// The peer's proof that it got the listening socket's answer: that answer's
// initial sequence and the ack naming it.
typedef struct answered {
  uint32_t initial_sq;
  const uint8_t* ack;
  size_t ack_len;
} answered;

static int accept_locked(udptrans_session* s, const uint8_t* connect, size_t len,
                         const struct sockaddr* from, socklen_t from_len, int timeout_ms,
                         const answered* before) {
  // Catches an abort that came before this call began.
  if (s->accept_aborted) return ECONNABORTED;
  // The session must be unused: no thread running and no connection slot taken.
  if (s->state != UDPTRANS_IDLE || s->udp_thread >= 0 || s->conn_used != 0) return EISCONN;
  if (len < 1 || len > UDPTRANS_MAX_PACKET ||
      from_len > (socklen_t)sizeof(struct sockaddr_storage) ||
      (before && (before->ack_len < 1 || before->ack_len > UDPTRANS_MAX_PACKET)))
    return EINVAL;
  // Where the listening socket's answer started our sequence.
  if (before) s->initial_sq = before->initial_sq & UDPTRANS_SEQ_MASK;
  udptrans_accept_listen(s);
  // Set after udptrans_accept_listen, which clears s->accept, and before the connect is processed,
  // which is when send_answer reads it.
  s->accept.answered_before = before != NULL;
  if (take_datagram(s, connect, len, from, from_len) != 0) return ENOMEM;
  if (before && s->state == UDPTRANS_WAIT_ACCEPT_COMPLETE &&
      take_datagram(s, before->ack, before->ack_len, from, from_len) != 0)
    return ENOMEM;
  // A matching ack has already moved the session on to PMTU_SERVER, or straight to CONNECTED for a
  // peer without path MTU determination. An ack that does not match leaves WAIT_ACCEPT_COMPLETE,
  // which fails here.
  int answered_state = before ? s->state == UDPTRANS_PMTU_SERVER || s->state == UDPTRANS_CONNECTED
                              : s->state == UDPTRANS_WAIT_ACCEPT_COMPLETE;
  if (!answered_state) {
    int err = s->error != EINPROGRESS && s->error ? error_or(s, EPROTO) : EPROTO;
    udptrans_session_reset(s);
    return err;
  }
  // Threads start only once the connect has been accepted, so a refused one never costs any.
  s->udp_thread = thread_create(udptrans_thread, s);
  if (s->udp_thread >= 0) s->timer_thread = thread_create(udptrans_wakeup_thread, s);
  if (s->udp_thread < 0 || s->timer_thread < 0) {
    udptrans_session_reset(s);
    return ENOMEM;
  }
  udptrans_wake_now(s);
  int err = wait_state(s, deadline_of(s, timeout_ms), is_connected);
  if (err) udptrans_session_reset(s);
  return err;
}

int udptrans_session_accept(udptrans_session* s, const uint8_t* connect, size_t len,
                            const struct sockaddr* from, socklen_t from_len, int timeout_ms) {
  lock_acquire(s->lock, -1);
  int err = accept_locked(s, connect, len, from, from_len, timeout_ms, NULL);
  lock_release(s->lock);
  // Set after the lock is released, so the release cannot overwrite it.
  if (err) errno = err;
  return err ? -1 : 0;
}

int udptrans_session_accept_answered(udptrans_session* s, const uint8_t* connect, size_t len,
                                     uint32_t initial_sq, const uint8_t* ack, size_t ack_len,
                                     const struct sockaddr* from, socklen_t from_len,
                                     int timeout_ms) {
  answered before = {initial_sq, ack, ack_len};
  lock_acquire(s->lock, -1);
  int err = accept_locked(s, connect, len, from, from_len, timeout_ms, &before);
  lock_release(s->lock);
  if (err) errno = err;
  return err ? -1 : 0;
}

// A timeout of 0 polls: a pending connection is returned, otherwise ETIMEDOUT at once. Taking the
// id frees the single pending place, so the peer's next connect can be accepted.
int udptrans_accept(udptrans_session* s, int timeout_ms) {
  lock_acquire(s->lock, -1);
  int err =
      s->accept_aborted ? ECONNABORTED : wait_state(s, deadline_of(s, timeout_ms), has_pending);
  int cid = err ? -1 : s->accept.pending_cid;
  if (!err) s->accept.pending_cid = -1;
  lock_release(s->lock);
  if (err) errno = err;
  return cid;
}

void udptrans_session_abort_accept(udptrans_session* s) {
  lock_acquire(s->lock, -1);
  // Never cleared here, so accept calls that begin later fail as well. An idle session has nothing
  // to abort and gets only the flag.
  s->accept_aborted = 1;
  if (s->state != UDPTRANS_IDLE && s->state != UDPTRANS_TERMINATING)
    udptrans_session_abort(s, sock_error(ECONNABORTED));
  event_set(s->event);
  lock_release(s->lock);
}
