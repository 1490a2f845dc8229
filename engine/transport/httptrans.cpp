#include "engine/transport/httptrans.h"

// The request cycle runs on the HTTP thread:
//   idle -> preparing (content built) -> sending header [-> sending content]
//   -> waiting for the response -> response header -> response content -> idle.
// A fatal error aborts the thread's loop; the thread then sets "terminating"
// and wakes every waiter.

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/encode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/wire/httptrans_wire.h"

enum {
  BUFFER_COUNT = 256,
  // Callers see the tunnel writable while any outgoing buffer is free: the
  // next request then carries all 256 (8 MB); waiting for half of them free
  // halved what one round trip moves.
  WRITABLE_FREE = 1,
  POLL_FREE_MIN = 64,        // a poll needs more incoming buffers free than this
  MAX_BURST = 256,
  LOWERED_BURST = 64,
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
  RECONNECT_TICKS = 20,      // a reopened connection must complete within 10 s
  SOCKET_BUFFER_FLOOR = 65536,
  RETRY_LIMIT = 100,         // immediate connect retries after EINTR / EADDRINUSE
};

static const char* const kStateNames[] = {
    "idle",
    "peparing the HTTP request",
    "sending the HTTP request headers",
    "sending the HTTP request content",
    "waiting for the HTTP response",
    "processing the HTTP response headers",
    "processing the HTTP response content",
    "terminating",
};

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
  // connection reuse
  int requests_on_connection;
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
};

#define TRACE(s, ...) (void)(s)->trace((s)->trace_data, __VA_ARGS__)

static uint32_t socket_error(int value) { return errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET); }

static void set_state(httptrans_session* s, int state) {
  s->state = state;
  TRACE(s, "The HTTP transport session state is now: %s\n", kStateNames[state]);
}

static int fail_errno(uint32_t error) {
  errcode_set_errno(error, ERRCODE_KIND_SOCKET);
  return -1;
}

// What calls on an ended tunnel fail with: the error that ended it, so that a
// time-out, a refusal or a dropped connection reads as such; ECONNABORTED
// when the tunnel was ended from this side.
static uint32_t ended_error(const httptrans_session* s) {
  uint32_t value = ERRCODE_VALUE(s->last_error);
  if (value == 0 || value == EAGAIN || value == EINPROGRESS) return socket_error(ECONNABORTED);
  return s->last_error;
}

// ---- Buffer sets ----

static int buffers_alloc(buffer_set* b) {
  b->data = (unsigned char*)malloc((size_t)BUFFER_COUNT * HTTPTRANS_MAX_PAYLOAD);
  if (b->data == NULL) return 0;
  for (int i = 0; i < BUFFER_COUNT; i++) b->free_list[i] = BUFFER_COUNT - 1 - i;
  b->free_count = BUFFER_COUNT;
  return 1;
}

static unsigned char* buffer_bytes(buffer_set* b, int index) {
  return b->data + (size_t)index * HTTPTRANS_MAX_PAYLOAD;
}

static int buffer_take(buffer_set* b) { return b->free_count > 0 ? b->free_list[--b->free_count] : -1; }

static void buffer_give(buffer_set* b, int index) { b->free_list[b->free_count++] = index; }

static void buffer_enqueue(buffer_set* b, int index) {
  b->queue[(b->head + b->count) % BUFFER_COUNT] = index;
  b->count++;
}

static int buffer_dequeue(buffer_set* b) {
  int index = b->queue[b->head];
  b->head = (b->head + 1) % BUFFER_COUNT;
  b->count--;
  b->offset = 0;
  return index;
}

// ---- Waiters ----

static void post_event(httptrans_session* s, int read) {
  if (read)
    s->recv_event_pending = 1;
  else
    s->send_event_pending = 1;
  for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
    if (w->signalled || !(read ? w->wants_read : w->wants_write)) continue;
    TRACE(s, read ? "Http receive event posted\n" : "Http send event posted\n");
    w->signalled = 1;
    if (read)
      s->recv_event_pending = 0;
    else
      s->send_event_pending = 0;
    thread_alert(w->thread);
  }
}

static void wake_all(httptrans_session* s) {
  for (int pass = 0; pass < 2; pass++) {
    for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
      if (w->signalled || !(pass == 0 ? w->wants_read : w->wants_write)) continue;
      TRACE(s, pass == 0 ? "Http receive event posted\n" : "Http send event posted\n");
      w->signalled = 1;
      thread_alert(w->thread);
    }
  }
}

// Waits for an alert with the lock released: the thread_wait_alert result.
static int wait_as(httptrans_session* s, int read, int write, int* interrupt, int timeout_ms) {
  httptrans_waiter w = {thread_self_handle(), read, write, interrupt, 0, s->waiters};
  if (w.thread < 0) return THREAD_WAIT_FAILED;
  s->waiters = &w;
  lock_release(s->lock);
  int result = thread_wait_alert(timeout_ms);
  lock_acquire(s->lock, -1);
  for (httptrans_waiter** p = &s->waiters; *p != NULL; p = &(*p)->next) {
    if (*p == &w) {
      *p = w.next;
      break;
    }
  }
  return result;
}

// ---- Fatal errors (HTTP thread, lock held) ----

static void disable_outgoing(httptrans_session* s, const char* reason) {
  if (s->write_reg == NULL) return;
  TRACE(s, "Disabling HTTP outgoing callbacks: %s\n", reason);
  sevDeregisterSocket(s->events, &s->write_reg);
}

static void disable_incoming(httptrans_session* s, const char* reason) {
  if (s->read_reg == NULL) return;
  TRACE(s, "Disabling HTTP incoming callbacks: %s\n", reason);
  sevDeregisterSocket(s->events, &s->read_reg);
}

static void fatal(httptrans_session* s, uint32_t error, const char* reason) {
  s->last_error = error;
  disable_outgoing(s, reason);
  disable_incoming(s, reason);
  sevAbort(s->events);
}

// ---- Request content ----

static void rewind_request(httptrans_session* s) {
  s->request_length = 0;
  s->data_count = 0;
}

static size_t append_segment(httptrans_session* s, int type, const void* payload, uint32_t length) {
  size_t at = s->request_length;
  httptrans_segment_header(s->request + at, type, s->seq++, length);
  if (length > 0) memcpy(s->request + at + HTTPTRANS_SEGMENT_HEADER, payload, length);
  s->request_length += HTTPTRANS_SEGMENT_HEADER + length;
  return at;
}

static void append_open_and_bursts(httptrans_session* s) {
  size_t at = append_segment(s, HTTPTRANS_SEG_OPEN, s->id, (uint32_t)s->id_length);
  TRACE(s, "Appended a tunnel open segment at offset %d, seq=%d length=%d\n", (int)at,
        (int)(s->seq - 1), s->id_length);
  static const unsigned char zero[2] = {0, 0};
  static const char* const kNames[2] = {"included", "capacity"};
  for (int i = 0; i < 2; i++) {
    at = append_segment(s, HTTPTRANS_SEG_BURST, zero, 2);
    s->burst_pos[i] = at + HTTPTRANS_SEGMENT_HEADER;
    TRACE(s, "Appended a tunnel %s burst segment at offset %d, seq=%d length=%d\n", kNames[i],
          (int)at, (int)(s->seq - 1), 2);
  }
}

