// The sending side: pacing session packets onto the socket, keeping each
// one until the peer acknowledges it, re-sending what the peer reports lost
// (and the last packet when the acks stop), and moving the send window.
//
// Acks and naks come from the network: an ack for a packet never sent, or a
// nak naming one, is discarded and counted, never used.
#include <errno.h>
#include <string.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

static uint32_t sock_error(int err) { return errcode_make((unsigned long)err, ERRCODE_KIND_SOCKET); }

void udptrans_send_reset_state(udptrans_session* s) {
  udptrans_slots_free(s, &s->sslots);
  s->unacked = 0;
  s->have_last_ack = 0;
  s->peer_window_filled = 0;
  s->loss_head = s->loss_len = 0;
  s->have_failed_resend = 0;
  s->resend_us = 0;
  s->stalled = 0;
  s->stall_start_us = s->stalled_total_us = 0;
  s->pace_rem_ns = s->owed_ns = 0;
  s->paced_until_us = 0;
  s->out_n = 0;
  s->report_us = 0;
  s->report_sent = s->report_resent = s->report_queued = 0;
  memset(s->report_ring, 0, sizeof s->report_ring);
  s->report_count = 0;
  s->tickle_count = 0;
  s->link_interval_us = 250;
  s->sr_cur = s->sr_oldest = 0;
  s->sr_length_us = 100000;
  s->sr_probe_period = 5;
  s->sr_suppress = s->sr_probe_out = s->sr_await = 0;
  s->sr_quickstart = UDPTRANS_QUICKSTART_BURST;
  s->sr_probe_streak = 0;
  s->sr_away_repeats = 0;
  s->sr_loss_n = 0;
  s->sr_rtt_floor_us = 0;
  s->sr_random_loss = 0;
  s->sr_random_n = 0;
  s->sr_queued = 0;
  if (s->sr) memset(s->sr, 0, sizeof(udptrans_rate_interval) * UDPTRANS_RATE_INTERVALS);
}

static int64_t batch_spacing(udptrans_session* s) {
  int64_t b = s->peer_rtt_us + 20000;
  return b > s->send_interval_us ? b : s->send_interval_us;
}

static int in_flight(udptrans_session* s, uint32_t sq) {
  return udptrans_seq_distance(s->oldest_unacked, sq) < s->unacked;
}

int udptrans_send_dgb(udptrans_session* s, udptrans_dgb* d) {
  uint32_t sq = be32_read(d->data + UDPTRANS_SQ_AT);
  if (d->sends >= UDPTRANS_MAX_TRANSMISSIONS) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RETRANSMISSIONS_EXCEEDED, d->data[UDPTRANS_SRC_CID_AT],
                   d->data[UDPTRANS_TGT_CID_AT], d->data[UDPTRANS_DG_TYPE_AT], 0, sq, 0);
    udptrans_session_abort(s, sock_error(ECONNABORTED));
    return -1;
  }
  int rc = udptrans_send_batched(s, d->data, d->len);
  if (rc <= 0) return rc;
  d->sends++;
  UDPTRANS_TRACE(s, UDPTRANS_TR_TRANSMITTED, d->data[UDPTRANS_SRC_CID_AT],
                 d->data[UDPTRANS_TGT_CID_AT], d->data[UDPTRANS_DG_TYPE_AT], sq, d->len, d->sends);
  return rc;
}

// ---- Retransmission ----

static udptrans_rate_interval* current_interval(udptrans_session* s) { return &s->sr[s->sr_cur]; }

static void count_resend(udptrans_session* s, udptrans_dgb* d, uint32_t sq) {
  s->stats.packets_resent++;
  s->stats.bytes_resent += d->len;
  current_interval(s)->resent++;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RESENT, d->data[UDPTRANS_SRC_CID_AT], d->data[UDPTRANS_TGT_CID_AT],
                 d->data[UDPTRANS_DG_TYPE_AT], sq, d->len, s->unacked);
}

// Sends the packet again: 1 when it went, 0 when the socket was full, -1
// after the session ended.
static int resend(udptrans_session* s, uint32_t sq, int counts_as_loss) {
  udptrans_dgb** slot = udptrans_slots_at(&s->sslots, sq);
  if (!slot || !*slot) return 1;
  int rc = udptrans_send_dgb(s, *slot);
  if (rc <= 0) return rc;
  count_resend(s, *slot, sq);
  if (counts_as_loss) udptrans_sr_note_loss(s, sq);
  return 1;
}

