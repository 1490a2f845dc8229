#pragma once
// Trace ring of a reliable UDP session: every notable step is recorded as a
// fixed-size binary entry (a code and six numbers) and turned into text only
// when the ring is dumped, so recording never formats.
//
// A code is recorded when the session's trace mask shares a bit with the
// code's category word. The ring (500000 entries) exists only when a trace
// function was given, and is allocated at the first entry recorded: a session
// that never traces never pays for it.

#include <stddef.h>
#include <stdint.h>

enum {
  UDPTRANS_TRACE_RING_SIZE = 500000,
  UDPTRANS_TRACE_LINE_SIZE = 512,
};

// Trace codes: each names one kind of entry and selects its text
// (udptrans_trace.cpp, kCodes). lcl/rmt are connection ids, 0xFFFF none.
// clang-format off
enum {
  UDPTRANS_TR_ACK_TIMER = 0,           // p1 interval, p2 line
  UDPTRANS_TR_WINDOW = 1,              // dg_type UDPTRANS_WINDOW_*; p1 size
  UDPTRANS_TR_RATE_CAPTURE = 2,        // dg_type UDPTRANS_CAPTURE_*
  UDPTRANS_TR_DGB_ALLOCATED = 3,       // p1 buffer
  UDPTRANS_TR_DGB_SHORT = 4,           // no buffer could be had
  UDPTRANS_TR_DGB_RELEASED = 5,        // p1 buffer
  UDPTRANS_TR_DGB_QUEUED = 6,          // p1 buffer, p3 on a connection's queue
  UDPTRANS_TR_TRANSMITTED = 7,         // a packet handed to the socket (general text)
  UDPTRANS_TR_ARRIVED = 8,             // a datagram read from the socket (general text)
  UDPTRANS_TR_LOCK_WAIT = 9,
  UDPTRANS_TR_LOCK_OBTAINED = 10,
  UDPTRANS_TR_LOCK_FAILED = 11,        // p1 the wait's result
  UDPTRANS_TR_LOCK_RELEASED = 12,
  UDPTRANS_TR_POST_RECEIVE = 13,       // the three posts follow each other
  UDPTRANS_TR_POST_SEND = 14,
  UDPTRANS_TR_POST_SHUTDOWN = 15,
  UDPTRANS_TR_DISCARD_SOURCE = 16,     // p1 reason (UDPTRANS_DROP_*)
  UDPTRANS_TR_DISCARD_SESSION = 17,    // p1 reason, p2 sequence, p3 window's left edge
  UDPTRANS_TR_DISCARD_TRANSPORT = 18,  // p1 reason
  UDPTRANS_TR_RECEIVE_WINDOW_FILLED = 19,
  UDPTRANS_TR_THREAD_JOIN = 20,        // dg_type UDPTRANS_THREAD_*
  UDPTRANS_TR_THREAD_JOINED = 21,
  UDPTRANS_TR_RECEIVED = 22,           // a packet of type dg_type, fields in p1..p3
  UDPTRANS_TR_SENT = 23,
  UDPTRANS_TR_PACKET_DETAIL = 24,      // more fields of a connect or an ack
  UDPTRANS_TR_RECEIVED_IN_ORDER = 25,  // texts as UDPTRANS_TR_RECEIVED
  UDPTRANS_TR_RECEIVED_AHEAD = 26,
  UDPTRANS_TR_DEMUXED = 27,
  UDPTRANS_TR_SENT_NEW = 28,           // texts as UDPTRANS_TR_SENT
  UDPTRANS_TR_RESENT = 29,
  UDPTRANS_TR_NO_DGB_TO_SEND = 30,
  UDPTRANS_TR_CONNECTION_STATE = 31,   // p1 state
  UDPTRANS_TR_SESSION_STATE = 32,      // p1 state
  UDPTRANS_TR_ACCEPT_TIMED_OUT = 33,
  UDPTRANS_TR_CONNECTION_RESET = 34,   // p1 port, p2 IPv4 address
  UDPTRANS_TR_SOCKET_EMPTY = 35,
  UDPTRANS_TR_SOCKET_FULL = 36,
  UDPTRANS_TR_WRITE_ERROR = 37,        // p2 error code
  UDPTRANS_TR_READ_ERROR = 38,         // p2 error code
  UDPTRANS_TR_SOCKET_BUFFER = 39,      // p1 size, p2 1 for the send buffer
  UDPTRANS_TR_SEND_WINDOW_FULL = 40,
  UDPTRANS_TR_SEND_QUEUE_EMPTY = 41,
  UDPTRANS_TR_RECEIVE_QUEUE_FULL = 42,
  UDPTRANS_TR_UDP_WAIT = 43,
  UDPTRANS_TR_UDP_WAIT_ENDED = 44,
  UDPTRANS_TR_THREAD_STARTS_ENDS = 45,  // dg_type UDPTRANS_THREAD_*, p1 1 starts
  UDPTRANS_TR_RECEIVE_WAIT = 46,       // the three waits and their ends alternate
  UDPTRANS_TR_RECEIVE_WAIT_ENDED = 47,
  UDPTRANS_TR_SEND_WAIT = 48,
  UDPTRANS_TR_SEND_WAIT_ENDED = 49,
  UDPTRANS_TR_SHUTDOWN_WAIT = 50,
  UDPTRANS_TR_SHUTDOWN_WAIT_ENDED = 51,
  UDPTRANS_TR_API_ENTRY = 52,          // p1 UDPTRANS_API_*
  UDPTRANS_TR_API_EXIT = 53,
  UDPTRANS_TR_SELECT_ERROR = 54,
  UDPTRANS_TR_CONNECTION_ALLOCATED = 55,
  UDPTRANS_TR_CONNECTION_RELEASED = 56,
  UDPTRANS_TR_ACK_WAIT_TIMEOUT = 57,
  UDPTRANS_TR_SELECT_MASKS = 58,
  UDPTRANS_TR_SELECT_TIMEOUT = 59,
  UDPTRANS_TR_SELECT_INVALID = 60,
  UDPTRANS_TR_RETRANSMISSIONS_EXCEEDED = 61,
  UDPTRANS_TR_RECEIVE_RATE = 62,       // dg_type UDPTRANS_RECV_RATE_*
  UDPTRANS_TR_UDP_PAUSE = 63,
  UDPTRANS_TR_UDP_RESUME = 64,         // dg_type the wake reason
  UDPTRANS_TR_ABORTED = 65,            // p2 error code
  UDPTRANS_TR_RECEIVE_LOOP_EXIT = 66,
  UDPTRANS_TR_SEND_LOOP_EXIT = 67,
  UDPTRANS_TR_SETTING = 68,            // dg_type UDPTRANS_SETTING_*
  UDPTRANS_TR_STATS = 69,              // lcl UDPTRANS_STATS_SEND or _RECEIVE, dg_type which line
  UDPTRANS_TR_SEND_WINDOW_SPACE = 70,
  UDPTRANS_TR_NO_MEMORY = 71,          // dg_type UDPTRANS_NO_MEMORY_*, p1 bytes
  UDPTRANS_TR_PMTU = 72,               // dg_type UDPTRANS_PMTU_STEP_*
  UDPTRANS_TR_PAYLOAD_SIZE = 73,
  UDPTRANS_TR_TICKLE = 74,
  UDPTRANS_TR_GENERAL = 75,
  UDPTRANS_TR_UNUSED = 76,             // nothing records it
  UDPTRANS_TR_FD_SET_OVERFLOW = 77,
  UDPTRANS_TR_CODE_COUNT = 78,
};
// clang-format on