static void httptrans_send_request(void* arg, int, sevSocketReg*, sevContext*);
static void httptrans_process_response(void* arg, int, sevSocketReg*, sevContext*);

static void enable_outgoing(httptrans_session* s) {
  if (s->write_reg != NULL || s->state != HTTPTRANS_PREPARING) return;
  TRACE(s, "Enabling HTTP outgoing callbacks\n");
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_send_request, s, &s->write_reg))
    fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
}

static void set_burst_counts(httptrans_session* s) {
  int included = s->data_count;
  int capacity = included < CAPACITY_BASE ? CAPACITY_BASE - included : 1;
  be16_write(s->request + s->burst_pos[0], (uint16_t)included);
  be16_write(s->request + s->burst_pos[1], (uint16_t)capacity);
  TRACE(s, "Set request burst counts to %d and %d\n", included, capacity);
  enable_outgoing(s);
}

static void prepare_poll(httptrans_session* s) {
  if (s->in.free_count <= POLL_FREE_MIN) {
    TRACE(s, "Tunnel poll request supressed - insufficient incomming buffer capacity\n");
    s->poll_suppressed = 1;
    return;
  }
  s->poll_suppressed = 0;
  rewind_request(s);
  set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel poll request\n");
  append_open_and_bursts(s);
  set_burst_counts(s);
}

static void prepare_data(httptrans_session* s) {
  if (s->state != HTTPTRANS_IDLE || s->out.count == 0) return;
  rewind_request(s);
  set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel data request\n");
  append_open_and_bursts(s);
  while (s->data_count < s->max_burst && s->out.count > 0) {
    int index = buffer_dequeue(&s->out);
    size_t at = append_segment(s, HTTPTRANS_SEG_DATA, buffer_bytes(&s->out, index),
                               (uint32_t)s->out.length[index]);
    s->data_count++;
    TRACE(s,
          "Appended a tunnel data segment at offset %d, seq=%d length=%d, new tunnel data "
          "segment count=%d\n",
          (int)at, (int)(s->seq - 1), s->out.length[index], s->data_count);
    buffer_give(&s->out, index);
    TRACE(s, "Deallocated outgoing data buffer %d (Free count: %d)\n", index, s->out.free_count);
    if (s->out.free_count == WRITABLE_FREE) post_event(s, 0);
  }
  set_burst_counts(s);
}

// ---- Formatting and sending the request (HTTP thread) ----

// clang-format off
static const char kGetDirect[] =
    "GET /brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "Cookie: p=%s\nUser-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kGetProxy[] =
    "GET http://%s:%d/brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "Cookie: p=%s\nUser-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kPostDirect[] =
    "POST /brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "User-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\nContent-Length: %d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kPostProxy[] =
    "POST http://%s:%d/brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "User-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\nContent-Length: %d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
// clang-format on

// 1 when the header was formatted, 0 after a fatal error.
static int format_request(httptrans_session* s) {
  s->header_sent = 0;
  s->content_sent = 0;
  s->content_to_send = s->request_length;
  int64_t now_us = 0;
  time_now_us(&now_us);
  long long unique = (long long)(now_us / 1000);
  int n;
  if (s->request_length > GET_CONTENT_MAX) {
    int length = (int)s->request_length;
    n = s->use_proxy ? snprintf(s->header, sizeof s->header, kPostProxy, s->server, s->server_port,
                                unique, s->server, s->server_port, length)
                     : snprintf(s->header, sizeof s->header, kPostDirect, unique, s->server,
                                s->server_port, length);
    if (n > 0 && n < (int)sizeof s->header)
      TRACE(s, "Generated an HTTP POST request: header_length=%d, content_length=%d\n", n, length);
  } else {
    int encoded = base64_encode_url(s->request, s->request_length, s->cookie, sizeof s->cookie);
    if (encoded < 0) {
      TRACE(s, "Failed to encode cookie payload to base64\n");
      fatal(s, errcode_make(EINVAL, ERRCODE_KIND_RUNTIME), "Base64 encoding failure");
      return 0;
    }
    TRACE(s, "Encoded %d bytes payload in cookie, new size=%d\n", (int)s->request_length, encoded);
    n = s->use_proxy ? snprintf(s->header, sizeof s->header, kGetProxy, s->server, s->server_port,
                                unique, s->cookie, s->server, s->server_port)
                     : snprintf(s->header, sizeof s->header, kGetDirect, unique, s->cookie,
                                s->server, s->server_port);
    if (n > 0 && n < (int)sizeof s->header)
      TRACE(s, "Generated an HTTP GET request: header_length=%d, cookie='%s'\n", n, s->cookie);
    s->content_to_send = 0;
  }
  if (n < 0 || n >= (int)sizeof s->header) {
    TRACE(s, "Header buffer overflow detected while preparing request\n");
    fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "Header buffer overflow detected");
    return 0;
  }
  s->header_length = (size_t)n;
  s->excessive_countdown = EXCESSIVE_TICKS;
  s->resent = 0;
  return 1;
}

static int would_block(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS ||
         error == EALREADY || error == ENOTCONN || error == EPROTO;
}

// A connection the peer ended between requests (a proxy that serves one
// request per connection does): the request may be sent again on a new one.
static int connection_lost(int error) {
  return error == 0 || error == EPIPE || error == ECONNRESET || error == ECONNABORTED;
}

static int reopen_connection(httptrans_session* s);
static int check_idle_connection(httptrans_session* s);

// Sends the request again on a fresh connection when the old one was reused
// and ended before any of the response arrived: 1 when that began.
static int resend_on_new_connection(httptrans_session* s, int error) {
  if (!connection_lost(error) || s->requests_on_connection <= 1 || s->resent ||
      s->response_bytes > 0)
    return 0;
  TRACE(s, "The HTTP connection was closed by the peer; resending the request on a new one\n");
  s->resent = 1;
  if (!reopen_connection(s)) return 1;
  s->requests_on_connection = 1;
  s->header_sent = 0;
  s->content_sent = 0;
  set_state(s, HTTPTRANS_SENDING_HEADER);
  return 1;
}

// Bytes sent (0 when it would block), or -1 after a fatal error.
static int socket_send(httptrans_session* s, const void* data, size_t length, int header) {
  ssize_t r = send(s->socket, data, length, MSG_NOSIGNAL);
  if (r >= 0) {
    TRACE(s, "Sent %d bytes of %s\n", (int)r, header ? "an HTTP header" : "HTTP content");
    return (int)r;
  }
  int error = errno;
  if (would_block(error)) {
    TRACE(s, "The socket send operation returns EWOULDBLOCK\n");
    return 0;
  }
  if (resend_on_new_connection(s, error)) return -1;
  TRACE(s, "Error writing to the HTTP socket: %s\n", strerror(error));
  fatal(s, socket_error(error), "A socket error has occured");
  return -1;
}

