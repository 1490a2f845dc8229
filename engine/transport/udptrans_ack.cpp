// The receiving side's reports to the sender: transport acks (what arrived
// in order, the receive window and the measured receive rate), transport
// naks (what is missing, each gap repeated only after its repeat time), the
// round trips measured from ack/ack2 pairs and the receive-rate measurement
// that the sender's rate capture relies on.
#include <string.h>

#include "engine/transport/udptrans_record.h"

static const int64_t kIdleAckUs = 3000000;
static const int64_t kRateIntervalUs = 10000;
static const int kRttBlock = 32;
static const int kRttBlocks = 8;

void udptrans_recv_reset(udptrans_session* s) {
  s->rtt_low_us = UDPTRANS_MIN_RTT_US;
  s->rtt_blk_sum = s->srtt_us;
  s->rtt_blk_n = 1;
  s->rtt_avg_sum = s->rtt_avg_n = 0;
  s->rtt_last_us = 0;
  s->recv_bandwidth = 0;
  s->rr_start_us = 0;
  s->rr_start_count = s->data_counted = 0;
  s->qs_active = s->qs_have_start = s->qs_have_stop = 0;
  s->advanced = 0;
  s->last_ack_answered = 1;
  s->nak_head = s->nak_len = 0;
  s->delivery_blocked = 0;
  s->recv_report_us = 0;
}

// ---- Round trips ----

void udptrans_rtt_restart(udptrans_session* s, int64_t sample) {
  if (sample < UDPTRANS_MIN_RTT_US) sample = UDPTRANS_MIN_RTT_US;
  s->rtt_last_us = sample;
  s->srtt_us = s->rtt_low_us = sample;
  s->rtt_blk_sum = sample;
  s->rtt_blk_n = 1;
  s->rtt_avg_sum = 0;
  s->rtt_avg_n = 0;
}

// Blocks of 32 samples are averaged; the smoothed value is the mean of up to
// 8 block averages, so one late ack2 moves it little.
void udptrans_rtt_sample(udptrans_session* s, int64_t sample) {
  if (sample < UDPTRANS_MIN_RTT_US) sample = UDPTRANS_MIN_RTT_US;
  s->rtt_last_us = sample;
  if (sample < s->rtt_low_us) s->rtt_low_us = sample;
  s->rtt_blk_sum += sample;
  if (++s->rtt_blk_n < kRttBlock) return;
  int64_t avg = s->rtt_blk_sum / kRttBlock;
  s->rtt_avg_sum += avg;
  s->rtt_avg_n++;
  s->srtt_us = s->rtt_avg_sum / s->rtt_avg_n;
  s->rtt_blk_sum = avg;
  s->rtt_blk_n = 1;
  if (s->rtt_avg_n >= kRttBlocks) {
    s->rtt_avg_sum = s->srtt_us;
    s->rtt_avg_n = 1;
  }
}

// ---- Receive window ----

static int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
static const int64_t kMaxWindow = UDPTRANS_MAX_WINDOW;
static const int64_t kMinWindow = 32;
// Round trips of packets the window covers. Three left a lost packet whose
// re-send was lost again (one or two a second at 1 % loss and 200 Mbit/s)
// holding the window's left edge past the window: the sender stalled for
// tens of ms each time. Four cover that second repair.
static const int64_t kWindowSpans = 4;

// The window the rate and round trip call for, in packets.
static int64_t window_target(udptrans_session* s) {
  int64_t rtt = s->rtt_low_us > UDPTRANS_MIN_RTT_US ? s->rtt_low_us : UDPTRANS_MIN_RTT_US;
  int64_t span = UDPTRANS_ACK_PERIOD_US + rtt + 10000;
  int64_t bw = s->recv_bandwidth > 0 ? s->recv_bandwidth : 4000;
  int64_t floor_rate = s->max_send_interval_us > 0 ? 1000000 / s->max_send_interval_us : 0;
  if (floor_rate > bw) bw = floor_rate;
  int64_t t = ceil_div(bw * span * kWindowSpans, 1000000);
  return t < 1 ? 1 : t;
}

static int64_t grown_window(udptrans_session* s, int64_t t) {
  int64_t w = s->recv_window + t;
  return w < kMinWindow ? kMinWindow : w > kMaxWindow ? kMaxWindow : w;
}