// Which window a UDPTRANS_TR_WINDOW entry sizes; a receive window names its
// cause in lcl (UDPTRANS_WIN_*), a send window in lcl as below.
enum { UDPTRANS_WINDOW_RECEIVE = 0, UDPTRANS_WINDOW_SEND = 1 };
enum {
  UDPTRANS_SEND_WINDOW_CONNECT = 0,
  UDPTRANS_SEND_WINDOW_QUICKSTART = 1,
  UDPTRANS_SEND_WINDOW_FLOW = 2
};

// Steps of the send rate control (UDPTRANS_TR_RATE_CAPTURE).
enum {
  UDPTRANS_CAPTURE_INITIAL_RATE = 0,
  UDPTRANS_CAPTURE_SEND_INTERVAL = 1,
  UDPTRANS_CAPTURE_INTERVAL_START = 2,
  UDPTRANS_CAPTURE_MEASURE_RESTART = 3,
  UDPTRANS_CAPTURE_MEASURE_DELAYED = 4,
  UDPTRANS_CAPTURE_SENDING_COMPLETE = 5,
  UDPTRANS_CAPTURE_INTERVAL_RESULT = 6,
  UDPTRANS_CAPTURE_PROBE_SUPPRESSED = 7,
  UDPTRANS_CAPTURE_PROBE_OVER = 8,
  UDPTRANS_CAPTURE_RATE_CONFIRMED = 9,
  UDPTRANS_CAPTURE_PROBE_FAILED = 10,
  UDPTRANS_CAPTURE_RATE_LOWERED = 11,
  UDPTRANS_CAPTURE_RATE_KEPT = 12,
  UDPTRANS_CAPTURE_LINK_RATE = 13,
  UDPTRANS_CAPTURE_SPECIAL_MEASURE = 14,
};