static void request_sent(httptrans_session* s) {
  set_state(s, HTTPTRANS_WAITING_RESPONSE);
  s->response_wait = RESPONSE_WAIT_TICKS;
  disable_outgoing(s, "Request send complete");
  if (s->read_reg == NULL) {
    TRACE(s, "Enabling HTTP incoming callbacks\n");
    if (!sevRegisterSocket(s->events, s->socket, SEV_READ, httptrans_process_response, s,
                           &s->read_reg))
      fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
  }
}

// A reopened connection is ready when its pending error is clear.
static int reconnect_done(httptrans_session* s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return 0;
  if (error != 0) {
    TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n", s->use_proxy ? s->proxy : s->server,
          s->use_proxy ? s->proxy_port : s->server_port, strerror(error));
    fatal(s, socket_error(error), "A socket error has occured");
    return 0;
  }
  s->reconnecting = 0;
  return 1;
}

static void httptrans_send_request(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP outgoing callback is invoked\n");
  lock_acquire(s->lock, -1);
  if (s->reconnecting && !reconnect_done(s)) {
    lock_release(s->lock);
    return;
  }
  if (s->state == HTTPTRANS_PREPARING) {
    if (check_idle_connection(s)) goto done;
    if (!format_request(s)) goto done;
    s->requests_on_connection++;
    s->response_bytes = 0;
    set_state(s, HTTPTRANS_SENDING_HEADER);
  }
  if (s->state == HTTPTRANS_SENDING_HEADER) {
    while (s->header_sent < s->header_length) {
      int r = socket_send(s, s->header + s->header_sent, s->header_length - s->header_sent, 1);
      if (r <= 0) goto done;
      s->header_sent += (size_t)r;
    }
    if (s->content_to_send == 0) {
      request_sent(s);
      goto done;
    }
    set_state(s, HTTPTRANS_SENDING_CONTENT);
  }
  if (s->state == HTTPTRANS_SENDING_CONTENT) {
    while (s->content_sent < s->content_to_send) {
      int r = socket_send(s, s->request + s->content_sent, s->content_to_send - s->content_sent, 0);
      if (r <= 0) goto done;
      s->content_sent += (size_t)r;
    }
    if (s->data_count > 0) {
      TRACE(s, "The last request contained data - requesting delayed probe for response\n");
      s->delayed_probe = 1;
    } else {
      TRACE(s, "The last request contained no data\n");
    }
    request_sent(s);
  }
done:
  lock_release(s->lock);
  TRACE(s, "The HTTP outgoing callback completes\n");
}

// ---- Response (HTTP thread) ----

static void httptrans_probe_timer(void* arg, sevTimer*, sevContext*);

static void response_done(httptrans_session* s) {
  disable_incoming(s, "Response has been processed");
  if (s->content_received > s->content_length)
    TRACE(s, "There are %d extra bytes in buffer after processing response\n",
          (int)(s->content_received - s->content_length));
  set_state(s, HTTPTRANS_IDLE);
  int carried_data = s->data_received;
  s->data_received = 0;
  if (s->out.count > 0) {
    prepare_data(s);
  } else if (carried_data) {
    prepare_poll(s);
  } else if (s->delayed_probe) {
    TRACE(s, "Registering a delayed probe for a remote response %d ms hence\n", PROBE_MS);
    sevDeregisterTimer(s->events, &s->probe_timer);
    sevRegisterTimer(s->events, PROBE_MS, 0, httptrans_probe_timer, s, &s->probe_timer);
    s->delayed_probe = 0;
  }
}

// One segment: 1 to go on, 0 to stop (stalled or fatal).
static int process_segment(httptrans_session* s, const httptrans_segment* g) {
  switch (g->type) {
    case HTTPTRANS_SEG_OPEN: {
      TRACE(s, "Processing a tunnel open segment, seq=%d, length=%d\n", (int)g->seq, (int)g->length);
      if (s->open) {
        TRACE(s, "Error: the tunnel open response was unrequested\n");
        fatal(s, socket_error(ENOMEM), "A communication error has occured");
        return 0;
      }
      if (httptrans_segment_check(g) != 0) {
        TRACE(s, "Error: The tunnel open session identifier that is too long\n");
        fatal(s, socket_error(EMSGSIZE), "A communication error has occured");
        return 0;
      }
      memcpy(s->id, g->payload, g->length);
      s->id_length = (int)g->length;
      s->open = 1;
      char hex[2 * HTTPTRANS_MAX_SESSION_ID + 1];
      if (hex_encode(s->id, (size_t)s->id_length, hex, sizeof hex) < 0) hex[0] = '\0';
      TRACE(s, "The tunnel open session identifier is '%s'\n", hex);
      event_set(s->wake);
      return 1;
    }
    case HTTPTRANS_SEG_DATA: {
      TRACE(s, "Processing a tunnel data segment, seq=%d, length=%d\n", (int)g->seq, (int)g->length);
      if (httptrans_segment_check(g) != 0) {
        TRACE(s,
              "Communication error: Encountered a data segment of length %d but the max should be "
              "%d\n",
              (int)g->length, HTTPTRANS_MAX_PAYLOAD);
        fatal(s, socket_error(EMSGSIZE), "A communication error has occured");
        return 0;
      }
      int index = buffer_take(&s->in);
      if (index < 0) {
        TRACE(s, "No available buffers for receiving data\n");
        if (!s->nonblocking) {
          fatal(s, socket_error(ENOMEM), "A communication error has occured");
          return 0;
        }
        // Resumed by httptrans_recv once it frees a buffer.
        s->last_error = socket_error(EAGAIN);
        s->stalled = 1;
        disable_incoming(s, "No incoming buffer");
        return 0;
      }
      TRACE(s, "Allocated incoming data buffer %d\n", index);
      memcpy(buffer_bytes(&s->in, index), g->payload, g->length);
      s->in.length[index] = (int)g->length;
      buffer_enqueue(&s->in, index);
      TRACE(s, "Enqueuing an incoming data buffer %d, length %d\n", index, (int)g->length);
      s->pending += (int)g->length;
      post_event(s, 1);
      s->data_received = 1;
      return 1;
    }
    case HTTPTRANS_SEG_CLOSE:
      TRACE(s, "Processing a tunnel close segment, seq=%d, length=%d\n", (int)g->seq, (int)g->length);
      return 1;
    case HTTPTRANS_SEG_BURST:
      TRACE(s, "Processing a tunnel burst segment, seq=%d, length=%d, count=%d\n", (int)g->seq,
            (int)g->length, g->length >= 2 ? be16_read(g->payload) : 0);
      return 1;
    case HTTPTRANS_SEG_STATS:
      TRACE(s, "Processing a tunnel stats segment, seq=%d, length=%d, stats_value=%d\n",
            (int)g->seq, (int)g->length, g->length >= 4 ? (int)be32_read(g->payload) : 0);
      return 1;
    default:
      return 1;
  }
}