int udptrans_window_after_pmtu(udptrans_session* s) {
  return (int)grown_window(s, window_target(s));
}

int udptrans_size_recv_window(udptrans_session* s, int reason) {
  int64_t t = window_target(s);
  int64_t w = s->recv_window;
  switch (reason) {
    case UDPTRANS_WIN_CONNECT: w = UDPTRANS_INITIAL_WINDOW; break;
    case UDPTRANS_WIN_QS_BEGIN: w = w + kMinWindow < kMaxWindow ? w + kMinWindow : kMaxWindow; break;
    case UDPTRANS_WIN_NORMAL: {
      int64_t tenth = ceil_div(w, 10);
      if (w <= t)
        w = t < kMaxWindow ? t : kMaxWindow;
      else if (w - t > tenth)
        w = w - tenth > kMinWindow ? w - tenth : kMinWindow;
      if (w < kMinWindow) w = kMinWindow;
      break;
    }
    case UDPTRANS_WIN_IDLE: {
      int64_t tenth = w / 10;
      w = w - t > tenth ? w - tenth : t;
      if (w < UDPTRANS_INITIAL_WINDOW) w = UDPTRANS_INITIAL_WINDOW;
      break;
    }
    case UDPTRANS_WIN_PMTU_DONE:
    case UDPTRANS_WIN_QS_DONE: w = grown_window(s, t); break;
    default: break;
  }
  s->recv_window = (int)w;
  udptrans_fit_recv_buffer(s, (int)w);
  if (w > s->recv_window_max) s->recv_window_max = (int)w;
  if ((uint32_t)w > s->stats.largest_receive_window) s->stats.largest_receive_window = (uint32_t)w;
  UDPTRANS_TRACE(s, UDPTRANS_TR_WINDOW, reason, 0xFFFF, UDPTRANS_WINDOW_RECEIVE, w,
                 (int64_t)s->rtt_low_us, s->recv_bandwidth);
  return (int)w;
}

// ---- Receive rate ----

static int32_t rate_of(uint64_t packets, int64_t elapsed_us) {
  if (packets == 0 || elapsed_us <= 0) return 0;
  int64_t r = ceil_div((int64_t)packets * 1000000, elapsed_us);
  return r > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)r;
}

// Every slot from the window base to the burst's last packet is filled.
static int burst_complete(udptrans_session* s) {
  uint32_t n = udptrans_seq_distance(s->next_expected, s->qs_stop_sq);
  if (n >= UDPTRANS_RECV_CAPACITY) return udptrans_seq_precedes(s->qs_stop_sq, s->next_expected);
  for (uint32_t i = 0; i <= n; i++) {
    udptrans_dgb** slot = udptrans_slots_at(&s->rslots, udptrans_seq_add(s->next_expected, i));
    if (!slot || !*slot) return 0;
  }
  return 1;
}

// A burst packet this much later than the burst's own spacing (twice its
// mean gap) came after a repair: the path spaces a burst evenly.
static const int64_t kBurstLateUs = 5000;

// Whether a burst packet that came first time belongs to the burst's own
// run: the last one re-sent (the path lost it, and nothing after it told the
// sender) comes a round trip later and would time the round trip.
static int burst_in_run(udptrans_session* s, int64_t when) {
  if (s->qs_timed < 2) return 1;
  int64_t mean = (s->qs_last_us - s->rr_start_us) / (int64_t)(s->qs_timed - 1);
  return when - s->qs_last_us <= 2 * mean + kBurstLateUs;
}

