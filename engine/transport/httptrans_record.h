#pragma once
// Private to the HTTP tunnel's own files (httptrans*.cpp): the session's
// fields and the calls those files make of one another. Everyone else
// includes httptrans.h.
//
// The request cycle runs on the HTTP thread:
//   idle -> preparing (content built) -> sending header [-> sending content]
//   -> waiting for the response -> response header -> response content -> idle.
// A fatal error aborts the thread's loop; the thread then sets "terminating"
// and wakes every waiter.
//
// clang-format off
//   file                     what it holds
//   httptrans.cpp            the calls of httptrans.h
//   httptrans_state.cpp      session state, waiters, fatal errors
//   httptrans_request.cpp    building, formatting and sending a request
//   httptrans_response.cpp   reading a response and its segments
//   httptrans_connect.cpp    the TCP connection and its renewal
//   httptrans_thread.cpp     the HTTP thread and its timers
// clang-format on

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/sev.h"
#include "engine/transport/httptrans.h"
#include "engine/wire/httptrans_wire.h"

enum {
  BUFFER_COUNT = 256,
  // Callers see the tunnel writable while any outgoing buffer is free: the
  // next request then carries all 256 (8 MB); waiting for half of them free
  // halved what one round trip moves.
  WRITABLE_FREE = 1,
  POLL_FREE_MIN = 64,  // a poll needs more incoming buffers free than this
  MAX_BURST = 256,
  LOWERED_BURST = 64,
  // A forward proxy may hold at most 512 KiB of a request it has not passed
  // on yet (Debian's squid by default) and cut off a request whose body fills
  // that buffer, which a body arriving faster than it goes on to the server
  // does: it then ends the connection without an answer. Others pass large
  // bodies on. Through a proxy the tunnel starts with large requests; once a
  // proxy took that much of a request and ended it unanswered, every later
  // request of the session stays below 512 KiB, its header included, and the
  // data segments of the one cut off go again in requests of that size.
  PROXY_BURST = 15,
  PROXY_BUFFER = 512 * 1024,
  CAPACITY_BASE = 64,
  GET_CONTENT_MAX = 2047,
  REQUEST_BUFFER = 8388608,
  HEADER_BUFFER = 16384,
  COOKIE_BUFFER = 8192,
  HOST_MAX = 127,
  POLL_MS = 500,
  PROBE_MS = 100,
  CHECK_MS = 500,
  RESPONSE_WAIT_TICKS = 5,
  RESPONSE_WAIT_BLOCKED_TICKS = 80,
  EXCESSIVE_TICKS = 2,
  RECONNECT_TICKS = 20,  // a reopened connection must complete within 10 s
  SOCKET_BUFFER_FLOOR = 65536,
  RETRY_LIMIT = 100,  // immediate connect retries after EINTR / EADDRINUSE
  // How long ending an open tunnel waits for its close to be sent (through a
  // proxy: answered), which normally takes a round trip; a server or proxy
  // that stays away must not hold up the end of a transfer for long.
  CLOSE_WAIT_MS = 2000,
};

// The open segment, both burst segments, PROXY_BURST full data segments and
// the largest header a request can have.
static_assert(3 * HTTPTRANS_SEGMENT_HEADER + HTTPTRANS_MAX_SESSION_ID + 2 * 2 +
                      PROXY_BURST * (HTTPTRANS_SEGMENT_HEADER + HTTPTRANS_MAX_PAYLOAD) +
                      HEADER_BUFFER <
                  PROXY_BUFFER,
              "a request through a proxy stays below 512 KiB");

typedef struct httptrans_waiter {
  int thread;
  int wants_read;
  int wants_write;
  int* interrupt;
  int signalled;
  struct httptrans_waiter* next;
} httptrans_waiter;

// Index queues over a fixed set of 32000-byte buffers.
typedef struct buffer_set {
  unsigned char* data;  // BUFFER_COUNT * HTTPTRANS_MAX_PAYLOAD
  int length[BUFFER_COUNT];
  int free_list[BUFFER_COUNT];
  int free_count;
  int queue[BUFFER_COUNT];
  int head;
  int count;
  int offset;  // bytes of the first queued buffer already taken (incoming)
} buffer_set;