static void parse_segments(httptrans_session* s) {
  size_t available = (s->content_received < s->content_length ? s->content_received : s->content_length);
  while (s->state == HTTPTRANS_RESPONSE_CONTENT) {
    httptrans_segment g;
    size_t used = httptrans_segment_next(s->content + s->parse_pos, available - s->parse_pos, &g);
    if (used == 0) break;
    if (!process_segment(s, &g)) return;
    s->parse_pos += used;
  }
  if (s->content_received < s->content_length) return;
  if (s->parse_pos < s->content_length) {
    // The whole body is here and ends inside a segment.
    TRACE(s, "Communication error: the response content ends inside a tunnel segment\n");
    fatal(s, socket_error(EMSGSIZE), "A communication error has occured");
    return;
  }
  response_done(s);
}

static void read_failed(httptrans_session* s, ssize_t r, int error, const char* reason) {
  if (r == 0) {
    if (s->response_bytes == 0 && resend_on_new_connection(s, 0)) return;
    TRACE(s, "End of file reading from the HTTP socket\n");
    // The peer (server or proxy) ended the connection in mid-exchange.
    fatal(s, socket_error(ECONNRESET), "End of file on the HTTP socket");
    return;
  }
  if (s->response_bytes == 0 && resend_on_new_connection(s, error)) return;
  TRACE(s, "Error reading from the HTTP socket: %s\n", strerror(error));
  (void)reason;
  fatal(s, socket_error(error), "A socket error has occured");
}

static void start_content(httptrans_session* s, const char* rest, size_t n) {
  s->content_length = (size_t)s->parser.content_length;
  s->content_received = 0;
  s->parse_pos = 0;
  TRACE(s, "Done processing headers %d bytes of content to follow\n", (int)s->content_length);
  size_t take = n < s->content_length ? n : s->content_length;
  memcpy(s->content, rest, take);
  s->content_received = take;
  if (n > take) TRACE(s, "There are %d extra bytes in buffer after processing response\n", (int)(n - take));
  set_state(s, HTTPTRANS_RESPONSE_CONTENT);
}

static void read_header(httptrans_session* s) {
  char buffer[HTTPTRANS_RESPONSE_HEADER_SIZE];
  ssize_t r = recv(s->socket, buffer, sizeof buffer - 1, 0);
  if (r < 0 && would_block(errno)) {
    TRACE(s, "The HTTP socket recv operation returned EWOULDBLOCK\n");
    s->response_wait = RESPONSE_WAIT_BLOCKED_TICKS;
    return;
  }
  if (r <= 0) {
    read_failed(s, r, errno, "A socket error has occured");
    return;
  }
  s->response_bytes += (int)r;
  TRACE(s, "Read %d bytes of response header from the HTTP socket\n", (int)r);
  size_t used = 0;
  int result = httptrans_header_feed(&s->parser, buffer, (size_t)r, &used);
  if (result < 0) {
    TRACE(s, "The HTTP response header line is longer than %d bytes\n", HTTPTRANS_RESPONSE_HEADER_SIZE);
    fatal(s, socket_error(EMSGSIZE), "A communication error has occured");
    return;
  }
  if (result == 0) return;
  if (s->parser.content_length == 0) {
    int error = s->parser.error != 0 ? s->parser.error : EMSGSIZE;
    TRACE(s, s->parser.status_ok ? "The HTTP response has no content\n"
                                 : "The last HTTP tunnel request failed\n");
    fatal(s, socket_error(error), "A communication error has occured");
    return;
  }
  start_content(s, buffer + used, (size_t)r - used);
}

static void read_content(httptrans_session* s) {
  parse_segments(s);
  while (s->state == HTTPTRANS_RESPONSE_CONTENT && !s->stalled &&
         s->content_received < s->content_length) {
    ssize_t r = recv(s->socket, s->content + s->content_received,
                     s->content_length - s->content_received, 0);
    if (r < 0 && would_block(errno)) {
      s->response_wait = RESPONSE_WAIT_BLOCKED_TICKS;
      return;
    }
    if (r <= 0) {
      read_failed(s, r, errno, "Socket error have occured");
      return;
    }
    TRACE(s, "Read %d bytes of response content from the HTTP socket\n", (int)r);
    s->content_received += (size_t)r;
    parse_segments(s);
  }
}

static void httptrans_process_response(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP incoming callback is invoked\n");
  lock_acquire(s->lock, -1);
  if (s->state == HTTPTRANS_WAITING_RESPONSE) {
    httptrans_header_reset(&s->parser);
    set_state(s, HTTPTRANS_RESPONSE_HEADER);
    TRACE(s, "The HTTP header processing state is now: %s\n", "looking for the request result");
  }
  if (s->state == HTTPTRANS_RESPONSE_HEADER) read_header(s);
  if (s->state == HTTPTRANS_RESPONSE_CONTENT) read_content(s);
  lock_release(s->lock);
  TRACE(s, "The HTTP incoming callback completes\n");
}

// ---- Timers (HTTP thread) ----

static void httptrans_poll_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP poll timer callback is invoked\n");
  lock_acquire(s->lock, -1);
  s->poll_timer = NULL;
  int again = 1;
  if (s->state == HTTPTRANS_IDLE) {
    prepare_poll(s);
  } else if (s->state == HTTPTRANS_TERMINATING) {
    again = 0;
  } else {
    TRACE(s, "Poll probe skipped: The session state is not idle\n");
    if (s->reconnecting && --s->reconnect_ticks < 0) {
      TRACE(s, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n",
            s->use_proxy ? s->proxy : s->server, s->use_proxy ? s->proxy_port : s->server_port);
      fatal(s, socket_error(ETIMEDOUT), "Connection timed out");
      again = 0;
    } else if (s->state >= HTTPTRANS_WAITING_RESPONSE) {
      int c = s->response_wait--;
      if (c < 1) {
        TRACE(s, "The response wait has timed out\n");
        fatal(s, socket_error(ETIMEDOUT), "The response wait has timed out");
        again = 0;
      } else {
        TRACE(s, "The response wait count decremented to %d\n", s->response_wait);
        if (s->excessive_countdown > 0 && --s->excessive_countdown == 0) {
          TRACE(s, "Excessive response time detected\n");
          if (s->max_burst != LOWERED_BURST) {
            TRACE(s, "Reducing MAX burst segments due to long send response time\n");
            s->max_burst = LOWERED_BURST;
          }
        }
      }
    }
  }
  if (again) sevRegisterTimer(s->events, POLL_MS, 0, httptrans_poll_timer, s, &s->poll_timer);
  lock_release(s->lock);
  TRACE(s, "The HTTP poll timer callback completes\n");
}

static void httptrans_probe_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP probe remote response timer callback is invoked\n");
  lock_acquire(s->lock, -1);
  s->probe_timer = NULL;
  if (s->state == HTTPTRANS_IDLE)
    prepare_poll(s);
  else
    TRACE(s, "Probe for remote response skipped: The session state is not idle\n");
  lock_release(s->lock);
  TRACE(s, "The HTTP probe remote response timer callback completes\n");
}

// ---- TCP connect (lock held) ----