static void quickstart_packet(udptrans_session* s, int flags, int64_t when, uint32_t sq) {
  if (!s->qs_active) {
    s->qs_active = 1;
    s->qs_have_start = s->qs_have_stop = 0;
    s->rr_start_us = s->qs_last_us = when;
    s->qs_timed = 1;
    s->rr_start_count = s->data_counted - 1;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_RATE, 0xFFFF, 0xFFFF, UDPTRANS_RECV_RATE_INTERVAL_START,
                   when, sq, flags);
    udptrans_size_recv_window(s, UDPTRANS_WIN_QS_BEGIN);
  }
  if (flags & UDPTRANS_MARK_FIRST) {
    s->qs_have_start = 1;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_RATE, 0xFFFF, 0xFFFF, UDPTRANS_RECV_RATE_START_PACKET,
                   when, sq, 0);
  }
  if (flags & UDPTRANS_MARK_LAST) {
    s->qs_have_stop = 1;
    s->qs_stop_sq = sq;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_RATE, 0xFFFF, 0xFFFF, UDPTRANS_RECV_RATE_STOP_PACKET,
                   when, sq, 0);
  }
  // Only a burst packet that came first time, beyond all before it and in
  // the burst's run, moves the figure: the re-sent one of a packet the path
  // lost comes a round trip later, and timing the burst up to it measured
  // the round trip.
  // A burst the kernel handed over within one microsecond (loopback) is
  // timed as one: faster than can be told, not the figure from before it.
  uint64_t counted = s->data_counted - s->rr_start_count;
  if (counted > 1 && sq == s->highest_recv && burst_in_run(s, when)) {
    int64_t span = when - s->rr_start_us;
    s->recv_bandwidth = rate_of(counted - 1, span > 0 ? span : 1);
    s->qs_last_us = when;
    s->qs_timed = counted;
  }
}

void udptrans_measure_recv_rate(udptrans_session* s, int flags, int64_t when, uint32_t sq) {
  s->data_counted++;
  if (flags & (UDPTRANS_MARK_FIRST | UDPTRANS_MARK_LAST | UDPTRANS_MARK_BETWEEN)) {
    quickstart_packet(s, flags, when, sq);
  } else if (!s->qs_active) {
    if (s->rr_start_us == 0) {
      s->rr_start_us = when;
      s->rr_start_count = s->data_counted;
      return;
    }
    int64_t elapsed = when - s->rr_start_us;
    if (elapsed <= kRateIntervalUs) return;
    uint64_t packets = s->data_counted - s->rr_start_count;
    int32_t r = rate_of(packets, elapsed);
    s->recv_bandwidth = (int32_t)(((int64_t)r + s->recv_bandwidth) / 2);
    udptrans_size_recv_window(s, UDPTRANS_WIN_NORMAL);
    s->rr_start_us = when;
    s->rr_start_count = s->data_counted;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_RATE, 0xFFFF, 0xFFFF, UDPTRANS_RECV_RATE_INTERVAL_DONE,
                   elapsed, (int64_t)packets, r);
    return;
  }
  if (s->qs_active && s->qs_have_start && s->qs_have_stop && burst_complete(s)) {
    s->qs_active = 0;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_RATE, 0xFFFF, 0xFFFF, UDPTRANS_RECV_RATE_QUICKSTART_DONE,
                   when - s->rr_start_us, (int64_t)(s->data_counted - s->rr_start_count),
                   s->recv_bandwidth);
    s->rr_start_us = when;
    s->rr_start_count = s->data_counted;
    udptrans_size_recv_window(s, UDPTRANS_WIN_QS_DONE);
    // The sender waits for this figure before it sends more.
    udptrans_deliver_and_ack(s);
  }
}

// ---- Loss reports ----

static void nak_drop_oldest(udptrans_session* s) {
  s->nak_head = (s->nak_head + 1) % UDPTRANS_NAK_RECORDS;
  s->nak_len--;
}

static udptrans_range* nak_at(udptrans_session* s, int i) {
  return &s->naks[(s->nak_head + i) % UDPTRANS_NAK_RECORDS];
}

// Where the scan starts: past what earlier naks reported, unless the oldest
// is due for repetition, when the whole gap is reported again.
static uint32_t nak_start(udptrans_session* s, int64_t now) {
  if (s->protocol_vers < UDPTRANS_VERSION_ACK_BANDWIDTH) {
    s->nak_len = 0;
    return s->next_expected;
  }
  while (s->nak_len > 0 && udptrans_seq_precedes(nak_at(s, 0)->last, s->next_expected))
    nak_drop_oldest(s);
  if (s->nak_len == 0) return s->next_expected;
  int64_t rtt = s->srtt_us > 0 ? s->srtt_us : s->rtt_low_us;
  int64_t bw = s->recv_bandwidth;
  if (bw <= 0) bw = rate_of(s->data_counted - s->rr_start_count, now - s->rr_start_us);
  if (bw <= 0) bw = 100;
  int64_t repeat = 1000000 / bw + rtt + 10000;
  if (now - nak_at(s, 0)->sent > repeat) {
    s->nak_len = 0;
    return s->next_expected;
  }
  return udptrans_seq_add(nak_at(s, s->nak_len - 1)->last, 1);
}

