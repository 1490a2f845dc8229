// Rate capture of the sending side: the send rate is measured with a
// quickstart burst, then kept in intervals of about 100 packets, every few
// intervals probed a few per cent higher and lowered when an interval shows
// congestion, too little received or a rate the sender could not keep up.
//
// Loss alone is no congestion: a lossy link loses its share at any rate. It
// counts only when a queue grew on the path with it (the receiver's round
// trips above their least) or when it rose above what the path loses at
// random by more than the tolerance.
#include <math.h>
#include <string.h>

#include "engine/transport/udptrans_record.h"

// clang-format off
static const struct {
  double tolerance;      // default loss fraction
  double probe_div;      // probe interval = interval / probe_div
  double min_ratio_v4;   // receive/send ratio, protocol versions below 5
  double min_ratio;      // receive/send ratio, version 5 and later
  double sustain;        // achieved/nominal send rate
  double slow_div;       // new interval = interval / slow_div
  double queue_div;      // the same where a queue overflowed
  int suppress_base;
} kAggr[3] = {
  {0.01, 1.03, 0.80, 0.90, 0.95,  0.91, 0.80,  8},
  {0.02, 1.04, 0.75, 0.85, 0.925, 0.93, 0.825, 4},
  {0.03, 1.05, 0.70, 0.80, 0.90,  0.94, 0.85,  2},
};
// clang-format on

static int aggr(udptrans_session* s) {
  return s->aggressiveness < 0 ? 0 : s->aggressiveness > 2 ? 2 : s->aggressiveness;
}

static int kind_of(const udptrans_rate_interval* iv) {
  return (iv->flags & UDPTRANS_SR_MEASURE) ? UDPTRANS_INTERVAL_MEASURE
         : (iv->flags & UDPTRANS_SR_PROBE) ? UDPTRANS_INTERVAL_PROBE
                                           : UDPTRANS_INTERVAL_REGULAR;
}

static int64_t clamp_interval(udptrans_session* s, int64_t iv) {
  if (iv < s->min_send_interval_us) iv = s->min_send_interval_us;
  if (iv > s->max_send_interval_us) iv = s->max_send_interval_us;
  return iv < 1 ? 1 : iv;
}

// The quickstart burst goes at the ceiling when one is set; without one as
// fast as the sender sends, so that the path spaces it out at its own rate
// and the receiver measures that. Paced at the path probes' estimate it
// measured only the estimate, a fraction of a long path's rate.
static int64_t burst_interval(udptrans_session* s) { return s->min_send_interval_us; }

// A burst of 32 lasts 0.4 ms at 1 Gbit/s, and a few hundred microseconds of
// a thread's or a router's jitter then decide what the receiver measures. At
// such rates the burst lasts 2 ms instead, within the send window; once
// halved after a loss it keeps its halved size. Without a ceiling its size
// follows the path's estimate: sent at once, it must fit the path's queue,
// so it never holds more than 2 ms of 1 Gbit/s.
static const int64_t kBurstSpanUs = 2000;
static const int64_t kBurstAtOnceMostBytes = 250000;

static int burst_packets(udptrans_session* s) {
  int n = s->sr_quickstart;
  int64_t per = s->rate_ceiling > 0 ? s->min_send_interval_us : s->link_interval_us;
  if (n < UDPTRANS_QUICKSTART_BURST || per <= 0) return n;
  int64_t span = kBurstSpanUs / per;
  if (span > s->send_window) span = s->send_window;
  int64_t most = s->payload > 0 ? kBurstAtOnceMostBytes / s->payload : span;
  if (s->rate_ceiling <= 0 && span > most) span = most;
  return span > n ? (int)span : n;
}

// Probes confirmed in a row double the step of the next one, up to a quarter:
// from a low first measurement the rate reaches the path in a few probes
// instead of climbing 3-5 % every half second. Any failure or decrease
// starts again from the aggressiveness' own step.
static const double kProbeStepMost = 0.25;