static const char* target_host(const httptrans_session* s) { return s->use_proxy ? s->proxy : s->server; }
static int target_port(const httptrans_session* s) { return s->use_proxy ? s->proxy_port : s->server_port; }

static void close_socket(httptrans_session* s) {
  if (s->events != NULL) {
    sevDeregisterTimer(s->events, &s->check_timer);
    sevDeregisterSocket(s->events, &s->write_reg);
    sevDeregisterSocket(s->events, &s->read_reg);
  }
  if (s->socket >= 0) close(s->socket);
  s->socket = -1;
}

static void connect_failed(httptrans_session* s, int error) {
  TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n", target_host(s), target_port(s),
        strerror(error));
  close_socket(s);
  s->last_error = socket_error(error);
  s->connect_failed = 1;
  event_set(s->wake);
}

// Whether TCP grows this buffer by itself past the floor: Linux sizes both
// with the connection (up to net.ipv4.tcp_wmem / tcp_rmem) unless a size is
// set, and a set size stays fixed, capping the window at about twice it.
static int system_grows_buffer(int option) {
  const char* path = option == SO_SNDBUF ? "/proc/sys/net/ipv4/tcp_wmem" : "/proc/sys/net/ipv4/tcp_rmem";
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  long low = 0, initial = 0, high = 0;
  int fields = fscanf(file, "%ld %ld %ld", &low, &initial, &high);
  fclose(file);
  if (fields != 3 || high < SOCKET_BUFFER_FLOOR) return 0;
  if (option == SO_SNDBUF) return 1;
  file = fopen("/proc/sys/net/ipv4/tcp_moderate_rcvbuf", "re");
  if (file == NULL) return 0;
  int moderate = 0;
  if (fscanf(file, "%d", &moderate) != 1) moderate = 0;
  fclose(file);
  return moderate != 0;
}

static void enlarge_buffer(httptrans_session* s, int option, const char* trace_format) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(s->socket, SOL_SOCKET, option, &size, &length) != 0 || size > 65535 ||
      system_grows_buffer(option))
    return;
  size = SOCKET_BUFFER_FLOOR;
  setsockopt(s->socket, SOL_SOCKET, option, &size, sizeof size);
  length = sizeof size;
  getsockopt(s->socket, SOL_SOCKET, option, &size, &length);
  TRACE(s, trace_format, size);
}

// A fresh non-blocking socket with its connect() begun: 1 connected, 0 in
// progress, -1 failed (errno set).
static int open_and_connect(httptrans_session* s) {
  for (int retries = 0;; retries++) {
    int fd = sock_open_for_host(target_host(s), AF_INET, SOCK_STREAM, target_port(s), &s->target);
    if (fd < 0) {
      TRACE(s, "Unable to create a TCP socket for HTTP communication with '%s': %s\n", target_host(s),
            strerror(errno));
      return -1;
    }
    s->socket = fd;
    sock_set_blocking(fd, 0);
    sock_set_nodelay(fd, 0);
    enlarge_buffer(s, SO_RCVBUF, "The HTTP receive socket buffer size has been set to %d bytes\n");
    enlarge_buffer(s, SO_SNDBUF, "The HTTP send socket buffer size has been set to %d bytes\n");
    if (connect(fd, (const struct sockaddr*)&s->target,
                (socklen_t)sockaddr_len((const struct sockaddr*)&s->target)) == 0)
      return 1;
    int error = errno;
    if ((error == EINTR || error == EADDRINUSE) && retries < RETRY_LIMIT) {
      TRACE(s, error == EINTR ? "EINTR error on TCP connection attempt - will retry\n"
                              : "EADDRINUSE error on TCP connection attempt - will retry\n");
      close(fd);
      s->socket = -1;
      continue;
    }
    if (error == EAGAIN || error == ENOTCONN || error == EINPROGRESS) return 0;
    TRACE(s, "The TCP connection attemptfailed: %s\n", strerror(error));
    close(fd);
    s->socket = -1;
    errno = error;
    return -1;
  }
}

static void httptrans_connect_complete(void* arg, int, sevSocketReg*, sevContext*);
static void httptrans_connect_check_timer(void* arg, sevTimer*, sevContext*);

// 1 connected or in progress, 0 failed.
static int tcp_connect(httptrans_session* s, int timeout_ms) {
  s->deadline = timeout_ms >= 1 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
  TRACE(s,
        "Attempting asynchronous TCP connection to %s, port %d. Remaining connection time is %d "
        "milliseconds\n",
        target_host(s), target_port(s), timeout_ms);
  s->connect_failed = 0;
  int r = open_and_connect(s);
  if (r < 0) {
    s->last_error = errcode_from_errno(ERRCODE_KIND_SOCKET);
    s->connect_failed = 1;
    return 0;
  }
  if (r == 1) {
    TRACE(s, "The TCP connection attempt succeeded synchronously\n");
    s->last_error = 0;
    return 1;
  }
  TRACE(s, "The TCP connection attempt is in progress\n");
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_connect_complete, s, &s->write_reg) ||
      !sevRegisterTimer(s->events, CHECK_MS, CHECK_MS, httptrans_connect_check_timer, s, &s->check_timer)) {
    close_socket(s);
    s->last_error = socket_error(ENOMEM);
    s->connect_failed = 1;
    return 0;
  }
  s->last_error = socket_error(EINPROGRESS);
  return 1;
}

static int pending_error(httptrans_session* s, int* error) {
  socklen_t length = sizeof *error;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, error, &length) == 0) return 1;
  *error = errno;
  return 0;
}

// Writable also means failed: only a clear pending error is a connection.
static void httptrans_connect_complete(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "Connection complete callback invoked\n");
  lock_acquire(s->lock, -1);
  if (s->socket >= 0 && s->state != HTTPTRANS_TERMINATING) {
    int error = 0;
    if (!pending_error(s, &error) || (error != 0 && error != EINPROGRESS && error != EALREADY)) {
      connect_failed(s, error);
    } else if (error == 0) {
      sevDeregisterTimer(s->events, &s->check_timer);
      sevDeregisterSocket(s->events, &s->write_reg);
      s->last_error = 0;
      event_set(s->wake);
    }
  }
  lock_release(s->lock);
  TRACE(s, "Connection complete callback completed\n");
}

static void httptrans_connect_check_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "Connection check timer callback invoked\n");
  lock_acquire(s->lock, -1);
  if (s->state != HTTPTRANS_TERMINATING && s->socket >= 0) {
    int error = 0;
    if (!pending_error(s, &error)) {
      connect_failed(s, error);
    } else if (error == 0 || error == EINPROGRESS) {
      if (s->deadline < 0 || time_mono_now_us() <= s->deadline) {
        TRACE(s, "The TCP connection attempt to %s, port %d is still in progress\n", target_host(s),
              target_port(s));
      } else {
        TRACE(s, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n",
              target_host(s), target_port(s));
        connect_failed(s, ETIMEDOUT);
      }
    } else if (error == EADDRINUSE) {
      TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n", target_host(s),
            target_port(s), strerror(error));
      close_socket(s);
      int64_t left = s->deadline < 0 ? -1 : s->deadline - time_mono_now_us();
      if (s->deadline >= 0 && left < 1001000) {
        connect_failed(s, ETIMEDOUT);
      } else {
        TRACE(s, "Retrying the connection attempt\n");
        if (!tcp_connect(s, left < 0 ? 0 : (int)(left / 1000))) event_set(s->wake);
      }
    } else {
      connect_failed(s, error);
    }
  }
  lock_release(s->lock);
  TRACE(s, "Connection check timer callback completed\n");
}

