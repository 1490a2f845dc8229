#include "engine/transport/udptrans_trace.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"
#include "engine/transport/udptrans_packet.h"

static const char kSeparator[] =
    "\n------------------------------------------------------------------\n\n";

// clang-format off
static const uint32_t kCategory[78] = {
  0x2, 0x10, 0x10, 0x100, 0x2100, 0x100, 0x100, 0x100, 0x100, 0x20,          // 0-9
  0x20, 0x20, 0x20, 0x200, 0x400, 0x400, 0x200C, 0x2008, 0x2004, 0x10,       // 10-19
  0x802, 0x2, 0x104, 0x104, 0x4, 0x108, 0x108, 0x108, 0x108, 0x8,            // 20-29
  0x2008, 0x40, 0x40, 0x2, 0x2000, 0x200, 0x40C, 0x2400, 0x2200, 0x10,       // 30-39
  0x8010, 0x1008, 0x1008, 0x802, 0x802, 0x802, 0x200, 0x200, 0x400, 0x400,   // 40-49
  0x400, 0x400, 0x1, 0x1, 0x2000, 0x4000, 0x4000, 0x6, 0x1, 0x1,             // 50-59
  0x2001, 0xFFFFFFFF, 0x10, 0x2, 0x2, 0xFFFFFFFF, 0x200, 0x400, 0x10, 0x8000, // 60-69
  0x8010, 0x2000, 0x14, 0x14, 0x8010, 0xFFFFFFFF,                            // 70-75
  0,           // 76: nothing records it
  0xFFFFFFFF,  // 77: recorded just before an abort, like 61 and 65
};
// clang-format on

uint32_t udptrans_trace_category(int code) {
  return code >= 0 && code < 78 ? kCategory[code] : 0;
}

int udptrans_tracer_init(udptrans_tracer* tracer, udptrans_trace_fn fn, void* context) {
  memset(tracer, 0, sizeof *tracer);
  tracer->lock = -1;
  tracer->payload = 1024;
  if (!fn) return 0;
  tracer->lock = lock_create(0);
  if (tracer->lock < 0) return -1;
  tracer->fn = fn;
  tracer->context = context;
  return 0;
}

void udptrans_tracer_free(udptrans_tracer* tracer) {
  if (tracer->lock >= 0) lock_destroy(tracer->lock);
  tracer->lock = -1;
  free(tracer->ring);
  tracer->ring = NULL;
}

void udptrans_trace(udptrans_tracer* tracer, int code, int lcl_cid, int rmt_cid, int dg_type,
                    int64_t p1, int64_t p2, int64_t p3) {
  if (!tracer->fn || !(__atomic_load_n(&tracer->mask, __ATOMIC_RELAXED) &
                       udptrans_trace_category(code)))
    return;
  udptrans_trace_entry entry;
  time_now_us(&entry.time);
  entry.thread = (uint16_t)thread_self_seq();
  entry.code = (uint8_t)code;
  entry.dg_type = (uint8_t)dg_type;
  entry.lcl_cid = (uint16_t)lcl_cid;
  entry.rmt_cid = (uint16_t)rmt_cid;
  entry.p1 = p1;
  entry.p2 = (int32_t)p2;
  entry.p3 = (int32_t)p3;
  if (lock_acquire(tracer->lock, -1) != THREAD_WAIT_DONE) return;
  if (!tracer->ring)
    tracer->ring =
        (udptrans_trace_entry*)malloc(sizeof(udptrans_trace_entry) * UDPTRANS_TRACE_RING_SIZE);
  if (tracer->ring) {
    tracer->ring[tracer->next] = entry;
    tracer->next = (tracer->next + 1) % UDPTRANS_TRACE_RING_SIZE;
    tracer->count++;
  }
  lock_release(tracer->lock);
}

