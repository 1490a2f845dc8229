/*
 * Keeps recent trace events in a memory ring and turns them into text lines when a dump is asked
 * for. udptrans_trace filters an event by its category, fills a fixed-size entry and copies it
 * into the ring under the tracer's lock; no text is made there. udptrans_trace_dump walks the ring
 * from oldest to newest, has udptrans_trace_format write each line and hands it to the callback
 * given at init. Both the filter and the wording come from kCodes. An entry's fields mean
 * something different for each code, so a text function must agree with the calls that record its
 * code.
 */
#include "engine/transport/udptrans_trace.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"
#include "engine/wire/udptrans_packet.h"

// Passed to the callback as the format itself, so it must not contain a percent sign.
static const char kSeparator[] =
    "\n------------------------------------------------------------------\n\n";

// Returns 0 on success and -1 when the lock cannot be created. Without a callback it still
// succeeds, but leaves the tracer switched off: no lock is made, and both recording and dumping
// return at their first test. The memset also leaves the mask at 0, which selects no category, so
// nothing is recorded until the mask is set.
int udptrans_tracer_init(udptrans_tracer* tracer, udptrans_trace_fn fn, void* context) {
  memset(tracer, 0, sizeof *tracer);
  // -1 stands for no lock. The memset left 0 here, which udptrans_tracer_free would take for a
  // real lock and destroy.
  tracer->lock = -1;
  // Payload size with which the texts turn packet intervals into bytes per second. It is read at
  // dump time, not stored per entry, so a later change also alters the rates shown for events
  // recorded before it.
  tracer->payload = 1024;
  if (!fn) return 0;
  tracer->lock = lock_create(0);
  if (tracer->lock < 0) return -1;
  // Set only once the lock exists. If lock_create fails, fn stays NULL and the tracer behaves as
  // one that is switched off.
  tracer->fn = fn;
  tracer->context = context;
  return 0;
}

// Neither waits for the lock nor takes it, so no other thread may still be recording or dumping.
// Resetting the lock to -1 and the ring to NULL makes a second call harmless, as it does for a
// tracer that never got a lock or a ring.
void udptrans_tracer_free(udptrans_tracer* tracer) {
  if (tracer->lock >= 0) lock_destroy(tracer->lock);
  tracer->lock = -1;
  free(tracer->ring);
  tracer->ring = NULL;
}

// Records one event. p1 keeps its 64 bits, but p2 and p3 are cut to 32, the ids to 16 and the code
// and dg_type to 8, so a wide value such as a running total or a pointer belongs in p1. Callers
// pass 0xFFFF as an id when the event belongs to no connection.
void udptrans_trace(udptrans_tracer* tracer, int code, int lcl_cid, int rmt_cid, int dg_type,
                    int64_t p1, int64_t p2, int64_t p3) {
  // The mask is read without the lock, so an event nobody selected costs no more than this test.
  // Relaxed order is enough because the mask is only a filter and guards no other data. A code
  // outside the table has category 0 and is dropped here too.
  if (!tracer->fn || !(__atomic_load_n(&tracer->mask, __ATOMIC_RELAXED) &
                       udptrans_trace_category(code)))
    return;
  udptrans_trace_entry entry;
  // The time is taken before the lock, so it tells when the event happened and not when the ring
  // became free. Two threads that race for the lock can therefore leave neighbouring entries
  // slightly out of time order.
  time_now_us(&entry.time);
  entry.thread = (uint16_t)thread_self_seq();
  entry.code = (uint8_t)code;
  entry.dg_type = (uint8_t)dg_type;
  entry.lcl_cid = (uint16_t)lcl_cid;
  entry.rmt_cid = (uint16_t)rmt_cid;
  entry.p1 = p1;
  entry.p2 = (int32_t)p2;
  entry.p3 = (int32_t)p3;
  // An entry is given up if the lock cannot be had; tracing reports no error to its caller.
  if (lock_acquire(tracer->lock, -1) != THREAD_WAIT_DONE) return;
  // The ring is allocated at the first event that passes the mask, so a tracer that records
  // nothing takes no memory for it. If malloc fails, this entry is lost and the next one tries
  // again.
  if (!tracer->ring)
    tracer->ring =
        (udptrans_trace_entry*)malloc(sizeof(udptrans_trace_entry) * UDPTRANS_TRACE_RING_SIZE);
  if (tracer->ring) {
    tracer->ring[tracer->next] = entry;
    // next is the slot to write next. Once the ring has wrapped it is also the slot of the oldest
    // entry, which udptrans_trace_dump relies on.
    tracer->next = (tracer->next + 1) % UDPTRANS_TRACE_RING_SIZE;
    // Counts every entry stored since the last dump and is not capped at the ring size. The dump
    // compares it with the ring size to learn whether older entries were overwritten.
    tracer->count++;
  }
  lock_release(tracer->lock);
}

// Hands the stored entries to the callback, oldest first, then empties the ring. The lock is held
// throughout, so threads that record an event meanwhile wait until the callback has taken the last
// line.
void udptrans_trace_dump(udptrans_tracer* tracer) {
  if (!tracer->fn) return;
  if (lock_acquire(tracer->lock, -1) != THREAD_WAIT_DONE) return;
  if (tracer->count > 0 && tracer->ring) {
    const uint64_t ring_size = UDPTRANS_TRACE_RING_SIZE;
    uint32_t n = (uint32_t)(tracer->count > ring_size ? ring_size : tracer->count);
    // With a ring of 4 slots and 6 entries stored, entries 5 and 6 have overwritten slots 0 and 1
    // and next is 2. The dump starts at slot 2 and goes 2, 3, 0, 1, which gives entries 3, 4, 5,
    // 6. A ring that was not overrun starts at slot 0.
    uint32_t index = tracer->count > ring_size ? tracer->next : 0;
    char line[UDPTRANS_TRACE_LINE_SIZE];
    for (uint32_t i = 0; i < n; i++) {
      udptrans_trace_format(&tracer->ring[index], tracer->payload, line, sizeof line);
      // The line goes through %s because it can hold percent signs of its own, as in
      // recv/send=95%, which the callback would otherwise read as conversions.
      tracer->fn(tracer->context, "%s", line);
      index = (index + 1) % UDPTRANS_TRACE_RING_SIZE;
    }
  }
  // Written even when no entry was stored, so that each dump is marked off from the next.
  tracer->fn(tracer->context, kSeparator);
  // Both are reset together: the next dump starts at slot 0 as long as count does not exceed the
  // ring size. The ring's memory is kept for later entries.
  tracer->next = 0;
  tracer->count = 0;
  lock_release(tracer->lock);
}

// ---- Name tables ----

#define PICK(table, i) \
  ((i) >= 0 && (i) < (int64_t)(sizeof(table) / sizeof(table[0])) - 1 ? table[i] \
                                                                     : table[sizeof(table) / sizeof(table[0]) - 1])

// The tables below are read through PICK, which uses the value as the index and returns the last
// element for anything out of range. Here 0 to 12 have names, while 13 or -1 gives "unknown". A
// new name must go in at its numeric value and before the last element, or it would shift the
// others or become the fallback.
static const char* const kSessionState[] = {
    "idle", "connecting", "waiting connection completion", "accepting",
    "waiting accept complete", "determining path MTU (server)", "determining path MTU (client)",
    "waiting results of path MTU determination (client)", "connected", "close pending",
    "closing", "close wait", "terminating", "unknown"};