int udptrans_resend_last(udptrans_session* s) {
  if (s->unacked == 0) return 0;
  return resend(s, udptrans_seq_add(s->next_send_sq, UDPTRANS_SEQ_MASK), 0) == 1;
}

static void loss_pop(udptrans_session* s) {
  s->loss_head = (s->loss_head + 1) % UDPTRANS_LOSS_REPORTS;
  s->loss_len--;
  if (s->loss_len > 0) s->loss_walk = s->loss[s->loss_head].first;
}

// The next reported packet still in flight, walking the oldest report first.
static int next_lost(udptrans_session* s, uint32_t* sq) {
  while (s->loss_len > 0) {
    udptrans_range* r = &s->loss[s->loss_head];
    uint32_t at = s->loss_walk;
    if (udptrans_seq_precedes(r->last, at)) {
      loss_pop(s);
      continue;
    }
    if (!in_flight(s, at)) {
      s->loss_walk = udptrans_seq_add(at, 1);
      continue;
    }
    *sq = at;
    return 1;
  }
  return 0;
}

void udptrans_take_nak(udptrans_session* s, const udptrans_nak_packet* p) {
  udptrans_range ranges[UDPTRANS_NAK_MAX_ENTRIES];
  int n = 0;
  for (int i = 0; i < p->n; i++) {
    uint32_t first = p->entries[i] & UDPTRANS_SEQ_MASK, last = first;
    int bad = (p->entries[i] & 0x40000000u) != 0;
    if (p->entries[i] & UDPTRANS_NAK_RANGE) {
      // A range needs its end inside this nak.
      if (++i >= p->n || (p->entries[i] & 0xC0000000u)) bad = 1;
      if (!bad) last = p->entries[i];
      if (!bad && udptrans_seq_precedes(last, first)) bad = 1;
    }
    // Numbers already acknowledged are fine (the nak crossed an ack); a
    // number never sent is not.
    if (!bad && !in_flight(s, last) && !udptrans_seq_precedes(last, s->oldest_unacked)) bad = 1;
    if (bad) {
      s->stats.naks_discarded++;
      UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_TRANSPORT, 0xFFFF, 0xFFFF, UDPTRANS_TP_NAK, 0, first,
                     last);
      return;
    }
    if (udptrans_seq_precedes(last, s->oldest_unacked)) continue;
    if (udptrans_seq_precedes(first, s->oldest_unacked)) first = s->oldest_unacked;
    ranges[n].first = first;
    ranges[n].last = last;
    n++;
  }
  for (int i = 0; i < n; i++) {
    // A full queue drops the report: the receiver repeats it.
    if (s->loss_len == UDPTRANS_LOSS_REPORTS) break;
    if (s->loss_len == 0) s->loss_walk = ranges[i].first;
    s->loss[(s->loss_head + s->loss_len) % UDPTRANS_LOSS_REPORTS] = ranges[i];
    s->loss_len++;
  }
  if (n > 0) udptrans_wake_now(s);
}

// ---- Acks ----