static double probe_divisor(udptrans_session* s) {
  double step = kAggr[aggr(s)].probe_div - 1;
  for (int i = 0; i < s->sr_probe_streak && step < kProbeStepMost; i++) step *= 2;
  return 1 + (step < kProbeStepMost ? step : kProbeStepMost);
}

static void plan_length(udptrans_session* s, udptrans_rate_interval* iv) {
  int64_t len = s->sr_length_us, per = iv->send_interval_us;
  int64_t n = len / per;
  if (n < 100 && len > 999999) {
    s->sr_probe_period = 2;
  } else if (n < 100) {
    while (n < 100 && len <= 999999) {
      len += 100000;
      n = len / per;
    }
    if (len > 100000) s->sr_probe_period = 2;
  } else if (n >= 200 && len > 100000) {
    for (;;) {
      int64_t from = len;
      len -= 100000;
      n = len / per;
      if (n < 100 || from <= 200000) break;
    }
    if (len == 100000) s->sr_probe_period = 5;
  } else if (n >= 200 && len == 100000) {
    s->sr_probe_period = 5;
  }
  s->sr_length_us = len;
  iv->planned = (int)(n > 0x7FFFFFF ? 0x7FFFFFF : n < 1 ? 1 : n);
}

static void open_probe(udptrans_session* s, udptrans_rate_interval* iv) {
  int idx = s->sr_cur;
  if (s->sr_suppress > 0) {
    s->sr_suppress--;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_SUPPRESS_SETTLING, idx,
                   UDPTRANS_CAPTURE_PROBE_SUPPRESSED, s->sr_suppress, 0, 0);
    return;
  }
  if (s->sr_probe_out) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_SUPPRESS_NO_RESULTS, idx,
                   UDPTRANS_CAPTURE_PROBE_SUPPRESSED, 0, 0, 0);
    return;
  }
  int64_t cur = iv->send_interval_us;
  int64_t probe = (int64_t)floor((double)cur / probe_divisor(s));
  if (probe < s->min_send_interval_us) probe = s->min_send_interval_us;
  if (probe >= cur) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_SUPPRESS_AT_MAXIMUM, idx,
                   UDPTRANS_CAPTURE_PROBE_SUPPRESSED, 0, 0, 0);
    return;
  }
  if (1e6 / (double)probe - 1e6 / (double)cur < 1.0) probe = (int64_t)(1e6 / (1e6 / (double)cur + 1));
  if (probe < 1) probe = 1;
  iv->flags |= UDPTRANS_SR_PROBE;
  iv->send_interval_us = probe;
  s->sr_probe_out = 1;
}

void udptrans_sr_start_interval(udptrans_session* s) {
  int idx = s->sr_cur;
  udptrans_rate_interval* iv = &s->sr[idx];
  memset(iv, 0, sizeof *iv);
  iv->start_us = udptrans_now_us(s);
  iv->waited_from_us = udptrans_waited_us(s);
  iv->flags = UDPTRANS_SR_ACTIVE;
  iv->start_sq = s->next_send_sq;
  iv->send_interval_us = s->send_interval_us;
  if (s->sr_await) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, 0, idx, UDPTRANS_CAPTURE_MEASURE_DELAYED, 0, 0, 0);
    return;
  }
  if (s->rate_unconfirmed) {
    int burst = burst_packets(s);
    if (s->sq_len < burst) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_SPECIAL_POSTPONED, idx,
                     UDPTRANS_CAPTURE_SPECIAL_MEASURE, 0, burst, 0);
    } else if (s->unacked == 0) {
      iv->flags |= UDPTRANS_SR_MEASURE;
      iv->send_interval_us = burst_interval(s);
      UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_SPECIAL_PLANNED, idx,
                     UDPTRANS_CAPTURE_SPECIAL_MEASURE, iv->send_interval_us, burst, 0);
    } else {
      // Measured only once what is in flight is acknowledged.
      s->sr_await = 1;
      UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, 0, idx, UDPTRANS_CAPTURE_MEASURE_DELAYED, 0, 0,
                     0);
    }
    iv->planned = burst;
  } else {
    if (idx % s->sr_probe_period == 0) open_probe(s, iv);
    plan_length(s, iv);
  }
  iv->to_send = iv->planned;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, kind_of(iv), idx, UDPTRANS_CAPTURE_INTERVAL_START,
                 iv->start_sq, iv->planned, s->sr_length_us);
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, 0xFFFF, idx, UDPTRANS_CAPTURE_SEND_INTERVAL,
                 iv->send_interval_us, 0, 0);
}