static const char* const kConnectionState[] = {"idle",      "initializing", "listening",
                                               "connecting", "connected",    "closing",
                                               "close wait", "closed",       "unknown"};
// Indexed by the number that the API entry and exit events carry in p1. Numbers 18 and 19 give the
// same text; taking one out would shift the names after it.
static const char* const kApi[] = {"udptrans_session_connect",
                                   "udptrans_session_accept",
                                   "udptrans_session_wait_connected",
                                   "udptrans_session_disconnect",
                                   "udptrans_cntrl",
                                   "udptrans_create",
                                   "udptrans_accept",
                                   "udptrans_connect",
                                   "udptrans_listen",
                                   "udptrans_recv",
                                   "udptrans_send",
                                   "udptrans_select",
                                   "udptrans_select_interrupt",
                                   "udptrans_shutdown",
                                   "udptrans_set_connection_mode",
                                   "udptrans_get_connection_error_status",
                                   "udptrans_get_connection_pending",
                                   "udptrans_get_connection_send_capacity",
                                   "udptrans_get_session_stats",
                                   "udptrans_get_session_stats",
                                   "udptrans_destroy",
                                   "udptrans_term",
                                   "undefined API name"};
// Indexed by p1 of the three discard events, and open to other modules through
// udptrans_discard_reason_text.
static const char* const kReason[] = {"Invalid or malformed packet",
                                      "The listen queue is full",
                                      "No available connection blocks",
                                      "The connection is not in the correct state",
                                      "The packet is a duplicate",
                                      "The packet sequence is left of the receive window",
                                      "The packet sequence is right of the receive window",
                                      "The packet header is incomplete",
                                      "Invalid target connection ID",
                                      "Invalid source connection ID",
                                      "Invalid packet source IP address",
                                      "Unsupported protocol version requested",
                                      "Measurement complete",
                                      "The packet does not prove it belongs to the session",
                                      "Reason unknown"};
static const char* const kWindowKind[] = {"connect",
                                          "path MTU determination complete",
                                          "quickstart measure begin",
                                          "quickstart measure complete",
                                          "normal",
                                          "idle",
                                          ""};
static const char* const kIntervalKind[] = {"measurement", "probe", "regular", "?"};
// Why a send rate was left as it was: indexed by lcl_cid of a UDPTRANS_CAPTURE_RATE_KEPT entry,
// which holds a reason there and not a connection.
static const char* const kStayReason[] = {
    "sending stalled during the interval", "unsustainable send rate",
    "the rate was decreased before the probe results were available",
    "the interval performance was acceptable",
    "the rate has already been reduced below the interval send rate",
    "the packet loss is the path's own, no more than it loses at random",
    ""};
static const char* const kAggressiveness[] = {"low", "medium", "high", "invalid"};
// Counts from 1, since index 0 is already a question mark. kWakeReason below describes a similar
// event but counts from 0, so the two cannot share a table.
static const char* const kPauseEnd[] = {"?", "Select wait timed out", "Thread notification",
                                        "Data pending on UDP socket", "?"};
// The order must match WAKE_TIMED_OUT, WAKE_POSTED and WAKE_DATA (0, 1, 2) in udptrans_thread.cpp,
// whose pause_step stores one of them as dg_type.
static const char* const kWakeReason[] = {"timed out", "send resume posted", "data on UDP socket",
                                          "unkbown"};
static const char* const kThread[] = {"UDP", "timer", "?"};

// This and the next three return string constants, so callers must not free or change them and may
// keep the pointer.
const char* udptrans_session_state_name(int state) { return PICK(kSessionState, state); }
const char* udptrans_connection_state_name(int state) { return PICK(kConnectionState, state); }
const char* udptrans_api_name(int api) { return PICK(kApi, api); }
const char* udptrans_discard_reason_text(int reason) { return PICK(kReason, reason); }

// ---- Formatting ----

