#include "engine/transport/tcp_transport.h"

#include <errno.h>
#include <openssl/bio.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"
#include "engine/transport/bio_transport.h"

enum {
  TCP_MSG_NO_SOCKET = 41300,
  TCP_MSG_CONNECT_FAILED = 41301,
  TCP_MSG_NO_MEMORY = 41302,
  TCP_MSG_INCORRECT_STATE = TRANSPORT_MSG_TCP_INCORRECT_STATE,
};

static const uint32_t kCheckIntervalMs = 500;
static const int kAbortConnectLockWaitMs = 3000;
static const int kDestroyPollMs = 10;
static const int kSocketBufferFloor = 65536;

typedef struct tcp_session {
  int lock;
  int socket;  // -1 while there is none
  char* server;
  int port;
  int64_t deadline;  // time_mono_now_us; -1: none
  struct sockaddr_storage remote;
  const session_sinks* sinks;
  sevContext* events;
  sevSocketReg* read_reg;
  sevSocketReg* write_reg;
  sevTimer* check_timer;
  int waiting;     // a thread is inside tcp_wait_for_events
  int closing;     // tcp_destroy has begun
  int connected;
  int connecting;  // tcp_connect runs the event loop
  int failed;      // no further attempt on this session
  int connect_errno;    // why the last connect attempt failed, 0 none
  int abort_requested;  // set by tcp_abort_connect, also without the lock (atomic)
  transport_trace_fn trace_fn;
  void* trace_context;
  transport_event_fn incoming;
  void* incoming_arg;
  transport_event_fn outgoing;
  void* outgoing_arg;
} tcp_session;

// ---- Trace and messages ----

__attribute__((format(printf, 2, 3))) static void tcp_trace(const tcp_session* s,
                                                            const char* format, ...) {
  if (s->trace_fn == NULL || s->trace_context == NULL) return;
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)s->trace_context, TRACE_STAMP, format, args);
  va_end(args);
}

static void tcp_sev_trace(void* trace_context, const char* line) {
  trace_print((trace_object*)trace_context, TRACE_STAMP, "%s", line);
}

static void tcp_incorrect_state(const tcp_session* s, const char* operation) {
  transport_post_incorrect_state(s->sinks, TCP_MSG_INCORRECT_STATE, "tcp", operation);
}

static uint32_t socket_error(int value) { return errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET); }

static int abort_requested(const tcp_session* s) {
  return __atomic_load_n(&s->abort_requested, __ATOMIC_ACQUIRE);
}

// An abort counts as a deadline that has passed.
static int deadline_passed(const tcp_session* s) {
  return abort_requested(s) || (s->deadline >= 0 && time_mono_now_us() > s->deadline);
}

// ---- Socket and registrations (lock held) ----

static void tcp_read_event(void* arg, int, sevSocketReg*, sevContext*);
static void tcp_write_event(void* arg, int, sevSocketReg*, sevContext*);
static void tcp_connect_complete(void* arg, int, sevSocketReg*, sevContext*);
static void tcp_connect_check_timer(void* arg, sevTimer*, sevContext*);

// A read registration needs a socket; a callback registered before there was
// one is armed here once the socket exists.
static int tcp_arm_read(tcp_session* s) {
  if (s->incoming == NULL || s->socket < 0) return 1;
  return sevRegisterSocket(s->events, s->socket, SEV_READ, tcp_read_event, s, &s->read_reg);
}

// Drops every registration on the socket, then closes it.
static void tcp_drop_socket(tcp_session* s) {
  sevDeregisterTimer(s->events, &s->check_timer);
  sevDeregisterSocket(s->events, &s->write_reg);
  sevDeregisterSocket(s->events, &s->read_reg);
  if (s->socket >= 0) close(s->socket);
  s->socket = -1;
}

static void tcp_connect_failed(tcp_session* s, uint32_t error) {
  const char* text = errcode_text(error);
  s->connect_errno = (int)(error & 0x0FFFFFFF);
  tcp_trace(s, "The TCP connection attempt failed: %s\n", text);
  SINKS_MESSAGE(s->sinks, TCP_MSG_CONNECT_FAILED, 0, "server='%s' port='%d' err=%s", s->server,
                s->port, text);
  tcp_drop_socket(s);
}