static int suppression(udptrans_session* s) {
  int64_t tenths = s->sr_length_us / 100000;
  int64_t n = tenths > 0 ? kAggr[aggr(s)].suppress_base / tenths : kAggr[aggr(s)].suppress_base;
  return n < 1 ? 1 : (int)n;
}

static void keep_rate(udptrans_session* s, const udptrans_rate_interval* iv, int reason) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, reason, 0xFFFF, UDPTRANS_CAPTURE_RATE_KEPT,
                 s->send_interval_us, iv->send_interval_us, 0);
}

// Slows down to the interval's rate / the slow-down divisor, unless the rate
// is already below that.
static void lower_rate(udptrans_session* s, const udptrans_rate_interval* iv, int cause,
                       int64_t value, double divisor) {
  int64_t cand = (int64_t)ceil((double)iv->send_interval_us / divisor);
  if (cand > s->max_send_interval_us) cand = s->max_send_interval_us;
  if (cand <= s->send_interval_us) {
    keep_rate(s, iv, UDPTRANS_KEEP_ALREADY);
    return;
  }
  s->send_interval_us = cand;
  s->sr_probe_streak = 0;
  if (s->sr_suppress <= 0) s->sr_suppress = suppression(s);
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, cause, 0xFFFF, UDPTRANS_CAPTURE_RATE_LOWERED, cand,
                 value, s->sr_suppress);
}

// Measurements repeated at most when the sending thread was off the
// processor during their burst; the next one is taken as it comes.
enum { kAwayRepeats = 3 };

// Whether the sending thread waited for the processor for a quarter of the
// burst's planned time (of 2 ms for a burst sent at once): the receiver then
// timed the sender's absence, not the path, and a rate far below the path's
// would be probed up for seconds.
static int burst_held_back(const udptrans_rate_interval* iv) {
  int64_t planned = (int64_t)iv->planned * iv->send_interval_us;
  return iv->away_us > (planned > kBurstSpanUs ? planned : kBurstSpanUs) / 4;
}

// A burst that lost a few of its packets still measured the path: the
// receiver times the packets that came, and a lossy link loses some of
// every burst. One that lost more than this share of them is measured
// again, smaller.
static const int kBurstLossShare = 4;

static int burst_failed(const udptrans_rate_interval* iv) {
  return iv->losses * kBurstLossShare > iv->planned;
}