typedef struct text_out {
  // Start of the free space behind the time and thread prefix. emit does not move it forward, so a
  // text function may call emit once per entry; a second call would overwrite the first text.
  char* at;
  // Bytes left from that point, including the one for the terminating zero.
  size_t room;
} text_out;

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and its values start at 3.
static void emit(text_out* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void emit(text_out* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bounded_vsnprintf(out->at, out->room, format, args);
  va_end(args);
}

// Turns a send interval in microseconds per packet into bytes per second. The division comes first
// and drops its remainder, so the result is approximate: 300 us and 1024 bytes give 3333 packets,
// or 3412992 bytes per second. An interval of 0 or less gives 0, and so does one longer than a
// second.
static long long rate_of(int64_t interval, int payload) {
  return interval > 0 ? 1000000 / interval * payload : 0;
}
// Expects the first octet in the top byte, which is why receive_step applies ntohl before it
// records the address. The longest text is 15 characters and a terminating zero. The result points
// into buf and lives no longer than it does.
static const char* ip_text(uint32_t v, char* buf, size_t size) {
  bounded_snprintf(buf, size, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buf;
}

// dg_type selects the sentence. The id fields hold no connections here: lcl_cid is an interval
// kind, a cause or a reason, and rmt_cid is mostly the interval's number. A cause that its case
// does not list adds no text.
static void format_rate_capture(const udptrans_trace_entry* e, int payload, text_out* o) {
  int p2 = e->p2, p3 = e->p3, l = e->lcl_cid, r = e->rmt_cid;
  long long p1 = e->p1;
  // Worked out for all subtypes, but it only means something where p1 is a send interval. In the
  // cases where p1 is a sequence number or a count, rate is not printed.
  long rate = (long)rate_of(p1, payload);
  const char* kind = PICK(kIntervalKind, l);
  switch (e->dg_type) {
    case UDPTRANS_CAPTURE_INITIAL_RATE:
      // p1 is the new interval and p2 the previous one, where 0 means there was none. With a
      // payload of 1024, intervals of 500 and 1000 us read as 2048000 and 1024000 bytes per
      // second.
      emit(o, "SR capture: Initial send rate is %ld bytes/second, previous rate was %ld bytes/second\n",
           rate, p2 > 0 ? (long)payload * (1000000 / p2) : 0L);
      break;
    case UDPTRANS_CAPTURE_SEND_INTERVAL:
      emit(o, "SR capture: For this send rate interval the send interval will be %lld which is approximately %ld bytes/second\n",
           p1, rate);
      break;
    case UDPTRANS_CAPTURE_INTERVAL_START:
      emit(o, "SR capture: Starting %s rate capture interval %d at seq %d, packet send count is %d, interval length is %d microseconds\n",
           kind, r, (int)p1, p2, p3);
      break;
    case UDPTRANS_CAPTURE_MEASURE_RESTART:
      if (l == UDPTRANS_RESTART_LOSS)
        emit(o, "SR capture: Will restart the measurement rate capture interval with a smaller quick start burst because of packet loss\n");
      else if (l == UDPTRANS_RESTART_STALLED)
        emit(o, "SR capture: Will restart the measurement rate capture interval because sending stalled on the previous attempt\n");
      else if (l == UDPTRANS_RESTART_AWAY)
        emit(
            o,
            "SR capture: Will restart the measurement rate capture interval because the sending thread waited %d us for the processor during its burst\n",
            (int)p1);
      break;
    case UDPTRANS_CAPTURE_MEASURE_DELAYED:
      emit(o, "SR capture: Delaying start of measurement rate capture interval %d - awaiting completion of outstanding activity\n", r);
      break;
    case UDPTRANS_CAPTURE_SENDING_COMPLETE:
      emit(o, "SR capture: Sending complete for %s rate capture interval %d, ending seq is %d, packet sent count is %d, rate is %d\n",
           kind, r, (int)p1, p2, p3);
      break;
    case UDPTRANS_CAPTURE_INTERVAL_RESULT:
      emit(o, "SR capture: Information complete for %s rate capture interval %d ending seq %d, recv/send=%d%%, packet_loss %d pkts/1000\n",
           kind, r, (int)p1, p2, p3);
      break;
    case UDPTRANS_CAPTURE_PROBE_SUPPRESSED:
      if (l == UDPTRANS_SUPPRESS_SETTLING)
        emit(o, "SR capture: The next rate probe will be suppressed, there are still %d probe intervals left for settling\n", (int)p1);
      else if (l == UDPTRANS_SUPPRESS_NO_RESULTS)
        emit(o, "SR capture: The next rate probe will be suppressed, there are no results from the last probe yet\n");
      else if (l == UDPTRANS_SUPPRESS_AT_MAXIMUM)
        emit(o, "SR capture: The next rate probe will be suppressed, we are already sending at the maximum rate\n");
      break;
    case UDPTRANS_CAPTURE_PROBE_OVER:
      emit(o, "SR capture: Rate probe over. Reverting to the current rate of %ld bytes/second\n", rate);
      break;
    case UDPTRANS_CAPTURE_RATE_CONFIRMED:
      if (l == UDPTRANS_CONFIRMED_INITIAL)
        emit(o, "SR capture: Confirmed initial send rate at %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      else if (l == UDPTRANS_RAISED_INITIAL)
        emit(o, "SR capture: Determined that the initial send rate was too low, increasing to %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      else if (l == UDPTRANS_RAISED_BY_PROBE)
        emit(o, "SR capture: Confirmed rate probe, increasing send rate to %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      break;
    case UDPTRANS_CAPTURE_PROBE_FAILED:
      // p2 changes its unit with the cause: percent received for low bandwidth, packets per
      // thousand for loss, microseconds of added round trip for the queue. p3 is the number of
      // suppressed probes in all three.
      if (l == UDPTRANS_CAUSE_LOW_BANDWIDTH)
        emit(o, "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (low bandwidth %d%%) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (l == UDPTRANS_CAUSE_LOSS)
        emit(o, "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (excessive packet loss  of %d pkts/1000) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (l == UDPTRANS_CAUSE_QUEUE)
        emit(o, "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (the round trip grew %d us above its least) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      break;
    case UDPTRANS_CAPTURE_RATE_LOWERED:
      // rmt_cid 0 marks the initial rate, whose texts give no count of suppressed probes. Any
      // other value means a later interval, where p3 holds that count.
      if (r == 0 && l == UDPTRANS_CAUSE_LOW_BANDWIDTH)
        emit(o, "SR capture: Decreasing the initial send rate to %ld bytes/second, (low bandwidth %d%%)\n", rate, p2);
      else if (r == 0 && l == UDPTRANS_CAUSE_LOSS)
        emit(o, "SR capture: Decreasing the initial send rate to %ld bytes/second, (excessive packet loss of %d pkts/1000)\n", rate, p2);
      else if (r != 0 && l == UDPTRANS_CAUSE_LOW_BANDWIDTH)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (low bandwidth %d%%) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (r != 0 && l == UDPTRANS_CAUSE_LOSS)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (excessive packet loss of %d pkts/1000) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (r != 0 && l == UDPTRANS_CAUSE_UNSUSTAINABLE)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (unsustainable send rate %d%% of nominal) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (r != 0 && l == UDPTRANS_CAUSE_QUEUE)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (the round trip stayed %d us above its least for half a second) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      break;
    case UDPTRANS_CAPTURE_RATE_KEPT:
      // p1 is the send interval that stays in force and p2 the one used during the judged
      // interval. Both are turned into rates, and 0 in p2 gives a rate of 0.
      emit(o, "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - %s\n",
           rate, p2 > 0 ? (long)payload * (1000000 / p2) : 0L, PICK(kStayReason, l));
      break;
    case UDPTRANS_CAPTURE_LINK_RATE:
      emit(o, "SR capture: The measured link rate was %ld bytes/second\n", rate);
      break;
    case UDPTRANS_CAPTURE_SPECIAL_MEASURE:
      if (l == UDPTRANS_SPECIAL_PLANNED)
        emit(o, "SR capture: The next interval will be a special rate measurement interval of %d packets at a maximum rate of %d bytes/second\n", p2, (int)rate);
      else if (l == UDPTRANS_SPECIAL_POSTPONED)
        emit(o, "SR capture: The special rate measurement interval of %d packets postponed: insufficient queued data available\n", p2);
      break;
    default:
      emit(o, "SR capture: Unknown send rate capture subtype %d, p1=%lld, p2=%d, p3=%d\n",
           e->dg_type, p1, p2, p3);
      break;
  }
}

// Received and sent packet texts share their shape.
static void format_packet(const udptrans_trace_entry* e, int sent, text_out* o) {
  const char* verb = sent ? "Sent" : "Received";
  int p1 = (int)e->p1, p2 = e->p2, p3 = e->p3;
  // Types are stored as an unsigned byte. Read as signed, values from 0x80 up turn negative and
  // fail the range test below, so they go on to the switch, which looks at the unsigned byte.
  int8_t t = (int8_t)e->dg_type;
  // The types from 0 to UDPTRANS_DG_RESET belong to a connection and print both ids. The arrow
  // points to the right for sent and to the left for received packets, with the local id first in
  // both.
  if (t >= 0 && t <= UDPTRANS_DG_RESET) {
    if (sent)
      emit(o, "Sent a %s packet %d->%d: sq=%d, len=%d, unacked_count=%d\n",
           udptrans_packet_name(t), e->lcl_cid, e->rmt_cid, p1, p2, p3);
    else
      emit(o, "Received a %s packet %d<-%d: sq=%d len=%d, gap from last received=%d\n",
           udptrans_packet_name(t), e->lcl_cid, e->rmt_cid, p1, p2, p3);
    return;
  }
  switch (e->dg_type) {
    case UDPTRANS_DG_MEASUREMENT:
      if (sent)
        emit(o, "Sent a %s packet: sq=%d, len=%d, unacked_count=%d\n", "measurement", p1, p2, p3);
      else
        emit(o, "Received a %s packet: sq=%d len=%d, gap from last received=%d\n", "measurement",
             p1, p2, p3);
      break;
    case UDPTRANS_TP_CONNECT:
      // A connect packet has more values than p1 to p3 can hold, so the id fields carry the
      // connect sequence and the flags. The rest of it is recorded as a separate event, which
      // text_packet_detail prints.
      emit(o, "%s a transport connect packet: cnct_sq=%d flags=0x%04x protocol_vers=%d bandwidth=%d initial_sq=%d\n",
           verb, e->lcl_cid, e->rmt_cid, p1, p2, p3);
      break;
    case UDPTRANS_TP_ACK:
      emit(o, "%s a transport ack packet: ack_sq=%d data_sq=%d, rtt=%d\n", verb, p1, p2, p3);
      break;
    case UDPTRANS_TP_NAK:
      emit(o, "%s a transport nak packet: lost_count=%d, first_lost_sq=%d, last_lost_sq=%d\n", verb,
           p1, p2, p3);
      break;
    case UDPTRANS_TP_ACK2:
      // Same packet, different p3: the sender records how many packets are unacknowledged, the
      // receiver the round-trip time.
      if (sent)
        emit(o, "Sent a transport ack2 packet: ack_sq=%d, next_data_sq=%d, unacked_count=%d\n", p1,
             p2, p3);
      else
        emit(o, "Received a transport ack2 packet: ack_sq=%d, next_data_sq=%d, rtt=%d\n", p1, p2,
             p3);
      break;
    case UDPTRANS_TP_KEEPALIVE: emit(o, "%s a transport keepalive packet\n", verb); break;
    case UDPTRANS_TP_SHUTDOWN: emit(o, "%s a transport shutdown packet\n", verb); break;
    case UDPTRANS_TP_RESET: emit(o, "%s a transport reset packet\n", verb); break;
    case UDPTRANS_TP_CHALLENGE: emit(o, "%s a transport challenge packet\n", verb); break;
    case UDPTRANS_TP_REDIRECT:
      if (sent)
        emit(o, "Sent a transport redirect packet: cnct_sq=%d, redirected_tgt_port=%d, original_tgt_port=%d\n",
             p1, p2, p3);
      else
        emit(o, "Received a transport redirect packet: cnct_sq=%d, redirected_port=%d, original_tgt_port=%d\n",
             p1, p2, p3);
      break;
    case UDPTRANS_TP_PMTU:
      emit(o, "%s a transport pmtu packet: pmtu_sq=%d, payload_size=%d, conf=%d\n", verb, p1, p2,
           p3);
      break;
    default: break;
  }
}

// Shared by the ends of the receive, send and shutdown waits. p1 tells how the wait ended: 0
// posted, 1 timed out, anything else aborted. With posted_flag set, p2 is printed as well, which
// only the receive wait asks for.
static void format_event_wait(const udptrans_trace_entry* e, const char* what, int posted_flag,
                              text_out* o) {
  if (e->p1 == 0) {
    if (posted_flag)
      emit(o, "The cid %d %s event has been posted, flg=%d\n", e->lcl_cid, what, e->p2);
    else
      emit(o, "The cid %d %s event has been posted\n", e->lcl_cid, what);
  } else if (e->p1 == 1) {
    emit(o, "The cid %d %s event wait has timed out\n", e->lcl_cid, what);
  } else {
    emit(o, "The cid %d %s event wait was aborted\n", e->lcl_cid, what);
  }
}

// ---- The text of each code ----

typedef void (*text_fn)(const udptrans_trace_entry* e, int payload, text_out* o);

// The texts keep their lines whole, so that a trace line can be found here.
// clang-format off

static void text_ack_timer(const udptrans_trace_entry* e, int, text_out* o) {
  // p2 is the source line that reset the timer, so that resets from different places can be told
  // apart. The unnamed int of this and many later functions is the payload size, kept because
  // kCodes needs one signature for all of them.
  emit(o, "Resetting the ack timer for %d microseconds hence (line %d)\n", (int)e->p1, e->p2);
}
// dg_type separates receive from send windows, and lcl_cid says which kind. p2 and p3 are printed
// for receive windows only. A send kind that is not listed adds no text.
static void text_window(const udptrans_trace_entry* e, int, text_out* o) {
  int l = e->lcl_cid, size = (int)e->p1;
  if (e->dg_type == UDPTRANS_WINDOW_RECEIVE)
    emit(o, "New %s receive window size is %d, long term avg rtt=%d, recv_bandwidth=%d\n",
         PICK(kWindowKind, l), size, e->p2, e->p3);
  else if (l == UDPTRANS_SEND_WINDOW_CONNECT)
    emit(o, "New connect send window size is %d\n", size);
  else if (l == UDPTRANS_SEND_WINDOW_QUICKSTART)
    emit(o, "Quickstart send window size is %d\n", size);
  else if (l == UDPTRANS_SEND_WINDOW_FLOW)
    emit(o, "New flow control send window size is %d\n", size);
}
static void text_rate_capture(const udptrans_trace_entry* e, int payload, text_out* o) {
  format_rate_capture(e, payload, o);
}
static void text_dgb_allocated(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Allocated dgb 0x%llx\n", (unsigned long long)e->p1);
}
static void text_dgb_short(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "Datagram buffer allocation failure\n");
}
static void text_dgb_released(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Released dgb 0x%llx\n", (unsigned long long)e->p1);
}
static void text_dgb_queued(const udptrans_trace_entry* e, int, text_out* o) {
  // p3 chooses between the connection's and the session's queue. Both formats must take the same
  // three arguments in the same order, as they share one argument list.
  emit(o, e->p3 ? "Enqueing dgb=0x%llx: %d->%d on connection send queue\n"
                : "Enqueing dgb=0x%llx: %d->%d on session send queue\n",
       (unsigned long long)e->p1, e->lcl_cid, e->rmt_cid);
}
static void text_lock_wait(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "Waiting for the %s lock\n", "session");
}
static void text_lock_obtained(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "Obtained the %s lock\n", "session");
}
// p1 is the result of lock_acquire, as take_lock in udptrans_thread.cpp records it. Only the value
// 3 reads as an error; any other reads as an aborted wait.
static void text_lock_failed(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The wait for the %s lock returned '%s'\n", "session",
       e->p1 == 3 ? "wait error" : "wait aborted");
}
static void text_lock_released(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "Released the %s lock\n", "session");
}
static void text_post_receive(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Posting the cid %d receive event\n", e->lcl_cid);
}
static void text_post_send(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Posting the cid %d send event\n", e->lcl_cid);
}
static void text_post_shutdown(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Posting the cid %d shutdown event\n", e->lcl_cid);
}
static void text_discard_source(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Discarding received %s packet %s\n", udptrans_packet_name(e->dg_type),
       PICK(kReason, e->p1));
}
// p1 is the reason, p2 the packet's sequence and p3 the left edge of the window, so a reader can
// see how far outside the window the packet fell.
static void text_discard_session(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Discarding received %s packet %d<-%d, seq=%d, win_left=%d, %s\n",
       udptrans_packet_name(e->dg_type), e->lcl_cid, e->rmt_cid, e->p2, e->p3, PICK(kReason, e->p1));
}
static void text_discard_transport(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Discarding received %s packet: %s\n", udptrans_packet_name(e->dg_type),
       PICK(kReason, e->p1));
}
static void text_receive_window_filled(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The receive window of %d is filled\n", (int)e->p1);
}
static void text_thread_join(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Waiting for the termination of the %s thread\n", PICK(kThread, e->dg_type));
}
static void text_thread_joined(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The %s thread has terminated normally\n", PICK(kThread, e->dg_type));
}
static void text_received(const udptrans_trace_entry* e, int, text_out* o) { format_packet(e, 0, o); }
static void text_sent(const udptrans_trace_entry* e, int, text_out* o) { format_packet(e, 1, o); }
// Adds values that did not fit into the main entry of a connect or ack packet. For an ack, rmt_cid
// tells received (nonzero) from sent, and lcl_cid picks the form: 0xFFFF means p1 is the number
// acknowledged; any other value is itself the number removed, and p1 is what remains
// unacknowledged. Other packet types add no text.
static void text_packet_detail(const udptrans_trace_entry* e, int, text_out* o) {
  int l = e->lcl_cid, r = e->rmt_cid, d = e->dg_type;
  char ip[20];
  if (d == UDPTRANS_TP_CONNECT)
    emit(o, "Additional connect packet info: win_size=%d, Ipv4=%s port=%d, payload=%d\n",
         (int)e->p1, ip_text((uint32_t)e->p2, ip, sizeof ip), e->p3, l);
  else if (d == UDPTRANS_TP_ACK && l == 0xFFFF)
    emit(o, "Additional %s ack packet info: win_size=%d, bandwidth=%d, acked_count=%d\n",
         r ? "received" : "sent", e->p2, e->p3, (int)e->p1);
  else if (d == UDPTRANS_TP_ACK)
    emit(o, "Additional %s ack packet info: win_size=%d, bandwidth=%d, removed=%d, unacked_count=%d\n",
         r ? "received" : "sent", e->p2, e->p3, l, (int)e->p1);
}
static void text_demuxed(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Demuxed a %s packet %d<-%d: dgb=0x%llx, sq=%d\n", udptrans_packet_name(e->dg_type),
       e->lcl_cid, e->rmt_cid, (unsigned long long)e->p1, e->p2);
}
static void text_resent(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Resent a %s packet %d->%d: sq=%d len=%d\n", udptrans_packet_name(e->dg_type), e->lcl_cid,
       e->rmt_cid, (int)e->p1, e->p2);
}
static void text_no_dgb_to_send(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "No datagram buffer available to send a %s packet %d->%d\n",
       udptrans_packet_name(e->dg_type), e->lcl_cid, e->rmt_cid);
}
static void text_connection_state(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The cid %d state is now %s\n", e->lcl_cid, PICK(kConnectionState, e->p1));
}
static void text_session_state(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The session state is now %s\n", PICK(kSessionState, e->p1));
}
static void text_accept_timed_out(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Accepting of connection %d<-%d failed: Timed out\n", e->lcl_cid, e->rmt_cid);
}
// receive_step records the port in p1 and the address in p2. An address with its top bit set is
// negative in the signed p2; the cast to uint32_t brings back the same 32 bits.
static void text_connection_reset(const udptrans_trace_entry* e, int, text_out* o) {
  char ip[20];
  emit(o, "Received a connection reset for peer port %d at %s\n", (int)e->p1,
       ip_text((uint32_t)e->p2, ip, sizeof ip));
}
// p2 counts the datagrams of one receive_step call and p1 the data packets of the whole session.
// receive_step records this once and stays quiet until a datagram has arrived again, so an idle
// session does not fill the ring with it.
static void text_socket_empty(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The udp socket is empty after receipt of %d packets, total data packets received %lld\n",
       e->p2, (long long)e->p1);
}
static void text_socket_full(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "The UDP socket is full\n");
}
static void text_write_error(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Error writing to the UDP socket: %s\n", errcode_text((uint32_t)e->p2));
}
// The error code is in p2 here, but in p1 for text_select_error, since receive_step and pause_step
// record it in different places. Each text has to read the field its caller filled.
static void text_read_error(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Error reading from the UDP socket: %s\n", errcode_text((uint32_t)e->p2));
}
static void text_socket_buffer(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, e->p2 ? "Using UDP send buffer of %d bytes\n" : "Using UDP receive buffer of %d bytes\n",
       (int)e->p1);
}
// dg_type 0 reports that the window has filled; any other value reports that it is still full
// because the receiver takes no more.
static void text_send_window_full(const udptrans_trace_entry* e, int, text_out* o) {
  if (e->dg_type == 0)
    emit(o, "The send flow window of %d is full, next_send_sq=%d, unacked_count=%d\n", (int)e->p1,
         e->p2, e->p3);
  else
    emit(o, "The send flow window of %d is still full - receiver unable to accept more data, next_send_sq=%d, unacked_count=%d\n",
         (int)e->p1, e->p2, e->p3);
}
static void text_send_queue_empty(const udptrans_trace_entry*, int, text_out* o) {
  emit(o, "The send queue is empty\n");
}
static void text_receive_queue_full(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The %d<-%d receive queue is full at %d packets\n", e->lcl_cid, e->rmt_cid, (int)e->p1);
}
static void text_udp_wait(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The UDP thread pauses for up to %d microseconds\n", (int)e->p1);
}
static void text_udp_wait_ended(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The UDP thread resumes after %d microseconds: %s\n", (int)e->p1, PICK(kPauseEnd, e->p2));
}
// One code serves both ends of a thread's life: p1 is 1 at the start and 0 at the end. p2 is the
// system's thread id, unlike the number in brackets at the start of each line, which comes from
// thread_self_seq.
static void text_thread_starts_ends(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The %s thread (tid=%d), %s\n", PICK(kThread, e->dg_type), e->p2,
       e->p1 ? "starts" : "terminates");
}
static void text_receive_wait(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Waiting for the posting of the cid %d receive event\n", e->lcl_cid);
}
static void text_receive_wait_ended(const udptrans_trace_entry* e, int, text_out* o) {
  format_event_wait(e, "receive", 1, o);
}
static void text_send_wait(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Waiting for the posting of the cid %d send event\n", e->lcl_cid);
}
static void text_send_wait_ended(const udptrans_trace_entry* e, int, text_out* o) {
  format_event_wait(e, "send", 0, o);
}
static void text_shutdown_wait(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Waiting for the posting of the cid %d shutdown event\n", e->lcl_cid);
}
static void text_shutdown_wait_ended(const udptrans_trace_entry* e, int, text_out* o) {
  format_event_wait(e, "shutdown", 0, o);
}
// p2 and p3 are shown in hex without saying what they are, because their meaning depends on the
// API function that p1 names.
static void text_api_entry(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "API entry: %s, p2=%x, p3=%x\n", PICK(kApi, e->p1), (unsigned)e->p2, (unsigned)e->p3);
}
static void text_api_exit(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "API exit: %s - rv=%x, errno=%d\n", PICK(kApi, e->p1), (unsigned)e->p2, e->p3);
}
static void text_select_error(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Error from select: %s\n", errcode_text((uint32_t)e->p1));
}
// lcl_cid 0xFFFF means that no connection could be given out, so failure and success share one
// code.
static void text_connection_allocated(const udptrans_trace_entry* e, int, text_out* o) {
  if (e->lcl_cid == 0xFFFF)
    emit(o, "Connection allocation failed, current table size is %d\n", (int)e->p1);
  else
    emit(o, "Connection %d has been allocated, current table size is %d\n", e->lcl_cid, (int)e->p1);
}
static void text_connection_released(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Connection %d has been released, current table size is %d\n", e->lcl_cid, (int)e->p1);
}
static void text_ack_wait_timeout(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "ACK wait timeout %d<-%d: lost_count=%d, first_lost_sq=%d, last_lost_sq=%d\n", e->lcl_cid,
       e->rmt_cid, (int)e->p1, e->p2, e->p3);
}
static void text_select_masks(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Select return masks: rd=%x, wr=%x\n", (unsigned)e->p2, (unsigned)e->p3);
}
static void text_select_timeout(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Select timeout value: %d ms\n", e->p2);
}
static void text_select_invalid(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Select error masks: invld=%x, rd=%x, wr=%x\n", (unsigned)e->p1, (unsigned)e->p2,
       (unsigned)e->p3);
}
static void text_retransmissions_exceeded(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Single packet retransmission count exceeded for packet seq %d: aborting the UDP transport session\n",
       e->p2);
}
// For the first three subtypes p1 is the time of receipt; for the two that complete a measurement
// it is the elapsed time in microseconds.
static void text_receive_rate(const udptrans_trace_entry* e, int payload, text_out* o) {
  int p2 = e->p2, p3 = e->p3;
  unsigned long long when = (unsigned long long)e->p1;
  switch (e->dg_type) {
    case UDPTRANS_RECV_RATE_INTERVAL_START:
      // The marks in p3 are tested in this order, so a packet that carries both the first and the
      // last mark is shown as the start.
      emit(o, "Quickstart receive rate measurement interval starts with a %s packet, sequence %d, received at %llu\n",
           (p3 & UDPTRANS_MARK_FIRST) ? "measurement start"
           : (p3 & UDPTRANS_MARK_LAST) ? "measurement stop"
                                       : "measurement intermediate",
           p2, when);
      break;
    case UDPTRANS_RECV_RATE_START_PACKET:
      emit(o, "Quickstart receive rate measurement start packet, sequence %d, received at %llu\n", p2,
           when);
      break;
    case UDPTRANS_RECV_RATE_STOP_PACKET:
      emit(o, "Quickstart receive rate measurement stop packet, sequence %d, received at %llu\n", p2,
           when);
      break;
    case UDPTRANS_RECV_RATE_QUICKSTART_DONE:
      // p3 is a packet rate, and the payload size makes bytes of it: 2000 packets per second of
      // 1024 bytes read as 2048000 bytes per second.
      emit(o, "Quickstart receive rate measurement completes with a receive rate of %d packets/sec (%d bytes/sec),  measurement time %d us, packet count %d\n",
           p3, p3 * payload, (int)e->p1, p2);
      break;
    case UDPTRANS_RECV_RATE_INTERVAL_DONE:
      emit(o, "Normal receive rate interval completes at with receive rate of %d packets/sec (%d bytes/sec),  measurement time %d us, packet count %d\n",
           p3, p3 * payload, (int)e->p1, p2);
      break;
    default: break;
  }
}
// Recorded by pause_step, which takes the nearer of the two times as the length of the pause. A
// negative number means that the time had already passed, and then the thread does not wait.
static void text_udp_pause(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The UDP thread pauses for %lld us, the next send time is %d us hence, next ack time %d us hence\n",
       (long long)e->p1, e->p2, e->p3);
}
// Only the elapsed time in p2 is measured at the wake-up. pause_step reads the queue length and
// the total sent before it drops the session lock, so both describe the state before the pause.
static void text_udp_resume(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "The UDP thread resumes after %d us (%s), the send queue length is %d packets, total of %lld packets sent\n",
       e->p2, PICK(kWakeReason, e->dg_type), e->p3, (long long)e->p1);
}
static void text_aborted(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "UDP transport aborted: %s\n", errcode_text((uint32_t)e->p2));
}
static void text_receive_loop_exit(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Exit from the receive loop after receipt of %d packets, total data packets received %lld\n",
       e->p2, (long long)e->p1);
}
static void text_send_loop_exit(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Exit from the send loop after sending of %d packets, total data packets sent %lld\n", e->p2,
       (long long)e->p1);
}
// For the ceiling and the floor, p2 is the rate asked for, p1 the send interval chosen for it and
// p3 the payload size. The payload comes from the entry and not from the tracer, so the line stays
// right if the size changes later.
static void text_setting(const udptrans_trace_entry* e, int, text_out* o) {
  long long p1 = e->p1;
  int p2 = e->p2, p3 = e->p3;
  switch (e->dg_type) {
    case UDPTRANS_SETTING_AGGRESSIVENESS:
      emit(o, "The transport aggressivness has been set to %s\n", PICK(kAggressiveness, p1));
      break;
    case UDPTRANS_SETTING_CEILING:
      // The interval is a whole number of microseconds, so the rate it gives can differ from the
      // one asked for. With 1000000 bytes/sec, a payload of 1024 and an interval of 1024 us, 976
      // packets per second make about 999424 bytes/sec.
      emit(o, "The transport rate ceiling has been set to %d bytes/sec (minimum send interval will be %d which is approx %d bytes/sec for a payload size of %d)\n",
           p2, (int)p1, p1 > 0 ? (int)(1000000 / p1 * p3) : 0, p3);
      break;
    case UDPTRANS_SETTING_FLOOR:
      emit(o, "The transport rate floor has been set to %d bytes/sec (maximum send interval will be %d which is approx %d bytes/sec for a payload size of %d)\n",
           p2, (int)p1, p1 > 0 ? (int)(1000000 / p1 * p3) : 0, p3);
      break;
    case UDPTRANS_SETTING_BURST:
      emit(o, "The send burst qauntum has been set to %d milliseconds\n", (int)p1);
      break;
    case UDPTRANS_SETTING_LOSS_TOLERANCE:
      emit(o, "The packet loss tolerance has been set to %d packets/1000\n", (int)p1);
      break;
    default: break;
  }
}
// Called through text_stats, not from the table, and therefore free to leave out the payload size,
// which it does not need.
static void text_send_stats(const udptrans_trace_entry* e, text_out* o) {
  int p1 = (int)e->p1, p2 = e->p2, p3 = e->p3;
  switch (e->dg_type) {
    case UDPTRANS_SEND_STATS_TIMES:
      emit(o, "Send stats report: Elapsed time=%d, unacked pkts=%d, send queue length=%d\n", p1, p2, p3);
      break;
    case UDPTRANS_SEND_STATS_STALLS:
      // The fields are out of print order here: the number of stalls is in p2 and the stalled time
      // in p1.
      emit(o, "Send stats report: Stalls=%d, stalled time=%d, current send window size=%d\n", p2, p1, p3);
      break;
    case UDPTRANS_SEND_STATS_RATES:
      // The loss rate is recorded in tenths, as the entry holds whole numbers only: 25 prints as
      // 2.5. The running rates below use the same scale.
      emit(o, "Send stats report: send rate=%d, application rate=%d, loss rate=%.1f\n", p1, p2, p3 / 10.0);
      break;
    case UDPTRANS_SEND_STATS_RUNNING:
      emit(o, "Send stats report: running send rate=%d, running application rate=%d, running loss rate=%.1f\n",
           p1, p2, p3 / 10.0);
      break;
    default: break;
  }
}
// Bytes per second of count packets over elapsed microseconds.
static int bytes_per_second(int count, int payload, long long elapsed) {
  // Multiplies before it divides, unlike rate_of, and so loses less to rounding. 500 packets of
  // 1024 bytes in 250000 us give 2048000. The product on the way there is 512000000000, which is
  // why the cast to long long comes first. No elapsed time gives 0.
  return elapsed > 0 ? (int)((long long)count * payload * 1000000 / elapsed) : 0;
}
// For the packet and delivery reports, p1 is the elapsed time and p2 a packet count, from which
// the rate is worked out at dump time. The queue report uses only p2 and p3.
static void text_receive_stats(const udptrans_trace_entry* e, int payload, text_out* o) {
  long long p1 = e->p1;
  int p2 = e->p2, p3 = e->p3;
  switch (e->dg_type) {
    case UDPTRANS_RECV_STATS_PACKETS:
      emit(o, "Receive stats report: Elapsed time=%d, packets received=%d, recv rate=%d, window count=%d\n",
           (int)p1, p2, bytes_per_second(p2, payload, p1), p3);
      break;
    case UDPTRANS_RECV_STATS_DELIVERED:
      emit(o, "Receive stats report: Packets delivered to application=%d, application received rate=%d, receive queue length=%d\n",
           p2, bytes_per_second(p2, payload, p1), p3);
      break;
    case UDPTRANS_RECV_STATS_QUEUE:
      emit(o, "Receive stats report: Receive queued filled=%d, current recv window size=%d\n", p2, p3);
      break;
    default: break;
  }
}
// Statistics for sending and receiving share one code; lcl_cid tells them apart, and dg_type then
// selects the report. Any lcl_cid other than UDPTRANS_STATS_SEND is read as receiving.
static void text_stats(const udptrans_trace_entry* e, int payload, text_out* o) {
  if (e->lcl_cid == UDPTRANS_STATS_SEND)
    text_send_stats(e, o);
  else
    text_receive_stats(e, payload, o);
}
// p1 is a send interval, not a rate; rate_of converts it with the tracer's payload size.
static void text_send_window_space(const udptrans_trace_entry* e, int payload, text_out* o) {
  emit(o, "Send flow window space available: rate=%d, winsize=%d unacked=%d\n",
       (int)rate_of(e->p1, payload), e->p2, e->p3);
}
// p1 is the size that was asked for. Each of the four formats takes that one number, and the last
// serves all operations that have no text of their own.
static void text_no_memory(const udptrans_trace_entry* e, int, text_out* o) {
  int d = e->dg_type;
  emit(o, d == UDPTRANS_NO_MEMORY_DGB   ? "Insufficient memory (%d bytes) available a new datagram buffer block\n"
          : d == UDPTRANS_NO_MEMORY_NAK ? "Insufficient memory (%d bytes) available for a new NAK descriptor\n"
          : d == UDPTRANS_NO_MEMORY_LOSS ? "Insufficient memory (%d bytes) available for a new loss report\n"
                                        : "Insufficient memory (%d bytes) available for an unkown operation\n",
       (int)e->p1);
}
static void text_pmtu(const udptrans_trace_entry* e, int, text_out* o) {
  switch (e->dg_type) {
    case UDPTRANS_PMTU_STEP_START: emit(o, "Starting path MTU determination\n"); break;
    case UDPTRANS_PMTU_STEP_NO_DF:
      emit(o, "Unable to suppress UDP packet fragmentation for path MTU determination\n");
      break;
    case UDPTRANS_PMTU_STEP_DONE:
      // The link speed is derived from p1, the microseconds per packet, and p2, the payload found:
      // 10 us and 1400 bytes give 100000 packets, or 140000000 bytes per second. A p1 of 0 prints
      // a speed of 0.
      emit(o, "Path MTU determination complete: max payload=%d bytes link_speed=%d bytes/sec\n", e->p2,
           e->p1 > 0 ? (int)(e->p2 * (1000000 / e->p1)) : 0);
      break;
    default: break;
  }
}
static void text_payload_size(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "New datagram buffer payload size set at %d bytes\n", (int)e->p1);
}
// The threshold is in p3 and the number of seconds in p2, the reverse of their order in the
// sentence.
static void text_tickle(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Running below the tickle threshold of %d Kbits/second for %d seconds - will remeasure the bandwidth\n",
       e->p3, e->p2);
}
static void text_general(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "General purpose trace entry: lclCid=%d, rmtCid=%d, dgType=%d, p1=%lld, p2=%d, p3=%d\n",
       e->lcl_cid, e->rmt_cid, e->dg_type, (long long)e->p1, e->p2, e->p3);
}
static void text_fd_set_overflow(const udptrans_trace_entry* e, int, text_out* o) {
  emit(o, "Descriptor would overflow select fd_set: %d\n", (int)e->p1);
}