struct httptrans_session {
  int socket;
  httptrans_trace_fn trace;
  void* trace_data;
  int state;
  int response_wait;
  int lock;
  int thread;
  int wake;
  char server[HOST_MAX + 1];
  int server_port;
  char proxy[HOST_MAX + 1];
  int proxy_port;
  int use_proxy;
  int target_reached;  // the TCP connection to the target (proxy or server) was made
  struct sockaddr_storage target;
  struct sockaddr_storage local;
  unsigned char id[HTTPTRANS_MAX_SESSION_ID];
  int id_length;
  int open;
  int nonblocking;
  int connect_failed;
  int poll_suppressed;
  uint32_t last_error;
  uint32_t seq;
  int context_failed;
  buffer_set out;
  buffer_set in;
  int pending;
  // request
  unsigned char* request;
  size_t request_length;
  int data_count;
  size_t burst_pos[2];
  char header[HEADER_BUFFER];
  size_t header_length;
  size_t header_sent;
  size_t content_sent;
  size_t content_to_send;
  char cookie[COOKIE_BUFFER];
  // response
  httptrans_header_parser parser;
  unsigned char* content;
  size_t content_length;
  size_t content_received;
  size_t parse_pos;
  int data_received;
  int response_bytes;  // bytes of the current response received so far
  int stalled;         // segment parsing waits for a free incoming buffer
  // the request being sent is request[request_start, request_length)
  size_t request_start;
  // data segments of a request a proxy cut off, still to go again:
  // request[resend_at, resend_end)
  size_t resend_at;
  size_t resend_end;
  uint64_t acked_at_start;  // the connection's bytes acknowledged when the request began
  // connection reuse
  int requests_on_connection;
  // The last answer on the connection said it takes another request; one
  // that did not may be followed by the peer's close at any moment.
  int kept_alive;
  int resent;
  int reconnecting;
  int reconnect_ticks;
  // event loop
  sevContext* events;
  sevSocketReg* read_reg;
  sevSocketReg* write_reg;
  sevTimer* poll_timer;
  sevTimer* probe_timer;
  sevTimer* check_timer;
  int delayed_probe;
  int64_t deadline;
  httptrans_waiter* waiters;
  int recv_event_pending;
  int send_event_pending;
  int max_burst;
  int excessive_countdown;
  // Ending an open tunnel: the next request carries a close segment behind
  // the data still queued, so that the server frees the tunnel at once.
  int closing;     // asked for by httptrans_term
  int close_sent;  // the close is in the request on its way
  int closed;      // it went (through a proxy: its answer came)
  int close_cut;   // the wait for that answer was cut short
};

#define TRACE(s, ...) (void)(s)->trace((s)->trace_data, __VA_ARGS__)

static inline uint32_t httptrans_socket_error(int value) {
  return errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET);
}

// Where the TCP connection goes: the proxy when there is one.
static inline const char* httptrans_target_host(const httptrans_session* s) {
  return s->use_proxy ? s->proxy : s->server;
}
static inline int httptrans_target_port(const httptrans_session* s) {
  return s->use_proxy ? s->proxy_port : s->server_port;
}

// ---- Buffer sets: index queues over fixed buffers ----

static inline int httptrans_buffers_alloc(buffer_set* b) {
  b->data = (unsigned char*)malloc((size_t)BUFFER_COUNT * HTTPTRANS_MAX_PAYLOAD);
  if (b->data == NULL) return 0;
  for (int i = 0; i < BUFFER_COUNT; i++) b->free_list[i] = BUFFER_COUNT - 1 - i;
  b->free_count = BUFFER_COUNT;
  return 1;
}

static inline unsigned char* httptrans_buffer_bytes(buffer_set* b, int index) {
  return b->data + (size_t)index * HTTPTRANS_MAX_PAYLOAD;
}