static void judge_measurement(udptrans_session* s, udptrans_rate_interval* iv, double f, double l) {
  if (iv->losses == 0 && burst_held_back(iv) && s->sr_away_repeats < kAwayRepeats) {
    s->sr_away_repeats++;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_RESTART_AWAY, 0xFFFF,
                   UDPTRANS_CAPTURE_MEASURE_RESTART, iv->away_us, 0, 0);
  } else if (burst_failed(iv)) {
    int was = s->sr_quickstart;
    s->sr_quickstart = was / 2;
    if (was >= 8) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_RESTART_LOSS, 0xFFFF,
                     UDPTRANS_CAPTURE_MEASURE_RESTART, was / 2, 0, 0);
    } else {
      s->sr_quickstart = UDPTRANS_QUICKSTART_BURST;
      s->send_interval_us = s->max_send_interval_us < 100000 ? s->max_send_interval_us : 100000;
      s->rate_unconfirmed = 0;
      // The initial rate's decrease (remote id 0 selects its text).
      UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_CAUSE_LOSS, 0,
                     UDPTRANS_CAPTURE_RATE_LOWERED, s->send_interval_us, (int64_t)ceil(1000 * l),
                     0);
    }
  } else if (s->protocol_vers < UDPTRANS_VERSION_PMTU && iv->stalls > 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_RESTART_STALLED, 0xFFFF,
                   UDPTRANS_CAPTURE_MEASURE_RESTART, 0, 0, 0);
  } else {
    s->sr_quickstart = UDPTRANS_QUICKSTART_BURST;
    s->sr_away_repeats = 0;
    int64_t measured = f > 0 ? (int64_t)ceil(1e6 / f) : s->max_send_interval_us;
    s->send_interval_us = clamp_interval(s, measured);
    s->rate_unconfirmed = 0;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, 0xFFFF, 0xFFFF, UDPTRANS_CAPTURE_LINK_RATE,
                   s->send_interval_us, 0, 0);
  }
  s->sr_suppress = 1;
  s->sr_await = 0;
  s->sr_probe_streak = 0;
}

// ---- Congestion ----

// The queueing delay a path may show before it counts as grown: a quarter
// of its least round trip, and never less than a busy machine's threads
// add to a round trip now and then.
static const int64_t kQueueLeastUs = 5000;

static int64_t queue_allowed(udptrans_session* s) {
  int64_t quarter = s->sr_rtt_floor_us / 4;
  return quarter > kQueueLeastUs ? quarter : kQueueLeastUs;
}

// How far the interval's round trips stayed above the path's least (0: not known).
static int64_t queue_of(udptrans_session* s, const udptrans_rate_interval* iv) {
  if (iv->rtt_least_us <= 0 || s->sr_rtt_floor_us <= 0) return 0;
  return iv->rtt_least_us - s->sr_rtt_floor_us;
}

// Whether a loss share `l` of `packets` is congestion. With a queue grown
// on the path any loss above the path's random loss is: the queue overflowed,
// and a flow that shares the path backs off from it as TCP does. Without
// one, only loss above the tolerance and above the random loss by more than
// the tolerance: a path whose buffer is short loses what a rate above its
// own brings, and that grows with the rate.
//
// The path's random loss is the mean loss of the first intervals without a
// queue, then follows such intervals a sixteenth of the way each (about one
// and a half seconds at 100 ms): every one of them, also those it lowered
// the rate after, or a rate lowered for loss the path always has would never
// learn that loss. Until eight such intervals came it is not known, and only
// a queue tells congestion.
enum { kRandomLossKnown = 8, kRandomLossFollow = 16 };

static int random_loss_known(const udptrans_session* s) {
  return s->sr_random_n >= kRandomLossKnown;
}

static void learn_random_loss(udptrans_session* s, double l) {
  int n = s->sr_random_n < kRandomLossFollow ? ++s->sr_random_n : kRandomLossFollow;
  s->sr_random_loss = n == 1 ? l : s->sr_random_loss + (l - s->sr_random_loss) / n;
}

static int congestion(udptrans_session* s, double l, double t, int64_t queue, int packets) {
  double random = random_loss_known(s) ? s->sr_random_loss : 0;
  // Two standard deviations of the random loss over these packets: a share
  // of a hundred packets strays that far one time in forty.
  double n = packets > 0 ? packets : 1;
  double spread = 2 * sqrt(random * (1 - random) / n);
  // With a queue, one packet more than that is congestion.
  if (queue > queue_allowed(s)) return l > random + spread + 1 / n;
  if (l <= t || !random_loss_known(s)) return 0;
  return l > random + t + spread;
}