static void tcp_connect_timed_out(tcp_session* s) {
  tcp_trace(s, "The TCP connection attempt has exceeded the allotted time\n");
  tcp_connect_failed(s, socket_error(ETIMEDOUT));
  s->failed = 1;
}

static void write_local_address(const tcp_session* s, struct sockaddr_storage* local) {
  if (local == NULL) return;
  memset(local, 0, sizeof *local);
  socklen_t length = sizeof *local;
  getsockname(s->socket, (struct sockaddr*)local, &length);
}

// Raises a socket buffer below 64 KiB to 64 KiB and traces what the system kept.
static void enlarge_buffer(const tcp_session* s, int option, const char* trace_format) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(s->socket, SOL_SOCKET, option, &size, &length) != 0 ||
      size >= kSocketBufferFloor)
    return;
  size = kSocketBufferFloor;
  setsockopt(s->socket, SOL_SOCKET, option, &size, sizeof size);
  length = sizeof size;
  getsockopt(s->socket, SOL_SOCKET, option, &size, &length);
  tcp_trace(s, trace_format, size);
}

static void tcp_connect_done(tcp_session* s) {
  sevDeregisterTimer(s->events, &s->check_timer);
  sevDeregisterSocket(s->events, &s->write_reg);
  if (s->closing) return;
  s->connected = 1;
  enlarge_buffer(s, SO_RCVBUF, "The TCP receive socket buffer size has been set to %d bytes\n");
  enlarge_buffer(s, SO_SNDBUF, "The TCP send socket buffer size has been set to %d bytes\n");
}

// Watches an attempt in progress: completion on writability, the check timer
// for errors and the deadline.
static int tcp_watch_attempt(tcp_session* s) {
  if (sevRegisterSocket(s->events, s->socket, SEV_WRITE, tcp_connect_complete, s, &s->write_reg) &&
      sevRegisterTimer(s->events, kCheckIntervalMs, kCheckIntervalMs, tcp_connect_check_timer, s,
                       &s->check_timer))
    return 1;
  tcp_connect_failed(s, socket_error(ENOMEM));
  return 0;
}

// One connect() on a fresh socket: 1 when connected or in progress, 0 when the
// session failed, -1 to retry at once.
static int tcp_attempt_once(tcp_session* s) {
  int fd = sock_open_for_host(s->server, AF_INET, SOCK_STREAM, s->port, &s->remote);
  if (fd < 0) {
    // Kept as it is: the caller tells a name that is not found from the rest.
    s->connect_errno = errno;
    const char* text = errcode_text(errcode_from_errno(ERRCODE_KIND_SOCKET));
    tcp_trace(s, "Unable to create a TCP socket for communication with '%s': %s\n", s->server, text);
    SINKS_MESSAGE(s->sinks, TCP_MSG_NO_SOCKET, 0, "server='%s' err=%s", s->server, text);
    s->failed = 1;
    return 0;
  }
  s->socket = fd;
  sock_set_blocking(fd, 0);
  sock_set_nodelay(fd, 0);
  if (!tcp_arm_read(s)) {
    tcp_connect_failed(s, socket_error(ENOMEM));
    s->failed = 1;
    return 0;
  }
  if (connect(fd, (const struct sockaddr*)&s->remote,
              (socklen_t)sockaddr_len((const struct sockaddr*)&s->remote)) == 0) {
    tcp_trace(s, "The TCP connection attempt  succeeded synchronously\n");
    tcp_trace(s, "Connection complete callback invoked\n");
    tcp_connect_done(s);
    tcp_trace(s, "Connection complete callback completed\n");
    return 1;
  }
  int error = errno;
  switch (error) {
    case EINTR:
    case EADDRINUSE:
      tcp_trace(s, "%s error on the TCP connection attempt - will retry\n",
                error == EINTR ? "EINTR" : "EADDRINUSE");
      tcp_drop_socket(s);
      return -1;
    case EAGAIN:
    case EINPROGRESS:
    case ENOTCONN:
      tcp_trace(s, "The TCP connection attempt is in progress\n");
      return tcp_watch_attempt(s);
    default:
      tcp_connect_failed(s, socket_error(error));
      s->failed = 1;
      return 0;
  }
}