// clang-format on

// One row per code, in code order: the category word the trace mask selects
// it by, and its text (NULL: the numbers alone, in the general line).
typedef struct code_row {
  // Must equal the row's position, since lookups use the code as the index. The static_assert
  // below checks this.
  int code;
  // Bits that select the code; one bit in common with the mask is enough. A row with 0x104 is
  // recorded under mask 0x4 as well as 0x100. 0xFFFFFFFF passes under any mask but 0, and 0 is not
  // recorded at all.
  uint32_t category;
  // Writes the sentence with a single emit, or is NULL.
  text_fn text;
} code_row;

// clang-format off
static constexpr code_row kCodes[] = {
  {UDPTRANS_TR_ACK_TIMER,                0x2,        text_ack_timer},
  {UDPTRANS_TR_WINDOW,                   0x10,       text_window},
  {UDPTRANS_TR_RATE_CAPTURE,             0x10,       text_rate_capture},
  {UDPTRANS_TR_DGB_ALLOCATED,            0x100,      text_dgb_allocated},
  {UDPTRANS_TR_DGB_SHORT,                0x2100,     text_dgb_short},
  {UDPTRANS_TR_DGB_RELEASED,             0x100,      text_dgb_released},
  {UDPTRANS_TR_DGB_QUEUED,               0x100,      text_dgb_queued},
  {UDPTRANS_TR_TRANSMITTED,              0x100,      NULL},
  {UDPTRANS_TR_ARRIVED,                  0x100,      NULL},
  {UDPTRANS_TR_LOCK_WAIT,                0x20,       text_lock_wait},
  {UDPTRANS_TR_LOCK_OBTAINED,            0x20,       text_lock_obtained},
  {UDPTRANS_TR_LOCK_FAILED,              0x20,       text_lock_failed},
  {UDPTRANS_TR_LOCK_RELEASED,            0x20,       text_lock_released},
  {UDPTRANS_TR_POST_RECEIVE,             0x200,      text_post_receive},
  {UDPTRANS_TR_POST_SEND,                0x400,      text_post_send},
  {UDPTRANS_TR_POST_SHUTDOWN,            0x400,      text_post_shutdown},
  {UDPTRANS_TR_DISCARD_SOURCE,           0x200C,     text_discard_source},
  {UDPTRANS_TR_DISCARD_SESSION,          0x2008,     text_discard_session},
  {UDPTRANS_TR_DISCARD_TRANSPORT,        0x2004,     text_discard_transport},
  {UDPTRANS_TR_RECEIVE_WINDOW_FILLED,    0x10,       text_receive_window_filled},
  {UDPTRANS_TR_THREAD_JOIN,              0x802,      text_thread_join},
  {UDPTRANS_TR_THREAD_JOINED,            0x2,        text_thread_joined},
  {UDPTRANS_TR_RECEIVED,                 0x104,      text_received},
  {UDPTRANS_TR_SENT,                     0x104,      text_sent},
  {UDPTRANS_TR_PACKET_DETAIL,            0x4,        text_packet_detail},
  {UDPTRANS_TR_RECEIVED_IN_ORDER,        0x108,      text_received},
  {UDPTRANS_TR_RECEIVED_AHEAD,           0x108,      text_received},
  {UDPTRANS_TR_DEMUXED,                  0x108,      text_demuxed},
  {UDPTRANS_TR_SENT_NEW,                 0x108,      text_sent},
  {UDPTRANS_TR_RESENT,                   0x8,        text_resent},
  {UDPTRANS_TR_NO_DGB_TO_SEND,           0x2008,     text_no_dgb_to_send},
  {UDPTRANS_TR_CONNECTION_STATE,         0x40,       text_connection_state},
  {UDPTRANS_TR_SESSION_STATE,            0x40,       text_session_state},
  {UDPTRANS_TR_ACCEPT_TIMED_OUT,         0x2,        text_accept_timed_out},
  {UDPTRANS_TR_CONNECTION_RESET,         0x2000,     text_connection_reset},
  {UDPTRANS_TR_SOCKET_EMPTY,             0x200,      text_socket_empty},
  {UDPTRANS_TR_SOCKET_FULL,              0x40C,      text_socket_full},
  {UDPTRANS_TR_WRITE_ERROR,              0x2400,     text_write_error},
  {UDPTRANS_TR_READ_ERROR,               0x2200,     text_read_error},
  {UDPTRANS_TR_SOCKET_BUFFER,            0x10,       text_socket_buffer},
  {UDPTRANS_TR_SEND_WINDOW_FULL,         0x8010,     text_send_window_full},
  {UDPTRANS_TR_SEND_QUEUE_EMPTY,         0x1008,     text_send_queue_empty},
  {UDPTRANS_TR_RECEIVE_QUEUE_FULL,       0x1008,     text_receive_queue_full},
  {UDPTRANS_TR_UDP_WAIT,                 0x802,      text_udp_wait},
  {UDPTRANS_TR_UDP_WAIT_ENDED,           0x802,      text_udp_wait_ended},
  {UDPTRANS_TR_THREAD_STARTS_ENDS,       0x802,      text_thread_starts_ends},
  {UDPTRANS_TR_RECEIVE_WAIT,             0x200,      text_receive_wait},
  {UDPTRANS_TR_RECEIVE_WAIT_ENDED,       0x200,      text_receive_wait_ended},
  {UDPTRANS_TR_SEND_WAIT,                0x400,      text_send_wait},
  {UDPTRANS_TR_SEND_WAIT_ENDED,          0x400,      text_send_wait_ended},
  {UDPTRANS_TR_SHUTDOWN_WAIT,            0x400,      text_shutdown_wait},
  {UDPTRANS_TR_SHUTDOWN_WAIT_ENDED,      0x400,      text_shutdown_wait_ended},
  {UDPTRANS_TR_API_ENTRY,                0x1,        text_api_entry},
  {UDPTRANS_TR_API_EXIT,                 0x1,        text_api_exit},
  {UDPTRANS_TR_SELECT_ERROR,             0x2000,     text_select_error},
  {UDPTRANS_TR_CONNECTION_ALLOCATED,     0x4000,     text_connection_allocated},
  {UDPTRANS_TR_CONNECTION_RELEASED,      0x4000,     text_connection_released},
  {UDPTRANS_TR_ACK_WAIT_TIMEOUT,         0x6,        text_ack_wait_timeout},
  {UDPTRANS_TR_SELECT_MASKS,             0x1,        text_select_masks},
  {UDPTRANS_TR_SELECT_TIMEOUT,           0x1,        text_select_timeout},
  {UDPTRANS_TR_SELECT_INVALID,           0x2001,     text_select_invalid},
  {UDPTRANS_TR_RETRANSMISSIONS_EXCEEDED, 0xFFFFFFFF, text_retransmissions_exceeded},
  {UDPTRANS_TR_RECEIVE_RATE,             0x10,       text_receive_rate},
  {UDPTRANS_TR_UDP_PAUSE,                0x2,        text_udp_pause},
  {UDPTRANS_TR_UDP_RESUME,               0x2,        text_udp_resume},
  {UDPTRANS_TR_ABORTED,                  0xFFFFFFFF, text_aborted},
  {UDPTRANS_TR_RECEIVE_LOOP_EXIT,        0x200,      text_receive_loop_exit},
  {UDPTRANS_TR_SEND_LOOP_EXIT,           0x400,      text_send_loop_exit},
  {UDPTRANS_TR_SETTING,                  0x10,       text_setting},
  {UDPTRANS_TR_STATS,                    0x8000,     text_stats},
  {UDPTRANS_TR_SEND_WINDOW_SPACE,        0x8010,     text_send_window_space},
  {UDPTRANS_TR_NO_MEMORY,                0x2000,     text_no_memory},
  {UDPTRANS_TR_PMTU,                     0x14,       text_pmtu},
  {UDPTRANS_TR_PAYLOAD_SIZE,             0x14,       text_payload_size},
  {UDPTRANS_TR_TICKLE,                   0x8010,     text_tickle},
  {UDPTRANS_TR_GENERAL,                  0xFFFFFFFF, text_general},
  {UDPTRANS_TR_UNUSED,                   0,          NULL},
  // Recorded just before an abort, like the retransmission limit and the abort.
  {UDPTRANS_TR_FD_SET_OVERFLOW,          0xFFFFFFFF, text_fd_set_overflow},
};
// clang-format on