static void fail_probe(udptrans_session* s, const udptrans_rate_interval* iv, int cause,
                       int64_t value) {
  s->sr_suppress = suppression(s);
  s->sr_probe_streak = 0;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, cause, 0xFFFF, UDPTRANS_CAPTURE_PROBE_FAILED,
                 iv->send_interval_us, value, s->sr_suppress);
}

// A probe raises the rate only when what it sent arrived, no more was lost
// than congestion allows, and no queue grew on the path: a rate above the
// path's fills its queue before anything is lost. One that overflowed a
// queue lowers the rate a little below the probe's: the path is full, and a
// flow beside may have lost what the probe took.
static void judge_probe(udptrans_session* s, udptrans_rate_interval* iv, double r, double minr,
                        double sustain_ratio, double l, double t, int absent) {
  const double sustain = kAggr[aggr(s)].sustain;
  int64_t queue = queue_of(s, iv);
  s->sr_probe_out = 0;
  if ((iv->stalls > 0 || absent) && r < minr) {
    keep_rate(s, iv, UDPTRANS_KEEP_STALLED);
  } else if (sustain_ratio < sustain) {
    keep_rate(s, iv, UDPTRANS_KEEP_UNSUSTAINABLE);
  } else if (r < minr) {
    fail_probe(s, iv, UDPTRANS_CAUSE_LOW_BANDWIDTH, (int64_t)ceil(100 * r));
  } else if (congestion(s, l, t, queue, iv->planned + iv->losses)) {
    fail_probe(s, iv, UDPTRANS_CAUSE_LOSS, (int64_t)ceil(1000 * l));
    if (queue > queue_allowed(s))
      lower_rate(s, iv, UDPTRANS_CAUSE_LOSS, (int64_t)ceil(1000 * l), kAggr[aggr(s)].slow_div);
  } else if (queue > queue_allowed(s)) {
    fail_probe(s, iv, UDPTRANS_CAUSE_QUEUE, queue);
  } else if (s->sr_suppress > 0) {
    keep_rate(s, iv, UDPTRANS_KEEP_DECREASED);
  } else {
    s->send_interval_us = iv->send_interval_us;
    s->sr_probe_streak++;
    UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, UDPTRANS_RAISED_BY_PROBE, 0xFFFF,
                   UDPTRANS_CAPTURE_RATE_CONFIRMED, s->send_interval_us, (int64_t)ceil(100 * r),
                   (int64_t)ceil(1000 * l));
  }
}

static void judge_regular(udptrans_session* s, udptrans_rate_interval* iv, double r, double minr,
                          double sustain_ratio, double l, double t, int absent) {
  s->sr_loss_ring[s->sr_loss_n % 10] = l;
  s->sr_loss_n++;
  int64_t per_second = s->sr_length_us > 0 ? 1000000 / s->sr_length_us : 10;
  const int second = (int)(per_second < 1 ? 1 : per_second > 10 ? 10 : per_second);
  int k = second;
  if (k > s->sr_loss_n) k = s->sr_loss_n;
  double m = 0;
  for (int i = 0; i < k; i++) m += s->sr_loss_ring[(s->sr_loss_n - 1 - i) % 10];
  m /= k;
  int64_t queue = queue_of(s, iv);
  const double slow = kAggr[aggr(s)].slow_div;
  // A queue that stands counts up, one that drains now and then (a flow
  // beside that probes down) counts down only as fast.
  if (queue > queue_allowed(s))
    s->sr_queued++;
  else if (s->sr_queued > 0)
    s->sr_queued--;
  const int standing = second > 1 ? second / 2 : 1;
  // An interval held by the window (or with nothing to send) did not try its
  // rate: it is short of it without the rate being one it cannot keep.
  int held = sustain_ratio < kAggr[aggr(s)].sustain && iv->stalls > 0;
  if (sustain_ratio < kAggr[aggr(s)].sustain && !held) {
    lower_rate(s, iv, UDPTRANS_CAUSE_UNSUSTAINABLE, (int64_t)(100 * sustain_ratio), slow);
  } else if (r < minr && !absent) {
    lower_rate(s, iv, UDPTRANS_CAUSE_LOW_BANDWIDTH, (int64_t)(100 * r), slow);
  } else if (congestion(s, m, t, queue, k * (iv->planned + iv->losses))) {
    // A queue that overflowed is shared: backing off by a few per cent left
    // a TCP flow beside it a fifth of the path.
    lower_rate(s, iv, UDPTRANS_CAUSE_LOSS, (int64_t)ceil(1000 * m),
               queue > queue_allowed(s) ? kAggr[aggr(s)].queue_div : slow);
    s->sr_loss_n = 0;
  } else if (s->sr_queued >= standing) {
    // A queue that stood for half a second without draining is more than
    // the path carries: a flow beside that fills the queue without losing
    // (BBR) never makes this one lose, and it would keep its share for good.
    lower_rate(s, iv, UDPTRANS_CAUSE_QUEUE, queue, slow);
    s->sr_queued = 0;
  } else {
    keep_rate(s, iv,
              held || r < minr ? UDPTRANS_KEEP_STALLED
              : m > t          ? UDPTRANS_KEEP_RANDOM_LOSS
                               : UDPTRANS_KEEP_ACCEPTABLE);
  }
  if (queue <= queue_allowed(s)) learn_random_loss(s, l);
}