void udptrans_trace_dump(udptrans_tracer* tracer) {
  if (!tracer->fn) return;
  if (lock_acquire(tracer->lock, -1) != THREAD_WAIT_DONE) return;
  if (tracer->count > 0 && tracer->ring) {
    const uint64_t ring_size = UDPTRANS_TRACE_RING_SIZE;
    uint32_t n = (uint32_t)(tracer->count > ring_size ? ring_size : tracer->count);
    uint32_t index = tracer->count > ring_size ? tracer->next : 0;
    char line[UDPTRANS_TRACE_LINE_SIZE];
    for (uint32_t i = 0; i < n; i++) {
      udptrans_trace_format(&tracer->ring[index], tracer->payload, line, sizeof line);
      tracer->fn(tracer->context, "%s", line);
      index = (index + 1) % UDPTRANS_TRACE_RING_SIZE;
    }
  }
  tracer->fn(tracer->context, kSeparator);
  tracer->next = 0;
  tracer->count = 0;
  lock_release(tracer->lock);
}

// ---- Name tables ----

#define PICK(table, i) \
  ((i) >= 0 && (i) < (int64_t)(sizeof(table) / sizeof(table[0])) - 1 ? table[i] \
                                                                     : table[sizeof(table) / sizeof(table[0]) - 1])

static const char* const kSessionState[] = {
    "idle", "connecting", "waiting connection completion", "accepting",
    "waiting accept complete", "determining path MTU (server)", "determining path MTU (client)",
    "waiting results of path MTU determination (client)", "connected", "close pending",
    "closing", "close wait", "terminating", "unknown"};
static const char* const kConnectionState[] = {"idle",      "initializing", "listening",
                                               "connecting", "connected",    "closing",
                                               "close wait", "closed",       "unknown"};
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
                                      "Reason unknown"};
static const char* const kWindowKind[] = {"connect",
                                          "path MTU determination complete",
                                          "quickstart measure begin",
                                          "quickstart measure complete",
                                          "normal",
                                          "idle",
                                          ""};
static const char* const kIntervalKind[] = {"measurement", "probe", "regular", "?"};
static const char* const kStayReason[] = {
    "sending stalled during the interval", "unsustainable send rate",
    "the rate was decreased before the probe results were available",
    "the interval performance was acceptable",
    "the rate has already been reduced below the interval send rate", ""};
static const char* const kAggressiveness[] = {"low", "medium", "high", "invalid"};
static const char* const kPauseEnd[] = {"?", "Select wait timed out", "Thread notification",
                                        "Data pending on UDP socket", "?"};
static const char* const kWakeReason[] = {"timed out", "send resume posted", "data on UDP socket",
                                          "unkbown"};
static const char* const kThread[] = {"UDP", "timer", "?"};

const char* udptrans_session_state_name(int state) { return PICK(kSessionState, state); }
const char* udptrans_connection_state_name(int state) { return PICK(kConnectionState, state); }
const char* udptrans_api_name(int api) { return PICK(kApi, api); }
const char* udptrans_discard_reason_text(int reason) { return PICK(kReason, reason); }

// ---- Formatting ----

typedef struct text_out {
  char* at;
  size_t room;
} text_out;