static void send_stats_report(udptrans_session* s, int64_t now) {
  if (s->report_us == 0) {
    s->report_us = now;
    s->report_sent = s->data_sent_total;
    s->report_resent = s->stats.packets_resent;
    s->report_queued = s->app_queued;
    return;
  }
  int64_t elapsed = now - s->report_us;
  if (elapsed < 1000000) return;
  uint64_t fresh = s->data_sent_total - s->report_sent;
  uint64_t resent = s->stats.packets_resent - s->report_resent;
  uint64_t queued = s->app_queued - s->report_queued;
  int64_t send_rate = (int64_t)(fresh * (uint64_t)s->payload * 1000000 / (uint64_t)elapsed);
  int64_t app_rate = (int64_t)(queued * (uint64_t)s->payload * 1000000 / (uint64_t)elapsed);
  int64_t loss = fresh + resent ? (int64_t)(resent * 1000 / (fresh + resent)) : 0;
  // The running figures are the means of the ten reports before this one,
  // an empty slot counting as 0, so they rise over the first ten seconds.
  const double now_figures[3] = {(double)send_rate, (double)app_rate, (double)loss};
  int64_t running[3];
  for (int k = 0; k < 3; k++) {
    double sum = 0;
    for (double v : s->report_ring[k]) sum += v;
    running[k] = (int64_t)(sum / 10 + 0.5);
    s->report_ring[k][s->report_count % 10] = now_figures[k];
  }
  s->report_count++;
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_SEND, 0xFFFF, UDPTRANS_SEND_STATS_TIMES,
                 elapsed, s->unacked, s->sq_len);
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_SEND, 0xFFFF, UDPTRANS_SEND_STATS_STALLS,
                 s->stalled_total_us, (int64_t)s->stats.send_window_full, s->send_window);
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_SEND, 0xFFFF, UDPTRANS_SEND_STATS_RATES,
                 send_rate, app_rate, loss);
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_SEND, 0xFFFF, UDPTRANS_SEND_STATS_RUNNING,
                 running[0], running[1], running[2]);
  s->report_us = now;
  s->report_sent = s->data_sent_total;
  s->report_resent = s->stats.packets_resent;
  s->report_queued = s->app_queued;
  udptrans_tickle_check(s, send_rate);
}

static void release_acked(udptrans_session* s, uint32_t covered) {
  for (uint32_t i = 0; i < covered; i++) {
    uint32_t sq = udptrans_seq_add(s->oldest_unacked, i);
    udptrans_dgb** slot = udptrans_slots_at(&s->sslots, sq);
    if (slot && *slot) {
      s->stats.bytes_acked += (*slot)->len;
      udptrans_dgb_release_list(s, *slot);
      *slot = NULL;
    }
  }
  s->stats.packets_acked += covered;
  s->oldest_unacked = udptrans_seq_add(s->oldest_unacked, covered);
  s->unacked -= covered;
}

void udptrans_take_ack(udptrans_session* s, const udptrans_ack_packet* p) {
  s->peer_window_filled = p->flags & UDPTRANS_ACK_FLAG_WINDOW_FILLED;
  if (s->have_last_ack && (uint16_t)(p->ack_sq - s->last_ack_sq - 1) >= 0x8000) return;
  // How many packets this ack releases; the one before the oldest in flight
  // means none.
  uint32_t covered = udptrans_seq_add(p->data_sq, 1) == s->oldest_unacked
                         ? 0
                         : udptrans_seq_distance(s->oldest_unacked, p->data_sq) + 1;
  if (p->data_sq > UDPTRANS_SEQ_MASK || covered > s->unacked) {
    s->stats.acks_discarded++;
    UDPTRANS_TRACE(s, UDPTRANS_TR_DISCARD_TRANSPORT, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK, 0, p->data_sq,
                   s->next_send_sq);
    return;
  }
  int64_t now = udptrans_now_us(s);
  int64_t rtt = p->rtt < UDPTRANS_MAX_PEER_RTT_US ? p->rtt : UDPTRANS_MAX_PEER_RTT_US;
  if (rtt > 0 && (s->sr_rtt_floor_us == 0 || rtt < s->sr_rtt_floor_us)) s->sr_rtt_floor_us = rtt;
  udptrans_sr_credit_ack(s, p->data_sq, p->bandwidth, rtt);
  int w = p->win_size < 1 ? 1 : p->win_size > UDPTRANS_MAX_WINDOW ? UDPTRANS_MAX_WINDOW : (int)p->win_size;
  int grew = w > s->send_window;
  s->send_window = w;
  UDPTRANS_TRACE(s, UDPTRANS_TR_WINDOW, UDPTRANS_SEND_WINDOW_FLOW, 0xFFFF, UDPTRANS_WINDOW_SEND, w,
                 0, 0);
  if ((uint32_t)w > s->stats.largest_send_window) s->stats.largest_send_window = (uint32_t)w;
  udptrans_send_ack2(s, p->ack_sq);
  s->last_ack_sq = p->ack_sq;
  s->have_last_ack = 1;
  s->peer_rtt_us = rtt;
  release_acked(s, covered);
  if (s->sr_await && s->unacked == 0) {
    // Nothing left in flight whose interval could bring the awaited result.
    s->sr_await = 0;
    udptrans_sr_start_interval(s);
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_PACKET_DETAIL, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK, covered, w,
                 p->bandwidth);
  if (s->stalled && (covered > 0 || grew)) {
    s->stalled = 0;
    s->stalled_total_us += now - s->stall_start_us;
    s->resend_us = now + batch_spacing(s);
    UDPTRANS_TRACE(s, UDPTRANS_TR_SEND_WINDOW_SPACE, 0xFFFF, 0xFFFF, 0, s->send_interval_us, w,
                   s->unacked);
    udptrans_wake_now(s);
  } else if (covered > 0 && s->sq_head) {
    udptrans_wake_now(s);
  }
  send_stats_report(s, now);
}