// Whether the sending thread was off the processor for a quarter of the
// interval's planned time, in it or in the one before.
static int away_notable(udptrans_session* s, int index) {
  const udptrans_rate_interval* iv = &s->sr[index];
  const udptrans_rate_interval* before =
      &s->sr[(index + UDPTRANS_RATE_INTERVALS - 1) % UDPTRANS_RATE_INTERVALS];
  int64_t quarter = (int64_t)iv->planned * iv->send_interval_us / 4;
  return iv->away_us > quarter || before->away_us > quarter;
}

void udptrans_sr_evaluate(udptrans_session* s, int index) {
  udptrans_rate_interval* iv = &s->sr[index];
  if (!(iv->flags & UDPTRANS_SR_ACTIVE)) return;
  iv->flags &= ~UDPTRANS_SR_ACTIVE;
  int a = aggr(s);
  double t = s->loss_tolerance > 0 ? s->loss_tolerance / 1000.0 : kAggr[a].tolerance;
  double e = 1e6 / (double)iv->send_interval_us;
  int64_t took = iv->end_us - iv->start_us;
  double o = took > 0 ? (iv->planned + iv->resent) * 1e6 / (double)took : e;
  // Whether the sender kept its rate is judged on the time it had the
  // processor: on a busy machine its thread waits for one now and then, and
  // that wait is no rate the path cannot carry (nor one a lower rate would
  // cure). A sender slow on the processor itself still falls short. What
  // the receiver saw (r below) is judged on the rate that went.
  int64_t had = took - iv->away_us;
  double kept = had > 0 ? (iv->planned + iv->resent) * 1e6 / (double)had / e : 1;
  double l = iv->planned + iv->losses > 0 ? (double)iv->losses / (iv->planned + iv->losses) : 0;
  double f;
  if (s->protocol_vers >= UDPTRANS_VERSION_ACK_BANDWIDTH && iv->bandwidth_sum > 0) {
    f = (double)iv->bandwidth_sum / iv->acks;
  } else {
    double h = (double)s->sr_length_us / 10000;
    f = h > iv->planned || iv->acks == 0 ? e : h / iv->acks * e;
  }
  double r = o > 0 ? f / o : 1;
  double minr = s->protocol_vers < UDPTRANS_VERSION_ACK_BANDWIDTH ? kAggr[a].min_ratio_v4
                                                                  : kAggr[a].min_ratio;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, kind_of(iv), index, UDPTRANS_CAPTURE_INTERVAL_RESULT,
                 iv->end_sq, (int64_t)ceil(100 * r), (int64_t)ceil(1000 * l));
  int kind = kind_of(iv);
  if (kind == UDPTRANS_INTERVAL_MEASURE) {
    judge_measurement(s, iv, f, l);
    udptrans_sr_start_interval(s);
    udptrans_wake_now(s);
    return;
  }
  // The receiver's figure covers the sender's absence too (its rate over
  // a stretch with nothing sent, then the catch-up), so low received
  // bandwidth after the sender was away is no sign the path is short.
  int absent = away_notable(s, index);
  if (kind == UDPTRANS_INTERVAL_PROBE)
    judge_probe(s, iv, r, minr, kept, l, t, absent);
  else
    judge_regular(s, iv, r, minr, kept, l, t, absent);
  if (s->sr_await) {
    s->sr_await = 0;
    udptrans_sr_start_interval(s);
    udptrans_wake_now(s);
  }
}