static void emit(text_out* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void emit(text_out* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bounded_vsnprintf(out->at, out->room, format, args);
  va_end(args);
}

static long long rate_of(int64_t interval, int payload) {
  return interval > 0 ? 1000000 / interval * payload : 0;
}
static const char* ip_text(uint32_t v, char* buf, size_t size) {
  bounded_snprintf(buf, size, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buf;
}

static void format_rate_capture(const udptrans_trace_entry* e, int payload, text_out* o) {
  int p2 = e->p2, p3 = e->p3, l = e->lcl_cid, r = e->rmt_cid;
  long long p1 = e->p1;
  long rate = (long)rate_of(p1, payload);
  const char* kind = PICK(kIntervalKind, l);
  switch (e->dg_type) {
    case 0:
      emit(o, "SR capture: Initial send rate is %ld bytes/second, previous rate was %ld bytes/second\n",
           rate, p2 > 0 ? (long)payload * (1000000 / p2) : 0L);
      break;
    case 1:
      emit(o, "SR capture: For this send rate interval the send interval will be %lld which is approximately %ld bytes/second\n",
           p1, rate);
      break;
    case 2:
      emit(o, "SR capture: Starting %s rate capture interval %d at seq %d, packet send count is %d, interval length is %d microseconds\n",
           kind, r, (int)p1, p2, p3);
      break;
    case 3:
      if (l == 0)
        emit(o, "SR capture: Will restart the measurement rate capture interval with a smaller quick start burst because of packet loss\n");
      else if (l == 1)
        emit(o, "SR capture: Will restart the measurement rate capture interval because sending stalled on the previous attempt\n");
      break;
    case 4:
      emit(o, "SR capture: Delaying start of measurement rate capture interval %d - awaiting completion of outstanding activity\n", r);
      break;
    case 5:
      emit(o, "SR capture: Sending complete for %s rate capture interval %d, ending seq is %d, packet sent count is %d, rate is %d\n",
           kind, r, (int)p1, p2, p3);
      break;
    case 6:
      emit(o, "SR capture: Information complete for %s rate capture interval %d ending seq %d, recv/send=%d%%, packet_loss %d pkts/1000\n",
           kind, r, (int)p1, p2, p3);
      break;
    case 7:
      if (l == 0)
        emit(o, "SR capture: The next rate probe will be suppressed, there are still %d probe intervals left for settling\n", (int)p1);
      else if (l == 1)
        emit(o, "SR capture: The next rate probe will be suppressed, there are no results from the last probe yet\n");
      else if (l == 2)
        emit(o, "SR capture: The next rate probe will be suppressed, we are already sending at the maximum rate\n");
      break;
    case 8:
      emit(o, "SR capture: Rate probe over. Reverting to the current rate of %ld bytes/second\n", rate);
      break;
    case 9:
      if (l == 0)
        emit(o, "SR capture: Confirmed initial send rate at %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      else if (l == 1)
        emit(o, "SR capture: Determined that the initial send rate was too low, increasing to %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      else if (l == 2)
        emit(o, "SR capture: Confirmed rate probe, increasing send rate to %ld bytes/second, recv/send=%d%%, packet_loss=%d pkts/1000\n", rate, p2, p3);
      break;
    case 10:
      if (l == 0)
        emit(o, "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (low bandwidth %d%%) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (l == 1)
        emit(o, "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (excessive packet loss  of %d pkts/1000) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      break;
    case 11:
      if (r == 0 && l == 0)
        emit(o, "SR capture: Decreasing the initial send rate to %ld bytes/second, (low bandwidth %d%%)\n", rate, p2);
      else if (r == 0 && l == 1)
        emit(o, "SR capture: Decreasing the initial send rate to %ld bytes/second, (excessive packet loss of %d pkts/1000)\n", rate, p2);
      else if (r != 0 && l == 0)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (low bandwidth %d%%) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (r != 0 && l == 1)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (excessive packet loss of %d pkts/1000) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      else if (r != 0 && l == 2)
        emit(o, "SR capture: Decreasing the send rate to %ld bytes/second, (unsustainable send rate %d%% of nominal) - the next %d probe attempts will be suppressed\n", rate, p2, p3);
      break;
    case 12:
      emit(o, "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - %s\n",
           rate, p2 > 0 ? (long)payload * (1000000 / p2) : 0L, PICK(kStayReason, l));
      break;
    case 13:
      emit(o, "SR capture: The measured link rate was %ld bytes/second\n", rate);
      break;
    case 14:
      if (l == 0)
        emit(o, "SR capture: The next interval will be a special rate measurement interval of %d packets at a maximum rate of %d bytes/second\n", p2, (int)rate);
      else if (l == 1)
        emit(o, "SR capture: The special rate measurement interval of %d packets postponed: insufficient queued data available\n", p2);
      break;
    default:
      emit(o, "SR capture: Unknown send rate capture subtype %d, p1=%lld, p2=%d, p3=%d\n",
           e->dg_type, p1, p2, p3);
      break;
  }
}

// Received (22, 25, 26) and sent (23, 28) packet texts share their shape.
static void format_packet(const udptrans_trace_entry* e, int sent, text_out* o) {
  const char* verb = sent ? "Sent" : "Received";
  int p1 = (int)e->p1, p2 = e->p2, p3 = e->p3;
  int8_t t = (int8_t)e->dg_type;
  if (t >= 0 && t <= 3) {
    if (sent)
      emit(o, "Sent a %s packet %d->%d: sq=%d, len=%d, unacked_count=%d\n",
           udptrans_packet_name(t), e->lcl_cid, e->rmt_cid, p1, p2, p3);
    else
      emit(o, "Received a %s packet %d<-%d: sq=%d len=%d, gap from last received=%d\n",
           udptrans_packet_name(t), e->lcl_cid, e->rmt_cid, p1, p2, p3);
    return;
  }
  switch (e->dg_type) {
    case 4:
      if (sent)
        emit(o, "Sent a %s packet: sq=%d, len=%d, unacked_count=%d\n", "measurement", p1, p2, p3);
      else
        emit(o, "Received a %s packet: sq=%d len=%d, gap from last received=%d\n", "measurement",
             p1, p2, p3);
      break;
    case UDPTRANS_TP_CONNECT:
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

static void format_text(const udptrans_trace_entry* e, int payload, text_out* o) {
  long long p1 = e->p1;
  int p2 = e->p2, p3 = e->p3, l = e->lcl_cid, r = e->rmt_cid, d = e->dg_type;
  const char* type = udptrans_packet_name(d);
  char ip[20];
  switch (e->code) {
    case 0: emit(o, "Resetting the ack timer for %d microseconds hence (line %d)\n", (int)p1, p2); break;
    case 1:
      if (d == 0)
        emit(o, "New %s receive window size is %d, long term avg rtt=%d, recv_bandwidth=%d\n",
             PICK(kWindowKind, l), (int)p1, p2, p3);
      else if (l == 0)
        emit(o, "New connect send window size is %d\n", (int)p1);
      else if (l == 1)
        emit(o, "Quickstart send window size is %d\n", (int)p1);
      else if (l == 2)
        emit(o, "New flow control send window size is %d\n", (int)p1);
      break;
    case 2: format_rate_capture(e, payload, o); break;
    case 3: emit(o, "Allocated dgb 0x%llx\n", (unsigned long long)p1); break;
    case 4: emit(o, "Datagram buffer allocation failure\n"); break;
    case 5: emit(o, "Released dgb 0x%llx\n", (unsigned long long)p1); break;
    case 6:
      emit(o, p3 ? "Enqueing dgb=0x%llx: %d->%d on connection send queue\n"
                 : "Enqueing dgb=0x%llx: %d->%d on session send queue\n",
           (unsigned long long)p1, l, r);
      break;
    case 9: emit(o, "Waiting for the %s lock\n", "session"); break;
    case 10: emit(o, "Obtained the %s lock\n", "session"); break;
    case 11:
      emit(o, "The wait for the %s lock returned '%s'\n", "session",
           p1 == 3 ? "wait error" : "wait aborted");
      break;
    case 12: emit(o, "Released the %s lock\n", "session"); break;
    case 13: emit(o, "Posting the cid %d receive event\n", l); break;
    case 14: emit(o, "Posting the cid %d send event\n", l); break;
    case 15: emit(o, "Posting the cid %d shutdown event\n", l); break;
    case 16: emit(o, "Discarding received %s packet %s\n", type, PICK(kReason, p1)); break;
    case 17:
      emit(o, "Discarding received %s packet %d<-%d, seq=%d, win_left=%d, %s\n", type, l, r, p2, p3,
           PICK(kReason, p1));
      break;
    case 18: emit(o, "Discarding received %s packet: %s\n", type, PICK(kReason, p1)); break;
    case 19: emit(o, "The receive window of %d is filled\n", (int)p1); break;
    case 20: emit(o, "Waiting for the termination of the %s thread\n", PICK(kThread, d)); break;
    case 21: emit(o, "The %s thread has terminated normally\n", PICK(kThread, d)); break;
    case 22: case 25: case 26: format_packet(e, 0, o); break;
    case 23: case 28: format_packet(e, 1, o); break;
    case 24:
      if (d == UDPTRANS_TP_CONNECT)
        emit(o, "Additional connect packet info: win_size=%d, Ipv4=%s port=%d, payload=%d\n", (int)p1,
             ip_text((uint32_t)p2, ip, sizeof ip), p3, l);
      else if (d == UDPTRANS_TP_ACK && l == 0xFFFF)
        emit(o, "Additional %s ack packet info: win_size=%d, bandwidth=%d, acked_count=%d\n",
             r ? "received" : "sent", p2, p3, (int)p1);
      else if (d == UDPTRANS_TP_ACK)
        emit(o, "Additional %s ack packet info: win_size=%d, bandwidth=%d, removed=%d, unacked_count=%d\n",
             r ? "received" : "sent", p2, p3, l, (int)p1);
      break;
    case 27:
      emit(o, "Demuxed a %s packet %d<-%d: dgb=0x%llx, sq=%d\n", type, l, r, (unsigned long long)p1, p2);
      break;
    case 29: emit(o, "Resent a %s packet %d->%d: sq=%d len=%d\n", type, l, r, (int)p1, p2); break;
    case 30: emit(o, "No datagram buffer available to send a %s packet %d->%d\n", type, l, r); break;
    case 31: emit(o, "The cid %d state is now %s\n", l, PICK(kConnectionState, p1)); break;
    case 32: emit(o, "The session state is now %s\n", PICK(kSessionState, p1)); break;
    case 33: emit(o, "Accepting of connection %d<-%d failed: Timed out\n", l, r); break;
    case 34:
      emit(o, "Received a connection reset for peer port %d at %s\n", (int)p1,
           ip_text((uint32_t)p2, ip, sizeof ip));
      break;
    case 35:
      emit(o, "The udp socket is empty after receipt of %d packets, total data packets received %lld\n",
           p2, p1);
      break;
    case 36: emit(o, "The UDP socket is full\n"); break;
    case 37: emit(o, "Error writing to the UDP socket: %s\n", errcode_text((uint32_t)p2)); break;
    case 38: emit(o, "Error reading from the UDP socket: %s\n", errcode_text((uint32_t)p2)); break;
    case 39:
      emit(o, p2 ? "Using UDP send buffer of %d bytes\n" : "Using UDP receive buffer of %d bytes\n",
           (int)p1);
      break;
    case 40:
      if (d == 0)
        emit(o, "The send flow window of %d is full, next_send_sq=%d, unacked_count=%d\n", (int)p1, p2, p3);
      else
        emit(o, "The send flow window of %d is still full - receiver unable to accept more data, next_send_sq=%d, unacked_count=%d\n",
             (int)p1, p2, p3);
      break;
    case 41: emit(o, "The send queue is empty\n"); break;
    case 42: emit(o, "The %d<-%d receive queue is full at %d packets\n", l, r, (int)p1); break;
    case 43: emit(o, "The UDP thread pauses for up to %d microseconds\n", (int)p1); break;
    case 44:
      emit(o, "The UDP thread resumes after %d microseconds: %s\n", (int)p1, PICK(kPauseEnd, p2));
      break;
    case 45:
      emit(o, "The %s thread (tid=%d), %s\n", PICK(kThread, d), p2, p1 ? "starts" : "terminates");
      break;
    case 46: emit(o, "Waiting for the posting of the cid %d receive event\n", l); break;
    case 48: emit(o, "Waiting for the posting of the cid %d send event\n", l); break;
    case 50: emit(o, "Waiting for the posting of the cid %d shutdown event\n", l); break;
    case 47: format_event_wait(e, "receive", 1, o); break;
    case 49: format_event_wait(e, "send", 0, o); break;
    case 51: format_event_wait(e, "shutdown", 0, o); break;
    case 52: emit(o, "API entry: %s, p2=%x, p3=%x\n", PICK(kApi, p1), (unsigned)p2, (unsigned)p3); break;
    case 53: emit(o, "API exit: %s - rv=%x, errno=%d\n", PICK(kApi, p1), (unsigned)p2, p3); break;
    case 54: emit(o, "Error from select: %s\n", errcode_text((uint32_t)p1)); break;
    case 55:
      if (l == 0xFFFF)
        emit(o, "Connection allocation failed, current table size is %d\n", (int)p1);
      else
        emit(o, "Connection %d has been allocated, current table size is %d\n", l, (int)p1);
      break;
    case 56: emit(o, "Connection %d has been released, current table size is %d\n", l, (int)p1); break;
    case 57:
      emit(o, "ACK wait timeout %d<-%d: lost_count=%d, first_lost_sq=%d, last_lost_sq=%d\n", l, r,
           (int)p1, p2, p3);
      break;
    case 58: emit(o, "Select return masks: rd=%x, wr=%x\n", (unsigned)p2, (unsigned)p3); break;
    case 59: emit(o, "Select timeout value: %d ms\n", p2); break;
    case 60:
      emit(o, "Select error masks: invld=%x, rd=%x, wr=%x\n", (unsigned)p1, (unsigned)p2, (unsigned)p3);
      break;
    case 61:
      emit(o, "Single packet retransmission count exceeded for packet seq %d: aborting the UDP transport session\n", p2);
      break;
    case 62:
      if (d == 0)
        emit(o, "Quickstart receive rate measurement interval starts with a %s packet, sequence %d, received at %llu\n",
             (p3 & 1) ? "measurement start" : (p3 & 2) ? "measurement stop" : "measurement intermediate",
             p2, (unsigned long long)p1);
      else if (d == 1)
        emit(o, "Quickstart receive rate measurement start packet, sequence %d, received at %llu\n", p2,
             (unsigned long long)p1);
      else if (d == 2)
        emit(o, "Quickstart receive rate measurement stop packet, sequence %d, received at %llu\n", p2,
             (unsigned long long)p1);
      else if (d == 3)
        emit(o, "Quickstart receive rate measurement completes with a receive rate of %d packets/sec (%d bytes/sec),  measurement time %d us, packet count %d\n",
             p3, p3 * payload, (int)p1, p2);
      else if (d == 4)
        emit(o, "Normal receive rate interval completes at with receive rate of %d packets/sec (%d bytes/sec),  measurement time %d us, packet count %d\n",
             p3, p3 * payload, (int)p1, p2);
      break;
    case 63:
      emit(o, "The UDP thread pauses for %lld us, the next send time is %d us hence, next ack time %d us hence\n",
           p1, p2, p3);
      break;
    case 64:
      emit(o, "The UDP thread resumes after %d us (%s), the send queue length is %d packets, total of %lld packets sent\n",
           p2, PICK(kWakeReason, d), p3, p1);
      break;
    case 65: emit(o, "UDP transport aborted: %s\n", errcode_text((uint32_t)p2)); break;
    case 66:
      emit(o, "Exit from the receive loop after receipt of %d packets, total data packets received %lld\n",
           p2, p1);
      break;
    case 67:
      emit(o, "Exit from the send loop after sending of %d packets, total data packets sent %lld\n", p2, p1);
      break;
    case 68:
      if (d == 0)
        emit(o, "The transport aggressivness has been set to %s\n", PICK(kAggressiveness, p1));
      else if (d == 1 || d == 2)
        emit(o, d == 1 ? "The transport rate ceiling has been set to %d bytes/sec (minimum send interval will be %d which is approx %d bytes/sec for a payload size of %d)\n"
                       : "The transport rate floor has been set to %d bytes/sec (maximum send interval will be %d which is approx %d bytes/sec for a payload size of %d)\n",
             p2, (int)p1, p1 > 0 ? (int)(1000000 / p1 * p3) : 0, p3);
      else if (d == 3)
        emit(o, "The send burst qauntum has been set to %d milliseconds\n", (int)p1);
      else if (d == 4)
        emit(o, "The packet loss tolerance has been set to %d packets/1000\n", (int)p1);
      break;
    case 69:
      if (l == 0 && d == 0)
        emit(o, "Send stats report: Elapsed time=%d, unacked pkts=%d, send queue length=%d\n", (int)p1, p2, p3);
      else if (l == 0 && d == 1)
        emit(o, "Send stats report: Stalls=%d, stalled time=%d, current send window size=%d\n", p2, (int)p1, p3);
      else if (l == 0 && d == 2)
        emit(o, "Send stats report: send rate=%d, application rate=%d, loss rate=%.1f\n", (int)p1, p2, p3 / 10.0);
      else if (l == 0 && d == 3)
        emit(o, "Send stats report: running send rate=%d, running application rate=%d, running loss rate=%.1f\n",
             (int)p1, p2, p3 / 10.0);
      else if (l != 0 && d == 0)
        emit(o, "Receive stats report: Elapsed time=%d, packets received=%d, recv rate=%d, window count=%d\n",
             (int)p1, p2, p1 > 0 ? (int)((long long)p2 * payload * 1000000 / p1) : 0, p3);
      else if (l != 0 && d == 1)
        emit(o, "Receive stats report: Packets delivered to application=%d, application received rate=%d, receive queue length=%d\n",
             p2, p1 > 0 ? (int)((long long)p2 * payload * 1000000 / p1) : 0, p3);
      else if (l != 0 && d == 2)
        emit(o, "Receive stats report: Receive queued filled=%d, current recv window size=%d\n", p2, p3);
      break;
    case 70:
      emit(o, "Send flow window space available: rate=%d, winsize=%d unacked=%d\n",
           (int)rate_of(p1, payload), p2, p3);
      break;
    case 71:
      emit(o, d == 0   ? "Insufficient memory (%d bytes) available a new datagram buffer block\n"
              : d == 1 ? "Insufficient memory (%d bytes) available for a new NAK descriptor\n"
              : d == 2 ? "Insufficient memory (%d bytes) available for a new loss report\n"
                       : "Insufficient memory (%d bytes) available for an unkown operation\n",
           (int)p1);
      break;
    case 72:
      if (d == 0)
        emit(o, "Starting path MTU determination\n");
      else if (d == 1)
        emit(o, "Unable to suppress UDP packet fragmentation for path MTU determination\n");
      else if (d == 2)
        emit(o, "Path MTU determination complete: max payload=%d bytes link_speed=%d bytes/sec\n", p2,
             p1 > 0 ? (int)(p2 * (1000000 / p1)) : 0);
      break;
    case 73: emit(o, "New datagram buffer payload size set at %d bytes\n", (int)p1); break;
    case 74:
      emit(o, "Running below the tickle threshold of %d Kbits/second for %d seconds - will remeasure the bandwidth\n",
           p3, p2);
      break;
    case 75:
      emit(o, "General purpose trace entry: lclCid=%d, rmtCid=%d, dgType=%d, p1=%lld, p2=%d, p3=%d\n", l,
           r, d, p1, p2, p3);
      break;
    case 77: emit(o, "Descriptor would overflow select fd_set: %d\n", (int)p1); break;
    default:
      emit(o, "trcCode=%d, lclCid=%d, rmtCid=%d, dgType=%d, p1=%lld, p2=%d, p3=%d\n", e->code, l, r,
           d, p1, p2, p3);
      break;
  }
}

int udptrans_trace_format(const udptrans_trace_entry* entry, int payload, char* out,
                          size_t size) {
  if (size == 0) return 0;
  time_t seconds = (time_t)(entry->time / 1000000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  int n = bounded_snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d.%06d (%d) ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           (int)(entry->time % 1000000), entry->thread);
  text_out o = {out + n, size - (size_t)n};
  format_text(entry, payload, &o);
  return (int)strlen(out);
}