static constexpr bool rows_follow_the_codes() {
  // Runs during compilation, which is why kCodes has to be constexpr. A row added in the wrong
  // place stops the build instead of giving events the text and category of their neighbours.
  for (int i = 0; i < UDPTRANS_TR_CODE_COUNT; i++)
    if (kCodes[i].code != i) return false;
  return true;
}
// The size test comes first on purpose: with too few rows it ends the condition before
// rows_follow_the_codes can read past the end of the table.
static_assert(sizeof kCodes / sizeof kCodes[0] == UDPTRANS_TR_CODE_COUNT && rows_follow_the_codes(),
              "one row per trace code, in code order");

// udptrans_trace calls this for each event while a callback is set, so it is a plain table lookup.
// A code outside the table gets 0, which matches no mask.
uint32_t udptrans_trace_category(int code) {
  return code >= 0 && code < UDPTRANS_TR_CODE_COUNT ? kCodes[code].category : 0;
}

// Falls back to the bare numbers for a row without a text, such as UDPTRANS_TR_TRANSMITTED, and
// for a code beyond the table, so the entry's values are still shown.
static void format_text(const udptrans_trace_entry* e, int payload, text_out* o) {
  if (e->code < UDPTRANS_TR_CODE_COUNT && kCodes[e->code].text) {
    kCodes[e->code].text(e, payload, o);
    return;
  }
  emit(o, "trcCode=%d, lclCid=%d, rmtCid=%d, dgType=%d, p1=%lld, p2=%d, p3=%d\n", e->code,
       e->lcl_cid, e->rmt_cid, e->dg_type, (long long)e->p1, e->p2, e->p3);
}