// What lcl says in the steps of UDPTRANS_TR_RATE_CAPTURE that have more
// than one text: the interval's kind, why a rate stays, what lowered it, ...
enum { UDPTRANS_INTERVAL_MEASURE = 0, UDPTRANS_INTERVAL_PROBE = 1, UDPTRANS_INTERVAL_REGULAR = 2 };
enum {
  UDPTRANS_KEEP_STALLED = 0,
  UDPTRANS_KEEP_UNSUSTAINABLE = 1,
  UDPTRANS_KEEP_DECREASED = 2,
  UDPTRANS_KEEP_ACCEPTABLE = 3,
  UDPTRANS_KEEP_ALREADY = 4,
  UDPTRANS_KEEP_RANDOM_LOSS = 5,
};
enum {
  UDPTRANS_CAUSE_LOW_BANDWIDTH = 0,
  UDPTRANS_CAUSE_LOSS = 1,
  UDPTRANS_CAUSE_UNSUSTAINABLE = 2,
  UDPTRANS_CAUSE_QUEUE = 3,
};
enum { UDPTRANS_RESTART_LOSS = 0, UDPTRANS_RESTART_STALLED = 1, UDPTRANS_RESTART_AWAY = 2 };
enum {
  UDPTRANS_SUPPRESS_SETTLING = 0,
  UDPTRANS_SUPPRESS_NO_RESULTS = 1,
  UDPTRANS_SUPPRESS_AT_MAXIMUM = 2
};
enum { UDPTRANS_CONFIRMED_INITIAL = 0, UDPTRANS_RAISED_INITIAL = 1, UDPTRANS_RAISED_BY_PROBE = 2 };
enum { UDPTRANS_SPECIAL_PLANNED = 0, UDPTRANS_SPECIAL_POSTPONED = 1 };

// Steps of the receive rate measurement (UDPTRANS_TR_RECEIVE_RATE).
enum {
  UDPTRANS_RECV_RATE_INTERVAL_START = 0,  // p3 the first packet's measurement marks
  UDPTRANS_RECV_RATE_START_PACKET = 1,
  UDPTRANS_RECV_RATE_STOP_PACKET = 2,
  UDPTRANS_RECV_RATE_QUICKSTART_DONE = 3,
  UDPTRANS_RECV_RATE_INTERVAL_DONE = 4,
};