static inline int httptrans_buffer_take(buffer_set* b) {
  return b->free_count > 0 ? b->free_list[--b->free_count] : -1;
}

static inline void httptrans_buffer_give(buffer_set* b, int index) {
  b->free_list[b->free_count++] = index;
}

static inline void httptrans_buffer_enqueue(buffer_set* b, int index) {
  b->queue[(b->head + b->count) % BUFFER_COUNT] = index;
  b->count++;
}

static inline int httptrans_buffer_dequeue(buffer_set* b) {
  int index = b->queue[b->head];
  b->head = (b->head + 1) % BUFFER_COUNT;
  b->count--;
  b->offset = 0;
  return index;
}

// ---- Session state, waiters and fatal errors (httptrans_state.cpp) ----

void httptrans_set_state(httptrans_session* s, int state);
// Marks the event pending and alerts the waiters that want it.
void httptrans_post_event(httptrans_session* s, int read);
// Alerts every waiter (the tunnel has ended).
void httptrans_wake_all(httptrans_session* s);
// Waits for an alert with the lock released: the thread_wait_alert result.
int httptrans_wait_as(httptrans_session* s, int read, int write, int* interrupt, int timeout_ms);
void httptrans_disable_outgoing(httptrans_session* s, const char* reason);
void httptrans_disable_incoming(httptrans_session* s, const char* reason);
// Records the error and ends the HTTP thread's loop (HTTP thread, lock held).
void httptrans_fatal(httptrans_session* s, uint32_t error, const char* reason);

// ---- Requests (httptrans_request.cpp) ----

void httptrans_rewind_request(httptrans_session* s);
// Appends a segment to the request content: its offset.
size_t httptrans_append_segment(httptrans_session* s, int type, const void* payload,
                                uint32_t length);
void httptrans_enable_outgoing(httptrans_session* s);
// The next request: a poll, the queued outgoing data, or the next part of a
// request a proxy cut off (1 when there was one to send).
void httptrans_prepare_poll(httptrans_session* s);
void httptrans_prepare_data(httptrans_session* s);
// The request that ends the tunnel: the data still queued (as much as one
// request takes; the close follows the last of it) and a close segment.
void httptrans_prepare_close(httptrans_session* s);
// What an idle session sends next when its timer fires: a poll, or the
// close once asked for (nothing once the close went).
void httptrans_prepare_next(httptrans_session* s);
int httptrans_prepare_resend(httptrans_session* s);
// Whether a socket error only means "not now".
int httptrans_would_block(int error);
// Sends the request again on a fresh connection when the connection ended
// before any of the response arrived: the whole request when the connection
// was reused (the peer may have closed it idle), its data segments in
// requests a proxy takes when a proxy cut it off. 1 when that began.
int httptrans_resend_on_new_connection(httptrans_session* s, int error);
// The socket's write event: formats and sends the request.
void httptrans_send_request(void* arg, int, sevSocketReg*, sevContext*);

// ---- Responses (httptrans_response.cpp) ----

// The socket's read event: reads the response header, then its segments.
void httptrans_process_response(void* arg, int, sevSocketReg*, sevContext*);

// ---- TCP connection (httptrans_connect.cpp, lock held) ----

// 1 connected or in progress, 0 failed.
int httptrans_tcp_connect(httptrans_session* s, int timeout_ms);
// A new connection for the next request (HTTP thread): 1, or 0 after a fatal
// error. The write event then both finishes the connect and sends the request.
int httptrans_reopen_connection(httptrans_session* s);
// The bytes the peer has acknowledged on the connection so far (0 when the
// system does not say).
uint64_t httptrans_bytes_acked(const httptrans_session* s);
// Before a request goes out on a connection used before: a connection the
// peer has ended since is replaced. 1 when it was (or that failed).
int httptrans_check_idle_connection(httptrans_session* s);

// ---- HTTP thread (httptrans_thread.cpp) ----

int httptrans_thread(void* arg);
// Polls for the peer's response a short while after a request with data.
void httptrans_probe_timer(void* arg, sevTimer*, sevContext*);