// Writes the time, the thread number and the event's text to out and returns the length of the
// whole line. It reads nothing but its arguments and constant tables and takes no lock; the dump
// calls it with the tracer's lock held so that the entry cannot be overwritten meanwhile. A text
// too long for the buffer is cut off.
int udptrans_trace_format(const udptrans_trace_entry* entry, int payload, char* out,
                          size_t size) {
  // With no room at all, not even the terminating zero fits, so out is left untouched.
  if (size == 0) return 0;
  time_t seconds = (time_t)(entry->time / 1000000);
  struct tm tm;
  // Times are shown in UTC, whatever the local time zone. gmtime_r fills the local struct, where
  // gmtime would use storage shared between threads.
  gmtime_r(&seconds, &tm);
  // The stored time is in microseconds: 1500000 splits into second 1 and the fraction 500000,
  // printed as 00:00:01.500000. The fraction is padded to six digits, so that 42 us reads as
  // .000042.
  int n = bounded_snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d.%06d (%d) ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           (int)(entry->time % 1000000), entry->thread);
  // The text continues where the prefix ended, over its terminating zero. n has to be the number
  // of characters actually stored: with the standard snprintf, which returns the length it would
  // have needed, a small buffer would put the pointer past its end and make the remaining size
  // wrap around.
  text_out o = {out + n, size - (size_t)n};
  format_text(entry, payload, &o);
  // Measured on the finished line because emit does not report how much it wrote.
  return (int)strlen(out);
}