// Settings a UDPTRANS_TR_SETTING entry reports.
enum {
  UDPTRANS_SETTING_AGGRESSIVENESS = 0,
  UDPTRANS_SETTING_CEILING = 1,
  UDPTRANS_SETTING_FLOOR = 2,
  UDPTRANS_SETTING_BURST = 3,
  UDPTRANS_SETTING_LOSS_TOLERANCE = 4,
};

// Lines of a UDPTRANS_TR_STATS report: lcl chooses the side, dg_type the line.
enum { UDPTRANS_STATS_SEND = 0, UDPTRANS_STATS_RECEIVE = 1 };
enum {
  UDPTRANS_SEND_STATS_TIMES = 0,
  UDPTRANS_SEND_STATS_STALLS = 1,
  UDPTRANS_SEND_STATS_RATES = 2,
  UDPTRANS_SEND_STATS_RUNNING = 3,
};
enum {
  UDPTRANS_RECV_STATS_PACKETS = 0,
  UDPTRANS_RECV_STATS_DELIVERED = 1,
  UDPTRANS_RECV_STATS_QUEUE = 2,
};

// What memory ran short for (UDPTRANS_TR_NO_MEMORY).
enum { UDPTRANS_NO_MEMORY_DGB = 0, UDPTRANS_NO_MEMORY_NAK = 1, UDPTRANS_NO_MEMORY_LOSS = 2 };

// Steps of the path MTU determination (UDPTRANS_TR_PMTU).
enum { UDPTRANS_PMTU_STEP_START = 0, UDPTRANS_PMTU_STEP_NO_DF = 1, UDPTRANS_PMTU_STEP_DONE = 2 };

// The session's threads (UDPTRANS_TR_THREAD_*).
enum { UDPTRANS_THREAD_UDP = 0, UDPTRANS_THREAD_TIMER = 1 };

typedef struct udptrans_trace_entry {
  int64_t time;  // microseconds since the epoch
  uint16_t thread;
  uint8_t code;
  uint8_t dg_type;
  uint16_t lcl_cid;
  uint16_t rmt_cid;
  int64_t p1;
  int32_t p2;
  int32_t p3;
} udptrans_trace_entry;

// printf-like; each entry line is passed as the argument of "%s", the closing
// separator as the format itself.
typedef int (*udptrans_trace_fn)(void* context, const char* format, ...);

typedef struct udptrans_tracer {
  uint32_t mask;  // 0: nothing is recorded
  udptrans_trace_fn fn;
  void* context;
  int lock;  // -1 without a trace function
  udptrans_trace_entry* ring;
  uint32_t next;
  uint64_t count;  // entries since the last dump, keeps growing past the ring size
  int payload;     // the session's payload size, for the rate texts
} udptrans_tracer;

// Without fn the tracer records nothing. 0, or -1 when no lock is free.
int udptrans_tracer_init(udptrans_tracer* tracer, udptrans_trace_fn fn, void* context);
void udptrans_tracer_free(udptrans_tracer* tracer);
// The category word of a code.
uint32_t udptrans_trace_category(int code);
// Records one entry when the code's category matches the mask.
void udptrans_trace(udptrans_tracer* tracer, int code, int lcl_cid, int rmt_cid, int dg_type,
                    int64_t p1, int64_t p2, int64_t p3);
// Emits every entry, oldest first, then the separator line; empties the ring.
void udptrans_trace_dump(udptrans_tracer* tracer);
// One dump line (prefix and text, at most 512 bytes with its NUL); returns its length.
int udptrans_trace_format(const udptrans_trace_entry* entry, int payload, char* out,
                          size_t size);

// Name tables of the texts (out-of-range values give the last text of each table).
const char* udptrans_session_state_name(int state);
const char* udptrans_connection_state_name(int state);
const char* udptrans_api_name(int api);
const char* udptrans_discard_reason_text(int reason);