void udptrans_send_nak(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  uint32_t b = nak_start(s, now);
  // The newest arrivals may only be reordered: leave them out.
  uint64_t hold = (uint64_t)UDPTRANS_ACK_PERIOD_US * s->advanced / 10000;
  uint32_t end = udptrans_seq_add(s->highest_recv, 1);
  uint32_t span = udptrans_seq_distance(b, end);
  if (span > UDPTRANS_RECV_CAPACITY) return;  // b is past the highest received
  span = hold >= span ? 0 : span - (uint32_t)hold;
  int most = s->payload / 4;
  if (span == 0 || most < 1) return;
  if (most > UDPTRANS_NAK_MAX_ENTRIES) most = UDPTRANS_NAK_MAX_ENTRIES;
  udptrans_nak_packet p;
  p.n = 0;
  int64_t lost = 0;
  int open = 0, in_range = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < span; i++) {
    uint32_t sq = udptrans_seq_add(b, i);
    udptrans_dgb** slot = udptrans_slots_at(&s->rslots, sq);
    if (slot && *slot) {
      open = in_range = 0;
      continue;
    }
    if (!open) {
      if (p.n >= most) break;
      p.entries[p.n++] = sq;
      open = 1;
    } else if (!in_range) {
      if (p.n >= most) break;
      p.entries[p.n - 1] |= UDPTRANS_NAK_RANGE;
      p.entries[p.n++] = sq;
      in_range = 1;
    } else {
      p.entries[p.n - 1] = sq;
    }
    last = sq;
    lost++;
  }
  if (p.n == 0) return;
  if (s->nak_len == UDPTRANS_NAK_RECORDS) {
    // Out of records: the oldest is forgotten and may be repeated sooner.
    UDPTRANS_TRACE(s, UDPTRANS_TR_NO_MEMORY, 0xFFFF, 0xFFFF, UDPTRANS_NO_MEMORY_DGB,
                   (int64_t)sizeof(udptrans_range), 0, 0);
    nak_drop_oldest(s);
  }
  udptrans_range* r = nak_at(s, s->nak_len++);
  r->first = p.entries[0] & UDPTRANS_SEQ_MASK;
  r->last = last;
  r->sent = now;
  uint8_t out[UDPTRANS_MAX_PACKET];
  size_t n = udptrans_nak_encode(&p, out);
  if (udptrans_send_to_peer(s, out, n) > 0)
    UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_NAK, lost, r->first, last);
}

// ---- Acknowledgement ----

static void receive_report(udptrans_session* s, int64_t now) {
  if (s->recv_report_us == 0) s->recv_report_us = now;
  if (now - s->recv_report_us < 1000000) return;
  int64_t elapsed = now - s->recv_report_us;
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_RECEIVE, 0xFFFF, UDPTRANS_RECV_STATS_PACKETS,
                 elapsed, (int64_t)s->stats.packets_received, s->recv_window);
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_RECEIVE, 0xFFFF,
                 UDPTRANS_RECV_STATS_DELIVERED, elapsed, (int64_t)s->data_received_total,
                 s->recv_held);
  UDPTRANS_TRACE(s, UDPTRANS_TR_STATS, UDPTRANS_STATS_RECEIVE, 0xFFFF, UDPTRANS_RECV_STATS_QUEUE,
                 elapsed, 0, s->recv_window);
  s->recv_report_us = now;
}

static void rearm_ack_timer(udptrans_session* s, int64_t now) {
  if (s->state == UDPTRANS_WAIT_CONNECT_COMPLETE) {
    s->timer_interval_us = s->srtt_us + 20000;
  } else if (s->last_acked == s->highest_recv) {
    s->timer_interval_us = kIdleAckUs;
  } else {
    s->timer_interval_us = UDPTRANS_ACK_PERIOD_US;
  }
  s->next_timer_us = now + s->timer_interval_us;
  UDPTRANS_TRACE(s, UDPTRANS_TR_ACK_TIMER, 0xFFFF, 0xFFFF, 0, s->timer_interval_us, 0, 0);
}