// ---- Sending ----

// Serves the connection whose packet just left.
static void serve_connection(udptrans_session* s, udptrans_dgb* d) {
  if (d->conn >= s->conn_used) return;
  udptrans_connection* c = &s->conns[d->conn];
  int type = d->data[UDPTRANS_DG_TYPE_AT];
  if (type == UDPTRANS_DG_DATA) {
    c->packets_sent++;
    c->bytes_sent += d->len - UDPTRANS_HEADER_SIZE;
  }
  if ((c->state == UDPTRANS_CONN_CONNECTED || c->state == UDPTRANS_CONN_CLOSE_WAIT) &&
      s->sq_len < s->send_queue_pkts / 2 && !c->send_pending)
    udptrans_post_send(s, c);
  if (type == UDPTRANS_DG_SHUTDOWN &&
      (c->state == UDPTRANS_CONN_CLOSING || c->state == UDPTRANS_CONN_CLOSED)) {
    udptrans_post_shutdown(s, c);
    if (c->destroyed_in_close_wait) udptrans_release_connection(s, c);
  }
}

static void interval_packet_sent(udptrans_session* s, uint32_t sq, int64_t now) {
  udptrans_rate_interval* iv = current_interval(s);
  if (--iv->to_send > 0) return;
  iv->end_sq = sq;
  iv->end_us = now;
  iv->flags |= UDPTRANS_SR_SENT;
  int64_t waited = iv->waited_from_us >= 0 ? udptrans_waited_us(s) : -1;
  iv->away_us = waited >= iv->waited_from_us ? waited - iv->waited_from_us : 0;
  int64_t took = now - iv->start_us;
  int64_t rate = took > 0 ? (int64_t)(iv->planned + iv->resent) * 1000000 / took : 0;
  int kind = (iv->flags & UDPTRANS_SR_MEASURE) ? 0 : (iv->flags & UDPTRANS_SR_PROBE) ? 1 : 2;
  if (iv->flags & UDPTRANS_SR_MEASURE) s->sr_await = 1;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, kind, s->sr_cur, UDPTRANS_CAPTURE_SENDING_COMPLETE,
                 sq, iv->planned, rate);
  if (iv->flags & UDPTRANS_SR_PROBE)
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, kind, s->sr_cur, UDPTRANS_CAPTURE_PROBE_OVER,
                   s->send_interval_us, 0, 0);
  int next = (s->sr_cur + 1) % UDPTRANS_RATE_INTERVALS;
  if (next == s->sr_oldest) {
    // Nothing acknowledged for a thousand intervals: forget the oldest.
    s->sr[s->sr_oldest].flags &= ~UDPTRANS_SR_ACTIVE;
    s->sr_oldest = (s->sr_oldest + 1) % UDPTRANS_RATE_INTERVALS;
  }
  s->sr_cur = next;
  udptrans_sr_start_interval(s);
}