static void credit(udptrans_rate_interval* iv, uint32_t bandwidth, int64_t rtt_us) {
  iv->acks++;
  iv->bandwidth_sum += bandwidth;
  if (rtt_us > 0 && (iv->rtt_least_us == 0 || rtt_us < iv->rtt_least_us)) iv->rtt_least_us = rtt_us;
}

void udptrans_sr_credit_ack(udptrans_session* s, uint32_t data_sq, uint32_t bandwidth,
                            int64_t rtt_us) {
  udptrans_rate_interval* iv = &s->sr[s->sr_oldest];
  if ((iv->flags & UDPTRANS_SR_MEASURE) && udptrans_seq_precedes(data_sq, iv->start_sq)) return;
  while (s->sr_oldest != s->sr_cur) {
    iv = &s->sr[s->sr_oldest];
    if (!(iv->flags & UDPTRANS_SR_SENT) || !udptrans_seq_precedes(iv->end_sq, data_sq)) break;
    credit(iv, bandwidth, rtt_us);
    udptrans_sr_evaluate(s, s->sr_oldest);
    s->sr_oldest = (s->sr_oldest + 1) % UDPTRANS_RATE_INTERVALS;
  }
  iv = &s->sr[s->sr_oldest];
  credit(iv, bandwidth, rtt_us);
  if ((iv->flags & UDPTRANS_SR_SENT) && iv->end_sq == data_sq) udptrans_sr_evaluate(s, s->sr_oldest);
}

void udptrans_sr_note_loss(udptrans_session* s, uint32_t sq) {
  int i = s->sr_oldest;
  const udptrans_rate_interval* oldest = &s->sr[i];
  if ((oldest->flags & UDPTRANS_SR_MEASURE) && udptrans_seq_precedes(sq, oldest->start_sq)) return;
  for (;;) {
    udptrans_rate_interval* iv = &s->sr[i];
    if (i == s->sr_cur || !(iv->flags & UDPTRANS_SR_SENT) || !udptrans_seq_precedes(iv->end_sq, sq)) {
      iv->losses++;
      return;
    }
    i = (i + 1) % UDPTRANS_RATE_INTERVALS;
  }
}

void udptrans_tickle_check(udptrans_session* s, int64_t send_rate) {
  int64_t kbits = send_rate * 8 / 1000;
  int64_t threshold = s->tickle_threshold;
  int64_t ceiling = (int64_t)s->rate_ceiling * 8 / 1000;
  if (s->rate_ceiling > 0 && ceiling < threshold) threshold = ceiling;
  if (kbits >= threshold) {
    s->tickle_count = 0;
    return;
  }
  s->tickle_count++;
  if (s->tickle_period > 0 && s->tickle_count % s->tickle_period == 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_TICKLE, 0xFFFF, 0xFFFF, 0, 0, s->tickle_count, threshold);
    udptrans_update_rate_limits(s);
  }
}