// 1 when connected or in progress; 0 when this attempt failed.
static int tcp_attempt_connect(tcp_session* s) {
  tcp_trace(s, "Attempting a TCP connection to %s, port %d\n", s->server, s->port);
  while (!s->failed && s->socket < 0) {
    int result = tcp_attempt_once(s);
    if (result >= 0) return result;
    // Immediate retries end at the deadline.
    if (deadline_passed(s)) {
      tcp_connect_timed_out(s);
      return 0;
    }
  }
  return !s->failed;
}

// ---- Event loop callbacks (run on the thread inside tcp_connect / tcp_wait_for_events) ----

// Acts on the pending socket error of an attempt in progress: 1 when the loop
// should end (connected or failed), 0 to keep waiting.
static int tcp_connect_error(tcp_session* s, int error) {
  if (error == EADDRINUSE) {
    tcp_connect_failed(s, socket_error(error));
    if (deadline_passed(s)) {
      tcp_connect_timed_out(s);
      return 1;
    }
    tcp_trace(s, "Retrying the connection attempt\n");
    return !tcp_attempt_connect(s) || s->connected;
  }
  tcp_connect_failed(s, socket_error(error));
  return 1;
}

static int pending_error(const tcp_session* s, int* error) {
  socklen_t length = sizeof *error;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, error, &length) == 0) return 1;
  *error = errno;
  return 0;
}

static void tcp_connect_complete(void* arg, int, sevSocketReg*, sevContext*) {
  tcp_session* s = (tcp_session*)arg;
  tcp_trace(s, "Connection complete callback invoked\n");
  lock_acquire(s->lock, -1);
  int end = 1;
  if (!s->closing && s->socket >= 0) {
    // Writable also means failed: only a clear pending error is a connection.
    int error = 0;
    if (!pending_error(s, &error)) {
      tcp_connect_failed(s, socket_error(error));
    } else if (error == EINPROGRESS || error == EALREADY) {
      end = 0;
    } else if (error == 0) {
      tcp_connect_done(s);
    } else {
      end = tcp_connect_error(s, error);
    }
  } else {
    sevDeregisterTimer(s->events, &s->check_timer);
    sevDeregisterSocket(s->events, &s->write_reg);
  }
  if (end) sevAbort(s->events);
  lock_release(s->lock);
  tcp_trace(s, "Connection complete callback completed\n");
}

static int has_peer(const tcp_session* s) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return getpeername(s->socket, (struct sockaddr*)&peer, &length) == 0;
}

static void tcp_connect_check_timer(void* arg, sevTimer*, sevContext*) {
  tcp_session* s = (tcp_session*)arg;
  tcp_trace(s, "Connection check timer callback invoked\n");
  lock_acquire(s->lock, -1);
  if (!s->closing && s->socket >= 0 && !s->connected) {
    int error = 0;
    if (!pending_error(s, &error)) {
      tcp_connect_failed(s, socket_error(error));
      sevAbort(s->events);
    } else if (error == 0 || error == EINPROGRESS) {
      // A connection that completed this instant is left to the completion callback.
      if (deadline_passed(s) && !(error == 0 && has_peer(s))) {
        tcp_connect_timed_out(s);
        sevAbort(s->events);
      } else {
        tcp_trace(s, "The TCP connection attempt is still in progress\n");
      }
    } else if (tcp_connect_error(s, error)) {
      sevAbort(s->events);
    }
  }
  lock_release(s->lock);
  tcp_trace(s, "Connection check timer callback completed\n");
}

// The registered callbacks are called with the lock released.
static void tcp_read_event(void* arg, int, sevSocketReg*, sevContext*) {
  tcp_session* s = (tcp_session*)arg;
  lock_acquire(s->lock, -1);
  transport_event_fn callback = s->closing ? NULL : s->incoming;
  void* callback_arg = s->incoming_arg;
  lock_release(s->lock);
  if (callback != NULL) callback(callback_arg);
}

static void tcp_write_event(void* arg, int, sevSocketReg*, sevContext*) {
  tcp_session* s = (tcp_session*)arg;
  lock_acquire(s->lock, -1);
  transport_event_fn callback = s->closing ? NULL : s->outgoing;
  void* callback_arg = s->outgoing_arg;
  lock_release(s->lock);
  if (callback != NULL) callback(callback_arg);
}