// Sends the head of the session send queue under the next sequence number:
// 1 when it went, 0 when the socket was full or memory short, -1 when the
// session ended.
static int send_new(udptrans_session* s, int64_t now) {
  if (udptrans_slots_reserve(&s->sslots, s->unacked) != 0) return 0;
  udptrans_dgb* d = s->sq_head;
  uint32_t sq = s->next_send_sq;
  be32_write(d->data + UDPTRANS_SQ_AT, sq);
  udptrans_rate_interval* iv = current_interval(s);
  d->data[UDPTRANS_FLAGS_AT] = 0;
  if ((iv->flags & UDPTRANS_SR_MEASURE) && d->data[UDPTRANS_DG_TYPE_AT] == UDPTRANS_DG_DATA) {
    int first = iv->to_send == iv->planned, last = iv->to_send == 1;
    d->data[UDPTRANS_FLAGS_AT] = (uint8_t)(first  ? UDPTRANS_MARK_FIRST
                                           : last ? UDPTRANS_MARK_LAST
                                                  : UDPTRANS_MARK_BETWEEN);
  }
  d->sends = 0;
  int rc = udptrans_send_dgb(s, d);
  if (rc <= 0) return rc;
  s->sq_head = d->next;
  if (!s->sq_head) s->sq_tail = NULL;
  s->sq_len--;
  d->next = NULL;
  *udptrans_slots_at(&s->sslots, sq) = d;
  s->unacked++;
  s->next_send_sq = udptrans_seq_add(sq, 1);
  s->stats.packets_sent++;
  s->stats.bytes_sent += d->len;
  if (d->data[UDPTRANS_DG_TYPE_AT] == UDPTRANS_DG_DATA) s->data_sent_total++;
  s->send_queue_empty_traced = 0;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SENT_NEW, d->data[UDPTRANS_SRC_CID_AT],
                 d->data[UDPTRANS_TGT_CID_AT], d->data[UDPTRANS_DG_TYPE_AT], sq, d->len,
                 s->unacked);
  serve_connection(s, d);
  if (!s->terminate) interval_packet_sent(s, sq, now);
  return 1;
}

static int window_full(udptrans_session* s) {
  return s->unacked >= (uint32_t)s->send_window || s->unacked >= UDPTRANS_SEND_CAPACITY;
}

// The gap between two packets in ns. At the ceiling (and the floor) it is the
// set rate itself: a whole microsecond is 8 % of the gap at 1 Gbit/s, and
// rounding it up left the rate that far below the ceiling.
static int64_t gap_ns(udptrans_session* s, int64_t interval_us) {
  int64_t rate = interval_us == s->min_send_interval_us   ? s->rate_ceiling
                 : interval_us == s->max_send_interval_us ? s->rate_floor
                                                          : 0;
  if (rate <= 0) return interval_us * 1000;
  int64_t exact = ((int64_t)s->payload * 1000000000 + rate - 1) / rate;
  return exact > 0 && exact < interval_us * 1000 ? exact : interval_us * 1000;
}

// Moves the next send time on by one packet's gap; while a late wake-up is
// being made up (once its burst quantum is out), by half of it.
static void pace_next(udptrans_session* s, int64_t gap, int64_t now) {
  int64_t ns = gap_ns(s, gap);
  if (s->owed_ns > 0 && s->next_send_us >= now) {
    int64_t take = ns / 2 < s->owed_ns ? ns / 2 : s->owed_ns;
    s->owed_ns -= take;
    ns -= take;
  }
  ns += s->pace_rem_ns;
  // Sent ahead of the pacer's own time (a wake-up): it counts on from there.
  if (s->paced_until_us > s->next_send_us) s->next_send_us = s->paced_until_us;
  s->next_send_us += ns / 1000;
  s->pace_rem_ns = ns % 1000;
  s->paced_until_us = s->next_send_us;
}

// Sending pauses (idle, window full): nothing is owed once it goes on.
static void pace_pause(udptrans_session* s) { s->owed_ns = s->pace_rem_ns = 0; }