// A new connection for the next request (HTTP thread, lock held): 1, or 0
// after a fatal error. The write event then both finishes the connect and
// sends the request.
static int reopen_connection(httptrans_session* s) {
  close_socket(s);
  int r = open_and_connect(s);
  if (r < 0) {
    fatal(s, errcode_from_errno(ERRCODE_KIND_SOCKET), "A socket error has occured");
    return 0;
  }
  s->requests_on_connection = 0;
  s->reconnecting = r == 0;
  s->reconnect_ticks = RECONNECT_TICKS;
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_send_request, s, &s->write_reg)) {
    fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
    return 0;
  }
  return 1;
}

// Before a request goes out on a connection used before: a connection the
// peer has ended since is replaced. 1 when it was (or that failed).
static int check_idle_connection(httptrans_session* s) {
  if (s->socket < 0 || s->requests_on_connection == 0) return 0;
  struct pollfd p = {s->socket, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  char byte;
  ssize_t r = recv(s->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0 || (r < 0 && would_block(errno))) return 0;
  TRACE(s, "The HTTP connection was closed by the peer; opening a new one\n");
  reopen_connection(s);
  return 1;
}

// ---- HTTP thread ----

static int httptrans_thread(void* arg) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP thread starts\n");
  lock_acquire(s->lock, -1);
  s->events = sevCreateBasic(1);
  if (s->events == NULL) {
    TRACE(s, "The HTTP thread failed to initialize its thread context\n");
    s->last_error = socket_error(ENOMEM);
    s->context_failed = 1;
    event_set(s->wake);
    lock_release(s->lock);
    TRACE(s, "The HTTP thread terminates\n");
    return 0;
  }
  sevRegisterTimer(s->events, POLL_MS, 0, httptrans_poll_timer, s, &s->poll_timer);
  TRACE(s, "The HTTP thread is signalling its start up\n");
  event_set(s->wake);
  TRACE(s, "The HTTP thread is entering the event loop\n");
  lock_release(s->lock);
  sevMainloop(s->events);
  lock_acquire(s->lock, -1);
  TRACE(s, "The HTTP thread has exited the event loop\n");
  set_state(s, HTTPTRANS_TERMINATING);
  event_set(s->wake);
  wake_all(s);
  sevContext* events = s->events;
  s->events = NULL;
  s->read_reg = s->write_reg = NULL;
  s->poll_timer = s->probe_timer = s->check_timer = NULL;
  sevFree(events);
  lock_release(s->lock);
  TRACE(s, "The HTTP thread terminates\n");
  return 0;
}

// ---- API ----

static void free_session(httptrans_session* s) {
  free(s->out.data);
  free(s->in.data);
  free(s->request);
  free(s->content);
  if (s->socket >= 0) close(s->socket);
  if (s->wake >= 0) event_destroy(s->wake);
  if (s->lock >= 0) lock_destroy(s->lock);
  free(s);
}

static void copy_host(char* out, const char* host) {
  size_t n = strnlen(host, HOST_MAX);
  memcpy(out, host, n);
  out[n] = '\0';
}

httptrans_session* httptrans_init(const char* server, int server_port, const char* proxy_host,
                                  int proxy_port, httptrans_trace_fn trace, void* trace_data) {
  int with_proxy = proxy_host != NULL && proxy_host[0] != '\0';
  if (trace != NULL)
    trace(trace_data, "httptrans_init API entry: server=%s, port=%d, proxy=%s, proxy_port=%d\n",
          server != NULL ? server : "", server_port, with_proxy ? proxy_host : "none", proxy_port);
  httptrans_session* s = trace != NULL ? (httptrans_session*)calloc(1, sizeof *s) : NULL;
  uint32_t error = socket_error(trace == NULL ? EINVAL : ENOMEM);
  if (s != NULL) {
    s->socket = -1;
    s->thread = -1;
    s->trace = trace;
    s->trace_data = trace_data;
    s->lock = lock_create(0);
    s->wake = event_create();
    s->max_burst = MAX_BURST;
    copy_host(s->server, server != NULL ? server : "");
    s->server_port = server_port;
    if (with_proxy) {
      copy_host(s->proxy, proxy_host);
      s->proxy_port = proxy_port;
      s->use_proxy = 1;
    }
    int ok = s->lock >= 0 && s->wake >= 0;
    if (ok) {
      // Resolved here so that a bad name fails at once.
      int n = resolve_host_addresses(target_host(s), AF_INET, target_port(s), SOCK_STREAM, 10, 100,
                                     &s->target, 1);
      if (n != 1) {
        error = n == 0 ? errcode_from_errno(ERRCODE_KIND_SOCKET) : socket_error(EINVAL);
        ok = 0;
      }
    }
    if (ok) {
      s->request = (unsigned char*)malloc(REQUEST_BUFFER);
      s->content = (unsigned char*)malloc(HTTPTRANS_MAX_CONTENT);
      ok = s->request != NULL && s->content != NULL && buffers_alloc(&s->out) && buffers_alloc(&s->in);
    }
    if (!ok) {
      free_session(s);
      s = NULL;
    }
  }
  if (s == NULL) {
    if (trace != NULL) trace(trace_data, "httptrans_init API exit: failure, errno=%d\n", (int)ERRCODE_VALUE(error));
    errcode_set_errno(error, ERRCODE_KIND_SOCKET);
    return NULL;
  }
  TRACE(s, "httptrans_init API exit: success\n");
  return s;
}