// ---- Operations ----

// Takes the handle's lock; 0 when there is no handle or the lock is gone.
static int tcp_lock(tcp_session* s) { return s != NULL && lock_acquire(s->lock, -1) == THREAD_WAIT_DONE; }

// Lock held: 1 when connected and not closing, else posts the incorrect state.
static int tcp_usable(tcp_session* s, const char* operation) {
  if (s->connected && !s->closing) return 1;
  tcp_incorrect_state(s, operation);
  return 0;
}

static void tcp_free(tcp_session* s) {
  if (s->events != NULL) sevFree(s->events);
  free(s->server);
  if (s->lock >= 0) lock_destroy(s->lock);
  free(s);
}

void* tcp_create(const char* server, int port, void*, int trace_level, transport_trace_fn trace_fn,
                 void* trace_context, const session_sinks* sinks) {
  const char* name = server != NULL ? server : "";
  tcp_session* s = (tcp_session*)calloc(1, sizeof *s);
  if (s != NULL) {
    s->lock = -1;
    s->socket = -1;
    s->deadline = -1;
    s->events = sevCreateBasic(1);
    s->server = strdup(name);
    s->lock = lock_create(0);
  }
  if (s == NULL || s->events == NULL || s->server == NULL || s->lock < 0) {
    SINKS_MESSAGE(sinks, TCP_MSG_NO_MEMORY, 0, "server='%s'", name);
    if (s != NULL) tcp_free(s);
    return NULL;
  }
  int level = trace_fn != NULL && trace_level >= 2 ? trace_level : 0;
  if ((level == 2 || level == 3) && trace_context != NULL)
    sevSetTrace(s->events, level, trace_context, tcp_sev_trace);
  s->trace_fn = trace_fn;
  s->trace_context = trace_context;
  s->port = port;
  s->sinks = sinks;
  return s;
}

int tcp_connect(void* handle, struct sockaddr_storage* local_address, int timeout_ms) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 0;
  // A second connect while one runs would run the event loop twice.
  if (s->connected || s->closing || s->connecting) {
    tcp_incorrect_state(s, "connect");
    lock_release(s->lock);
    return 0;
  }
  s->deadline = timeout_ms > 0 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
  if (abort_requested(s)) {
    tcp_trace(s, "The TCP connection attempt was aborted before it started\n");
    s->failed = 1;
  }
  if (s->failed || !tcp_attempt_connect(s)) {
    // A connect that failed at once (no route) says why as a later one does.
    int error = s->connect_errno;
    lock_release(s->lock);
    errno = error;
    return 0;
  }
  if (!s->connected && !s->failed) {
    s->connecting = 1;
    lock_release(s->lock);
    int rc = sevMainloop(s->events);
    int loop_errno = errno;
    lock_acquire(s->lock, -1);
    s->connecting = 0;
    if (rc < 0 && !s->connected && !s->closing && s->socket >= 0) {
      // The loop broke down: end the attempt instead of leaving it half open.
      tcp_connect_failed(s, socket_error(loop_errno));
    }
  }
  int ok = s->connected && !s->closing;
  if (ok) write_local_address(s, local_address);
  int error = s->connect_errno;
  lock_release(s->lock);
  // The caller tells a port where nothing listens from a network that fails.
  if (!ok) errno = error;
  return ok;
}

BIO* tcp_get_bio(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return NULL;
  BIO* bio = tcp_usable(s, "get_bio") ? bio_tcp_new(s->socket, BIO_NOCLOSE) : NULL;
  lock_release(s->lock);
  return bio;
}

int tcp_register_incoming_callback(void* handle, transport_event_fn callback, void* arg) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 0;
  int ok = 0;
  if (s->closing) {
    tcp_incorrect_state(s, "register_incoming_callback");
  } else {
    s->incoming = callback;
    s->incoming_arg = arg;
    ok = tcp_arm_read(s);
  }
  lock_release(s->lock);
  return ok;
}

int tcp_get_incoming_pending(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return -1;
  int pending = tcp_usable(s, "get_incoming_pending") ? sock_bytes_pending(s->socket) : -1;
  lock_release(s->lock);
  return pending;
}