void udptrans_deliver_and_ack(udptrans_session* s) {
  int st = s->state;
  int64_t now = udptrans_now_us(s);
  if (st == UDPTRANS_IDLE || st == UDPTRANS_CONNECTING || st == UDPTRANS_TERMINATING) {
    s->next_timer_us = now + s->timer_interval_us;
    return;
  }
  int running = st >= UDPTRANS_CONNECTED && st <= UDPTRANS_CLOSE_WAIT;
  int idle = 0, delivered = 0;
  uint32_t d;
  if (running) {
    s->advanced = udptrans_seq_distance(s->prev_highest, s->highest_recv);
    if (s->advanced > UDPTRANS_RECV_CAPACITY) s->advanced = 0;
    s->prev_highest = s->highest_recv;
    if (s->highest_recv != s->last_acked || !s->last_ack_answered) {
      delivered = udptrans_deliver(s);
    } else {
      idle = 1;
      udptrans_size_recv_window(s, UDPTRANS_WIN_IDLE);
    }
    d = udptrans_seq_add(s->next_expected, UDPTRANS_SEQ_MASK);
  } else if (st == UDPTRANS_WAIT_CONNECT_COMPLETE &&
             s->protocol_vers >= UDPTRANS_VERSION_ACK_BANDWIDTH) {
    d = s->peer_initial_sq;
  } else if (st == UDPTRANS_WAIT_CONNECT_COMPLETE) {
    d = udptrans_seq_add(s->peer_initial_sq, UDPTRANS_SEQ_MASK);
  } else {
    d = s->highest_recv;
  }
  udptrans_ack_packet p;
  memset(&p, 0, sizeof p);
  uint32_t held = udptrans_seq_distance(s->next_expected, udptrans_seq_add(s->highest_recv, 1));
  if (s->delivery_blocked == 1 && held <= UDPTRANS_RECV_CAPACITY && held >= (uint32_t)s->recv_window)
    p.flags = UDPTRANS_ACK_FLAG_WINDOW_FILLED;
  // Handshake acks all carry number 0; the running ones count from 1.
  int handshake = st == UDPTRANS_WAIT_CONNECT_COMPLETE;
  p.ack_sq = handshake ? 0 : ++s->ack_counter;
  p.data_sq = d;
  // The latest round trip, not the slow mean: the sender tells a queue
  // that grows on the path from it within an interval of its rate. Like the
  // mean it counts as 20 ms at least, what every sender's timers count on.
  p.rtt = (uint32_t)(st == UDPTRANS_WAIT_CONNECT_COMPLETE ? s->handshake_rtt_us
                     : s->rtt_last_us > 0                 ? s->rtt_last_us
                                                          : s->srtt_us);
  p.win_size = (uint32_t)s->recv_window;
  p.bandwidth = (uint32_t)(s->recv_bandwidth > 0 ? s->recv_bandwidth : 0);
  if (!handshake) {
    s->last_acked = d;
    udptrans_ack_record* r = &s->ack_records[p.ack_sq % UDPTRANS_ACK_RECORDS];
    r->sent = now;
    r->used = 1;
    s->last_ack_answered = 0;
  }
  uint8_t out[UDPTRANS_ACK_SIZE + UDPTRANS_CONNECT_SIZE];
  size_t n = udptrans_ack_encode(&p, out);
  // An accepting side that kept nothing of our connect makes its session from this.
  if (handshake && s->connect_in_ack && s->sent_connect_len > 0) {
    memcpy(out + n, s->sent_connect, s->sent_connect_len);
    n += s->sent_connect_len;
  }
  if (udptrans_send_to_peer(s, out, n) > 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_SENT, 0xFFFF, 0xFFFF, UDPTRANS_TP_ACK, p.ack_sq, p.data_sq,
                   p.rtt);
    // The formatter reads p2, p3, p1; a remote id of 0 makes it say "sent".
    UDPTRANS_TRACE(s, UDPTRANS_TR_PACKET_DETAIL, 0xFFFF, 0, UDPTRANS_TP_ACK, delivered, p.win_size,
                   p.bandwidth);
  }
  if (running) receive_report(s, now);
  if (running && !idle && !s->delivery_blocked && udptrans_seq_precedes(d, s->highest_recv))
    udptrans_send_nak(s);
  rearm_ack_timer(s, now);
}