static int connect_exit(httptrans_session* s, int rc, uint32_t error) {
  TRACE(s, "httptrans_connect API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  if (rc < 0) return fail_errno(error);
  return 0;
}

static int connect_fail(httptrans_session* s, uint32_t error) {
  lock_release(s->lock);
  return connect_exit(s, -1, error);
}

int httptrans_connect(httptrans_session* s, int timeout_ms) {
  if (s == NULL) return fail_errno(socket_error(EINVAL));
  TRACE(s, "httptrans_connect API entry: timeout=%d\n", timeout_ms);
  lock_acquire(s->lock, -1);
  if (s->open || s->thread >= 0) return connect_fail(s, socket_error(EINVAL));
  s->thread = thread_create(httptrans_thread, s);
  if (s->thread < 0) return connect_fail(s, socket_error(ENOMEM));
  TRACE(s, "Waiting for the HTTP thread (%d) to signal its start up\n", s->thread);
  lock_release(s->lock);
  event_wait(s->wake, -1);
  TRACE(s, "The HTTP thread has signalled its start up\n");
  lock_acquire(s->lock, -1);
  if (s->context_failed) {
    TRACE(s, "Failed to create context, error: %d\n", (int)ERRCODE_VALUE(s->last_error));
    return connect_fail(s, s->last_error);
  }
  if (s->state == HTTPTRANS_TERMINATING || !tcp_connect(s, timeout_ms)) {
    TRACE(s, "Failed to connect, error: %d\n", (int)ERRCODE_VALUE(s->last_error));
    return connect_fail(s, s->last_error != 0 ? s->last_error : socket_error(ECONNABORTED));
  }
  // Ended by the completion callback or the check timer (deadline, abort).
  while (s->last_error == socket_error(EINPROGRESS) && !s->connect_failed &&
         s->state != HTTPTRANS_TERMINATING) {
    lock_release(s->lock);
    event_wait(s->wake, -1);
    lock_acquire(s->lock, -1);
  }
  if (s->connect_failed || s->socket < 0 || s->last_error != 0)
    return connect_fail(s, s->last_error != 0 ? s->last_error : socket_error(ECONNABORTED));
  socklen_t length = sizeof s->local;
  getsockname(s->socket, (struct sockaddr*)&s->local, &length);
  rewind_request(s);
  set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel connect request\n");
  unsigned char protocol = HTTPTRANS_PROTOCOL_VALUE;
  size_t at = append_segment(s, HTTPTRANS_SEG_REQUEST, &protocol, 1);
  TRACE(s, "Appended a tunnel request segment at offset %d, seq=%d length=%d\n", (int)at,
        (int)(s->seq - 1), 1);
  enable_outgoing(s);
  TRACE(s, "Waiting for the HTTP connection process to complete\n");
  // Woken by the open segment, a fatal error (the thread ends) or an abort.
  while (!s->open && s->state != HTTPTRANS_TERMINATING && !s->connect_failed) {
    lock_release(s->lock);
    event_wait(s->wake, -1);
    lock_acquire(s->lock, -1);
    if (s->deadline >= 0 && time_mono_now_us() >= s->deadline && !s->open) {
      if (s->last_error == 0) s->last_error = socket_error(ETIMEDOUT);
      break;
    }
  }
  TRACE(s, "The wait for the HTTP connection process has completed, lastError=%d , cnctFlag=%d\n",
        (int)ERRCODE_VALUE(s->last_error), s->open);
  if (!s->open) return connect_fail(s, s->last_error != 0 ? s->last_error : socket_error(ECONNABORTED));
  lock_release(s->lock);
  return connect_exit(s, 0, 0);
}

void httptrans_abort_connect(httptrans_session* s) {
  if (s == NULL || lock_acquire(s->lock, -1) != THREAD_WAIT_DONE) return;
  if (!s->open) {
    s->deadline = time_mono_now_us();
    if (s->last_error == 0) s->last_error = socket_error(ETIMEDOUT);
    event_set(s->wake);
  }
  lock_release(s->lock);
}

int httptrans_cntrl(httptrans_session* s, int command, void* arg) {
  TRACE(s, "httptrans_cntrl API entry: cmd=%d argAddr=%p\n", command, arg);
  int rc = -1;
  uint32_t error = socket_error(EINVAL);
  if (command == HTTPTRANS_CNTRL_LOCAL_ADDRESS && arg != NULL) {
    lock_acquire(s->lock, -1);
    memcpy(arg, &s->local, sizeof s->local);
    lock_release(s->lock);
    rc = 0;
    error = 0;
  }
  TRACE(s, "httptrans_cntrl API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : 0;
}

// A buffer freed by the caller may let parsing or polling go on (lock held).
static void resume_after_free(httptrans_session* s) {
  if (s->stalled && s->events != NULL && s->state == HTTPTRANS_RESPONSE_CONTENT) {
    s->stalled = 0;
    if (sevRegisterSocket(s->events, s->socket, SEV_READ, httptrans_process_response, s, &s->read_reg))
      sevFeignReadEvent(s->events, s->read_reg, s->socket);
  }
  if (s->state == HTTPTRANS_IDLE && s->poll_suppressed && s->in.free_count > POLL_FREE_MIN)
    prepare_poll(s);
}

int httptrans_recv(httptrans_session* s, void* buffer, int size) {
  TRACE(s, "httptrans_recv API entry: buffer_size=%d\n", size);
  lock_acquire(s->lock, -1);
  int copied = 0;
  uint32_t error = 0;
  while (size > 0 && copied < size) {
    if (s->in.count == 0) {
      if (s->state == HTTPTRANS_TERMINATING) {
        if (copied == 0) error = ended_error(s);
        break;
      }
      if (s->nonblocking) {
        if (copied == 0) error = socket_error(EAGAIN);
        break;
      }
      if (copied > 0) break;
      if (!s->recv_event_pending) {
        TRACE(s, "Waiting for an HTTP recv event\n");
        int r = wait_as(s, 1, 0, NULL, -1);
        TRACE(s, "The wait for an HTTP recv event is complete\n");
        if (r == THREAD_WAIT_FAILED) {
          error = socket_error(ECONNABORTED);
          break;
        }
      }
      s->recv_event_pending = 0;
      continue;
    }
    int index = s->in.queue[s->in.head];
    int left = s->in.length[index] - s->in.offset;
    int take = left < size - copied ? left : size - copied;
    memcpy((unsigned char*)buffer + copied, buffer_bytes(&s->in, index) + s->in.offset, (size_t)take);
    copied += take;
    s->in.offset += take;
    s->pending -= take;
    if (s->in.offset == s->in.length[index]) {
      buffer_dequeue(&s->in);
      buffer_give(&s->in, index);
      TRACE(s, "Deallocated incoming data buffer %d\n", index);
      resume_after_free(s);
    }
  }
  int rc = error != 0 ? -1 : copied;
  lock_release(s->lock);
  TRACE(s, "httptrans_recv API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : rc;
}

int httptrans_send(httptrans_session* s, const void* data, int length) {
  TRACE(s, "httptrans_send API entry: data_length=%d\n", length);
  lock_acquire(s->lock, -1);
  int accepted = 0;
  uint32_t error = 0;
  while (accepted < length) {
    if (s->state == HTTPTRANS_TERMINATING) {
      error = ended_error(s);
      break;
    }
    // Small writes fill the last queued buffer first: a request carries at
    // most max_burst segments, so full segments move the most per round trip.
    if (s->out.count > 0) {
      int last = s->out.queue[(s->out.head + s->out.count - 1) % BUFFER_COUNT];
      int room = HTTPTRANS_MAX_PAYLOAD - s->out.length[last];
      if (room > 0) {
        int take = length - accepted < room ? length - accepted : room;
        memcpy(buffer_bytes(&s->out, last) + s->out.length[last], (const unsigned char*)data + accepted,
               (size_t)take);
        s->out.length[last] += take;
        TRACE(s, "Appended %d bytes to the outgoing data buffer %d, length %d\n", take, last,
              s->out.length[last]);
        accepted += take;
        continue;
      }
    }
    int index = buffer_take(&s->out);
    if (index < 0) {
      if (s->nonblocking) {
        if (accepted == 0) error = socket_error(EAGAIN);
        break;
      }
      if (!s->send_event_pending) {
        TRACE(s, "Waiting for an HTTP send event\n");
        int r = wait_as(s, 0, 1, NULL, -1);
        TRACE(s, "The wait for an HTTP send event is complete\n");
        if (r == THREAD_WAIT_FAILED) {
          error = socket_error(ECONNABORTED);
          break;
        }
      }
      s->send_event_pending = 0;
      continue;
    }
    TRACE(s, "Allocated outgoing data buffer %d\n", index);
    int take = length - accepted < HTTPTRANS_MAX_PAYLOAD ? length - accepted : HTTPTRANS_MAX_PAYLOAD;
    memcpy(buffer_bytes(&s->out, index), (const unsigned char*)data + accepted, (size_t)take);
    s->out.length[index] = take;
    buffer_enqueue(&s->out, index);
    TRACE(s, "Enqueuing an outgoing data buffer %d, length %d\n", index, take);
    accepted += take;
    if (s->state == HTTPTRANS_IDLE && s->events != NULL) prepare_data(s);
  }
  int rc = error != 0 ? -1 : accepted;
  lock_release(s->lock);
  TRACE(s, "httptrans_send API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : rc;
}

int httptrans_get_pending(httptrans_session* s) {
  TRACE(s, "httptrans_get_pending API entry:\n");
  lock_acquire(s->lock, -1);
  int pending = s->pending;
  lock_release(s->lock);
  TRACE(s, "httptrans_get_pending API exit: pending=%d\n", pending);
  return pending;
}

int httptrans_set_session_mode(httptrans_session* s, int mode) {
  TRACE(s, "httptrans_set_session_mode API entry: mode=%d\n", mode);
  lock_acquire(s->lock, -1);
  int rc = 0;
  if (mode == 1) {
    s->nonblocking = 1;
    TRACE(s, "The HTTP session has been set to nonblocking mode\n");
  } else if (mode == 0) {
    s->nonblocking = 0;
    TRACE(s, "The HTTP session has been set to blocking mode\n");
  } else {
    TRACE(s, "Invalid mode specified when attemptin to set the session mode; the mode remains %s\n",
          s->nonblocking ? "nonblocking" : "blocking");
    rc = -1;
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_set_session_mode API entry: return_value=%d\n", rc);
  return rc;
}

static const char* mask_text(const int* mask) { return mask == NULL ? "null" : *mask ? "true" : "false"; }

static void clear_masks(int* read, int* write) {
  if (read != NULL) *read = 0;
  if (write != NULL) *write = 0;
}

int httptrans_select(httptrans_session* s, int* read, int* write, int timeout_ms, int* interrupt) {
  TRACE(s, "httptrans_select API entry: readMask=%s, writeMask=%s, timeout=%d, interuptCtrl=%p\n",
        mask_text(read), mask_text(write), timeout_ms, (void*)interrupt);
  lock_acquire(s->lock, -1);
  int rc = 0;
  uint32_t error = 0;
  int want_read = read != NULL && *read;
  int want_write = write != NULL && *write;
  if ((read != NULL || write != NULL) && interrupt != NULL) {
    int64_t deadline = timeout_ms >= 0 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
    for (;;) {
      if (*interrupt) {
        clear_masks(read, write);
        break;
      }
      if (s->state == HTTPTRANS_TERMINATING) break;
      int readable = want_read && s->in.count > 0;
      int writable = want_write && s->out.free_count >= WRITABLE_FREE;
      TRACE(s, "httptrans_select API test masks: read=%d, write=%d  (free: %d)\n", readable, writable,
            s->out.free_count);
      if (readable || writable) {
        if (read != NULL) *read = readable;
        if (write != NULL) *write = writable;
        break;
      }
      int wait_ms = -1;
      if (deadline >= 0) {
        int64_t left = deadline - time_mono_now_us();
        wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
      }
      int r = wait_as(s, want_read, want_write, interrupt, wait_ms);
      if (r == THREAD_WAIT_TIMEOUT || (r == THREAD_WAIT_DONE && deadline >= 0 && time_mono_now_us() >= deadline &&
                                       !*interrupt && s->state != HTTPTRANS_TERMINATING &&
                                       !(want_read && s->in.count > 0) &&
                                       !(want_write && s->out.free_count >= WRITABLE_FREE))) {
        clear_masks(read, write);
        rc = 1;
        break;
      }
      if (r == THREAD_WAIT_FAILED) {
        clear_masks(read, write);
        rc = -1;
        error = socket_error(ECONNABORTED);
        break;
      }
    }
  }
  if (rc == 0) {
    if (s->state == HTTPTRANS_TERMINATING) {
      clear_masks(read, write);
      rc = -1;
      error = ended_error(s);
    } else if (interrupt != NULL && *interrupt) {
      *interrupt = 0;
      rc = 1;
    }
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_select API exit: return_value=%d, errno=%d, readMask=%s, writeMask=%s\n", rc,
        (int)ERRCODE_VALUE(error), mask_text(read), mask_text(write));
  return rc < 0 ? fail_errno(error) : rc;
}

int httptrans_select_interrupt(httptrans_session* s, int* interrupt) {
  TRACE(s, "httptrans_select_interrupt API entry: interuptCtrl=%p\n", (void*)interrupt);
  if (interrupt == NULL) {
    TRACE(s, "httptrans_select_interrupt API exit: return_value=%d, errno=%d\n", -1, EINVAL);
    return fail_errno(socket_error(EINVAL));
  }
  lock_acquire(s->lock, -1);
  *interrupt = 1;
  int rc = 0;
  for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
    if (w->interrupt == interrupt && !w->signalled) {
      w->signalled = 1;
      thread_alert(w->thread);
      rc = 1;
      break;
    }
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_select_interrupt API exit: return_value=%d, errno=%d\n", rc, 0);
  return rc;
}

void httptrans_term(httptrans_session* s) {
  if (s == NULL) return;
  TRACE(s, "httptrans_term API entry:\n");
  lock_acquire(s->lock, -1);
  set_state(s, HTTPTRANS_TERMINATING);
  // A connect still waiting wakes up and fails.
  event_set(s->wake);
  if (s->thread >= 0) {
    if (s->events != NULL) {
      sevDeregisterTimer(s->events, &s->probe_timer);
      sevDeregisterTimer(s->events, &s->poll_timer);
      sevAbort(s->events);
    }
    int thread = s->thread;
    lock_release(s->lock);
    thread_join(thread, NULL, -1);
    lock_acquire(s->lock, -1);
  }
  lock_release(s->lock);
  free_session(s);
}

int httptrans_get_state(httptrans_session* s) {
  lock_acquire(s->lock, -1);
  int state = s->state;
  lock_release(s->lock);
  return state;
}

int httptrans_get_max_burst(httptrans_session* s) {
  lock_acquire(s->lock, -1);
  int burst = s->max_burst;
  lock_release(s->lock);
  return burst;
}