int tcp_feign_incoming_event(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 0;
  int ok = 0;
  if (tcp_usable(s, "feign_incoming_event") && s->read_reg != NULL)
    ok = sevFeignReadEvent(s->events, s->read_reg, s->socket);
  lock_release(s->lock);
  return ok;
}

int tcp_unregister_incoming_callback(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 1;
  s->incoming = NULL;
  s->incoming_arg = NULL;
  sevDeregisterSocket(s->events, &s->read_reg);
  lock_release(s->lock);
  return 1;
}

int tcp_register_outgoing_callback(void* handle, transport_event_fn callback, void* arg) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 0;
  int ok = 0;
  if (tcp_usable(s, "register_outgoing_callback")) {
    s->outgoing = callback;
    s->outgoing_arg = arg;
    ok = sevRegisterSocket(s->events, s->socket, SEV_WRITE, tcp_write_event, s, &s->write_reg);
  }
  lock_release(s->lock);
  return ok;
}

int tcp_get_outgoing_send_capacity(void*) { return -1; }

int tcp_feign_outgoing_event(void*) { return -1; }

int tcp_unregister_outgoing_callback(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return 1;
  s->outgoing = NULL;
  s->outgoing_arg = NULL;
  // Before the connection completes the write registration watches the connect.
  if (s->connected) sevDeregisterSocket(s->events, &s->write_reg);
  lock_release(s->lock);
  return 1;
}

void tcp_wait_for_events(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return;
  // One loop per context: a second waiter is refused like a wrong state.
  if (!tcp_usable(s, "wait_for_events")) {
    lock_release(s->lock);
    return;
  }
  if (s->waiting) {
    tcp_incorrect_state(s, "wait_for_events");
    lock_release(s->lock);
    return;
  }
  s->waiting = 1;
  lock_release(s->lock);
  sevMainloop(s->events);
  lock_acquire(s->lock, -1);
  s->waiting = 0;
  lock_release(s->lock);
}

void tcp_abort_events_wait(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return;
  if (tcp_usable(s, "abort_events_wait")) sevAbort(s->events);
  lock_release(s->lock);
}

void tcp_destroy(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (!tcp_lock(s)) return;
  s->closing = 1;
  if (!s->connected) {
    sevDeregisterTimer(s->events, &s->check_timer);
    sevDeregisterSocket(s->events, &s->write_reg);
    sevAbort(s->events);
  }
  // A connect that completed may still be inside its loop, so wait for both.
  while (s->waiting || s->connecting) {
    sevAbort(s->events);
    lock_release(s->lock);
    thread_sleep_ms(kDestroyPollMs);
    lock_acquire(s->lock, -1);
  }
  sevFree(s->events);
  s->events = NULL;
  if (s->socket >= 0) close(s->socket);
  s->socket = -1;
  free(s->server);
  s->server = NULL;
  int lock = s->lock;
  free(s);
  lock_destroy(lock);
}

void tcp_set_cancel(void*, int) {}

void tcp_abort_connect(void* handle) {
  tcp_session* s = (tcp_session*)handle;
  if (s == NULL) return;
  // Kept without the lock: a connect still resolving the name holds it, and
  // one that has not begun must not start an attempt later.
  __atomic_store_n(&s->abort_requested, 1, __ATOMIC_RELEASE);
  if (lock_acquire(s->lock, kAbortConnectLockWaitMs) != THREAD_WAIT_DONE) return;
  // The next check-timer tick fails the attempt with ETIMEDOUT.
  if (s->connecting) s->deadline = time_mono_now_us();
  lock_release(s->lock);
}

int tcp_get_stats(void*, transport_stats*) { return 0; }

static const transport_ops kTcpOps = {
    "tcp",
    tcp_create,
    tcp_connect,
    tcp_get_bio,
    tcp_register_incoming_callback,
    tcp_get_incoming_pending,
    tcp_feign_incoming_event,
    tcp_unregister_incoming_callback,
    tcp_register_outgoing_callback,
    tcp_get_outgoing_send_capacity,
    tcp_feign_outgoing_event,
    tcp_unregister_outgoing_callback,
    tcp_wait_for_events,
    tcp_abort_events_wait,
    tcp_destroy,
    tcp_set_cancel,
    tcp_abort_connect,
    tcp_get_stats,
};

const transport_ops* tcp_get_ops(void) { return &kTcpOps; }