// Paces one packet out: 1 when one went (the batch goes on), 0 when this
// step is over, -1 when the session ended.
static int send_one(udptrans_session* s, int64_t now, int64_t b) {
  udptrans_rate_interval* iv = current_interval(s);
  int64_t gap = iv->send_interval_us > 0 ? iv->send_interval_us : s->send_interval_us;
  uint32_t sq;
  int rc;
  if (s->have_failed_resend && !in_flight(s, s->failed_resend_sq)) s->have_failed_resend = 0;
  if (s->have_failed_resend || next_lost(s, &sq)) {
    if (s->have_failed_resend)
      sq = s->failed_resend_sq;
    else
      s->loss_walk = udptrans_seq_add(sq, 1);
    s->have_failed_resend = 0;
    rc = resend(s, sq, 1);
    if (rc <= 0) {
      // Kept to go first next time.
      s->have_failed_resend = rc == 0;
      s->failed_resend_sq = sq;
      return rc;
    }
    pace_next(s, gap, now);
    s->resend_us = now + b;
    return 1;
  }
  int due = s->unacked > 0 && now >= s->resend_us;
  if (window_full(s)) {
    if (!s->stalled) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_SEND_WINDOW_FULL, 0, 0xFFFF, 0, s->send_window, s->next_send_sq,
                     s->unacked);
      s->stats.send_window_full++;
      s->stalled = 1;
      s->stall_start_us = now;
      iv->stalls++;
    }
    if (due) {
      if (s->peer_window_filled)
        UDPTRANS_TRACE(s, UDPTRANS_TR_SEND_WINDOW_FULL, 1, 0xFFFF, 0, s->send_window,
                       s->next_send_sq, s->unacked);
      else if (udptrans_resend_last(s) < 0)
        return -1;
      s->resend_us = now + b;
      iv->stalls++;
    }
    s->next_send_us = s->resend_us > now ? s->resend_us : now + b;
    pace_pause(s);
    return 0;
  }
  if (!s->sr_await && !s->stalled && s->sq_head) {
    rc = send_new(s, now);
    if (rc <= 0) return rc;
    pace_next(s, gap, now);
    s->resend_us = now + b;
    return 1;
  }
  if (due) {
    // Acks stopped coming: the last packet may have been lost.
    if (udptrans_resend_last(s) == 0 && s->terminate) return -1;
    s->resend_us = now + b;
    s->next_send_us = now + b;
    iv->stalls++;
    return 0;
  }
  if (!s->sq_head && !s->send_queue_empty_traced) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_SEND_QUEUE_EMPTY, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
    s->send_queue_empty_traced = 1;
  }
  s->next_send_us = now + (s->unacked > 0 ? b : UDPTRANS_QUIET_US);
  pace_pause(s);
  if (s->unacked > 0 && s->resend_us < now) s->resend_us = now + b;
  iv->stalls++;
  return 0;
}

void udptrans_send_step(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  int64_t b = batch_spacing(s);
  udptrans_rate_interval* iv = current_interval(s);
  int64_t gap = iv->send_interval_us > 0 ? iv->send_interval_us : s->send_interval_us;
  int batch = s->burst_us > 0 ? (int)(s->burst_us / gap) + 1 : 1;
  // A late wake-up catches up what it missed, up to a bound: on a busy
  // machine the thread loses the processor for a few ms now and then, and
  // an interval stretched by that reads as a rate it cannot keep. A burst
  // quantum goes at once; the rest is owed and sent at twice the rate, so
  // that the path's queue (one round trip of it, or less) is not flooded.
  int64_t slack = s->burst_us > gap ? s->burst_us : gap;
  int64_t bound = s->peer_rtt_us / 2;
  if (bound > UDPTRANS_CATCH_UP_US) bound = UDPTRANS_CATCH_UP_US;
  int measuring = (iv->flags & UDPTRANS_SR_MEASURE) != 0;
  if (measuring && s->next_send_us < now - UDPTRANS_CATCH_UP_US) {
    // A measurement burst is short and counted below, packet by packet.
    s->next_send_us = now - UDPTRANS_CATCH_UP_US;
  } else if (!measuring && s->next_send_us < now - slack) {
    s->owed_ns += (now - slack - s->next_send_us) * 1000;
    if (s->owed_ns > (bound - slack) * 1000)
      s->owed_ns = bound > slack ? (bound - slack) * 1000 : 0;
    s->next_send_us = now - slack;
  }
  if (measuring) {
    // A measurement burst is paced at its own rate, not sent back to back at
    // line rate: each step sends the packets whose time has come. One a step
    // left the burst at the rate the thread wakes up (a few thousand a
    // second on a busy machine), and the receiver measured that.
    int64_t due = now > s->next_send_us ? (now - s->next_send_us) / gap + 1 : 1;
    batch = (int)(due < iv->to_send ? due : iv->to_send);
    if (batch < 1) batch = 1;
  }
  int sent = 0;
  while (sent < batch && !s->terminate) {
    int rc = send_one(s, now, b);
    if (rc <= 0) break;
    sent++;
  }
  udptrans_flush_sends(s);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SEND_LOOP_EXIT, 0xFFFF, 0xFFFF, 0, (int64_t)s->data_sent_total,
                 sent, 0);
}
