/*
 * Carries a channel over an HTTP tunnel by offering a table of functions that work on one
 * http_binding, the handle that create returns. The order is create, connect, then the BIO, the
 * callbacks and the event wait, and destroy last; calls that need a connection post the
 * incorrect-state message before connect succeeds or once destroy has begun. One thread runs the
 * wait loop and calls the registered callbacks, while others change flags and callbacks under the
 * binding's lock and interrupt the tunnel's select so that the loop sees the change. The tunnel's
 * connect and select run with the lock released.
 */
#include "engine/transport/http_transport.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/httptrans.h"

enum {
  HTTP_MSG_INIT_FAILED = 41400,
  HTTP_MSG_CONNECT_FAILED = 41401,
  HTTP_MSG_NO_MEMORY = 41402,
  HTTP_MSG_SELECT_FAILED = 41403,
  HTTP_MSG_INCORRECT_STATE = TRANSPORT_MSG_HTTP_INCORRECT_STATE,
  HTTP_MSG_BAD_PROXY = 41405,
  HTTP_MSG_PROXY_CONNECT_FAILED = 41406,
};

enum { PROXY_HOST_MAX = 127, ABORT_CONNECT_LOCK_WAIT_MS = 3000, DESTROY_POLL_MS = 10 };

// State of one tunnel, shared between threads under lock. sinks is borrowed, so it has to outlive
// the binding; server is an owned copy.
typedef struct http_binding {
  int lock;
  const session_sinks* sinks;
  httptrans_session* tunnel;
  char* server;
  int port;
  char proxy_host[PROXY_HOST_MAX + 1];
  int proxy_port;
  // 1 once parse_proxy has accepted an address; 0 means a direct connection, and proxy_host stays
  // empty.
  int proxy;
  int abort_requested;
  // Set only around the select call; it refuses a second waiter and holds http_destroy back.
  int waiting;
  // A flag, not a count: several feigned events before the loop looks give one call.
  int feigned;
  int closing;
  // Set by a successful connect and not cleared afterwards, so a binding connects once; after a
  // failed connect another try is allowed.
  int connected;
  int connecting;
  void* trace_context;
  // Handed by address to both the select and its interrupt, which is how the two meet.
  int interrupt;
  transport_event_fn incoming;
  void* incoming_arg;
  transport_event_fn outgoing;
  void* outgoing_arg;
} http_binding;

static int http_null_trace(void*, const char*, ...) { return 0; }

// The tunnel traces into the channel's trace object, stamped like the TCP transport.
static int http_tunnel_trace(void* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)context, TRACE_STAMP, format, args);
  va_end(args);
  return 0;
}

static void http_incorrect_state(const http_binding* b, const char* operation) {
  transport_post_incorrect_state(b->sinks, HTTP_MSG_INCORRECT_STATE, "http", operation);
}

// A NULL handle counts as a failed lock, so callers need no check of their own.
static int http_lock(http_binding* b) { return b != NULL && lock_acquire(b->lock, -1) == THREAD_WAIT_DONE; }

// Lock held: 1 when connected and not closing, else the incorrect state.
static int http_usable(http_binding* b, const char* operation) {
  if (b->connected && !b->closing) return 1;
  http_incorrect_state(b, operation);
  return 0;
}

static void http_interrupt(http_binding* b) {
  if (b->tunnel != NULL) httptrans_select_interrupt(b->tunnel, &b->interrupt);
}

// "host:port", host at most 127 characters, port 1 to 65535.
static int parse_proxy(http_binding* b, const char* text) {
  // The last colon splits the text, so "::1:8080" gives host "::1" and port 8080. An empty host is
  // refused, and the binding is written only after every check has passed.
  const char* colon = strrchr(text, ':');
  if (colon == NULL || colon == text || (size_t)(colon - text) > PROXY_HOST_MAX) return 0;
  int32_t port = 0;
  if (parse_int32(colon + 1, &port) != 0 || port < 1 || port > 65535) return 0;
  memcpy(b->proxy_host, text, (size_t)(colon - text));
  b->proxy_host[colon - text] = '\0';
  b->proxy_port = port;
  b->proxy = 1;
  return 1;
}

// Cleans up a binding that http_create could not finish, hence the checks for parts not made yet.
// The tunnel goes first, while the rest still exists.
static void http_free(http_binding* b) {
  if (b->tunnel != NULL) httptrans_term(b->tunnel);
  free(b->server);
  if (b->lock >= 0) lock_destroy(b->lock);
  free(b);
}

static void* http_create(const char* server, int port, void* options, int trace_level,
                         transport_trace_fn trace_fn, void* trace_context,
                         const session_sinks* sinks) {
  const char* name = server != NULL ? server : "";
  http_binding* b = (http_binding*)calloc(1, sizeof *b);
  if (b == NULL) {
    SINKS_MESSAGE(sinks, HTTP_MSG_NO_MEMORY, 0, "server='%s'", name);
    return NULL;
  }
  // calloc left 0 here, which http_free would take for a lock to destroy; -1 marks that none
  // exists yet.
  b->lock = -1;
  // The options of this transport are the proxy text itself; NULL or an empty string means no
  // proxy.
  const char* proxy = (const char*)options;
  if (proxy != NULL && proxy[0] != '\0' && !parse_proxy(b, proxy)) {
    SINKS_MESSAGE(sinks, HTTP_MSG_BAD_PROXY, 0, "server='%s'", name);
    http_free(b);
    return NULL;
  }
  b->server = strdup(name);
  b->lock = lock_create(0);
  if (b->server == NULL || b->lock < 0) {
    SINKS_MESSAGE(sinks, HTTP_MSG_NO_MEMORY, 0, "server='%s'", name);
    http_free(b);
    return NULL;
  }
  b->port = port;
  b->sinks = sinks;
  // Tracing is settled here for the tunnel's whole life. trace_fn only has to be present: the
  // output goes through http_tunnel_trace, which needs trace_context to be a trace object.
  int tracing = trace_fn != NULL && trace_level >= 2 && trace_context != NULL;
  b->trace_context = trace_context;
  b->tunnel = httptrans_init(name, port, b->proxy ? b->proxy_host : "", b->proxy_port,
                             tracing ? http_tunnel_trace : http_null_trace, trace_context);
  if (b->tunnel == NULL) {
    const char* text = errcode_text(errcode_from_errno(ERRCODE_KIND_SOCKET));
    sinks_trace(sinks, "Unable to initialize an HTTP session for communication with '%s': %s\n", name,
                text);
    SINKS_MESSAGE(sinks, HTTP_MSG_INIT_FAILED, 0, "server='%s' err=%s", name, text);
    http_free(b);
    return NULL;
  }
  return b;
}

static int http_connect(void* handle, struct sockaddr_storage* local_address, int timeout_ms) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 0;
  if (b->connected || b->closing || b->connecting) {
    http_incorrect_state(b, "connect");
    lock_release(b->lock);
    return 0;
  }
  // The flag stands in for the lock while the tunnel connects: it refuses a second connect, makes
  // http_destroy wait, and lets http_abort_connect take the lock and see that there is something
  // to abort.
  b->connecting = 1;
  lock_release(b->lock);
  int rc = httptrans_connect(b->tunnel, timeout_ms);
  // Taken before the lock call, which could change errno.
  uint32_t error = errcode_from_errno(ERRCODE_KIND_SOCKET);
  lock_acquire(b->lock, -1);
  b->connecting = 0;
  int ok = 0;
  // A destroy began during the connect: the result is dropped without a message, even if the
  // connect succeeded, and http_destroy goes on once the lock is free.
  if (b->closing) {
    ok = 0;
  } else if (rc != 0) {
    // Through a proxy that was never reached, the proxy is what failed, not
    // the server behind it.
    const int reached = httptrans_target_reached(b->tunnel);
    if (b->proxy && !reached)
      SINKS_MESSAGE(b->sinks, HTTP_MSG_PROXY_CONNECT_FAILED, 0,
                    "proxy='%s' port='%d' server='%s' err=%s", b->proxy_host, b->proxy_port,
                    b->server, errcode_text(error));
    else
      SINKS_MESSAGE(b->sinks, HTTP_MSG_CONNECT_FAILED, 0, "server='%s' port='%d' err=%s",
                    b->server, b->port, errcode_text(error));
    // The channel tells "nothing listens there" by errno: only a connect
    // that never reached its target says so.
    errno = reached ? ECONNABORTED : (int)ERRCODE_VALUE(error);
  } else {
    if (local_address != NULL) httptrans_cntrl(b->tunnel, HTTPTRANS_CNTRL_LOCAL_ADDRESS, local_address);
    b->connected = 1;
    httptrans_set_session_mode(b->tunnel, 1);
    ok = 1;
  }
  lock_release(b->lock);
  return ok;
}

static BIO* http_get_bio(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return NULL;
  // The BIO works on the binding's own tunnel, which http_destroy ends.
  BIO* bio = http_usable(b, "get_bio") ? bio_http_new(b->tunnel, 0) : NULL;
  lock_release(b->lock);
  return bio;
}

static int http_register_incoming_callback(void* handle, transport_event_fn callback, void* arg) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 0;
  int ok = http_usable(b, "register_incoming_callback");
  if (ok) {
    b->incoming = callback;
    b->incoming_arg = arg;
    // Wakes a select that started without read interest; the loop then builds its interest again
    // with this callback in it.
    http_interrupt(b);
  }
  lock_release(b->lock);
  return ok;
}

static int http_get_incoming_pending(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return -1;
  int pending = http_usable(b, "get_incoming_pending") ? httptrans_get_pending(b->tunnel) : -1;
  lock_release(b->lock);
  return pending;
}

static int http_feign_incoming_event(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 0;
  int ok = http_usable(b, "feign_incoming_event");
  if (ok) {
    // Without an incoming callback the flag stays set, and the event is delivered once one is
    // registered.
    b->feigned = 1;
    http_interrupt(b);
  }
  lock_release(b->lock);
  return ok;
}

// Succeeds in any state, even for a NULL handle. No interrupt is needed, because the loop checks
// the pointer again after select. It does not wait for a call already begun by http_call.
static int http_unregister_incoming_callback(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 1;
  b->incoming = NULL;
  b->incoming_arg = NULL;
  lock_release(b->lock);
  return 1;
}

static int http_register_outgoing_callback(void* handle, transport_event_fn callback, void* arg) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 0;
  int ok = http_usable(b, "register_outgoing_callback");
  if (ok) {
    b->outgoing = callback;
    b->outgoing_arg = arg;
    http_interrupt(b);
  }
  lock_release(b->lock);
  return ok;
}

// No figure is worked out for the tunnel: -1 whatever the state, without taking the lock.
static int http_get_outgoing_send_capacity(void*) { return -1; }

static int http_feign_outgoing_event(void*) { return -1; }

static int http_unregister_outgoing_callback(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return 1;
  b->outgoing = NULL;
  b->outgoing_arg = NULL;
  lock_release(b->lock);
  return 1;
}

// Calls a callback with the lock released.
static void http_call(http_binding* b, transport_event_fn callback, void* arg) {
  // callback and arg were copied while the lock was held, so the callback may unregister itself or
  // call other functions of this binding. Callers must read the binding's fields afresh
  // afterwards.
  lock_release(b->lock);
  callback(arg);
  lock_acquire(b->lock, -1);
}

static void http_wait_for_events(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return;
  if (!http_usable(b, "wait_for_events") || b->waiting) {
    if (b->waiting) http_incorrect_state(b, "wait_for_events");
    lock_release(b->lock);
    return;
  }
  // An abort ends only a wait in progress; a request left from before is cleared here.
  b->abort_requested = 0;
  while (!b->abort_requested && !b->closing) {
    if (b->feigned && b->incoming != NULL) {
      // Cleared before the call, so that an event feigned inside the callback gives another round.
      b->feigned = 0;
      http_call(b, b->incoming, b->incoming_arg);
      continue;
    }
    // In: which directions to wait for. Out: which are ready, as tested after the select.
    int read = b->incoming != NULL;
    int write = b->outgoing != NULL;
    b->waiting = 1;
    // Holding the lock through the select would keep out the very calls that interrupt it.
    lock_release(b->lock);
    int rc = httptrans_select(b->tunnel, &read, &write, -1, &b->interrupt);
    uint32_t error = errcode_from_errno(ERRCODE_KIND_SOCKET);
    lock_acquire(b->lock, -1);
    b->waiting = 0;
    if (rc < 0) {
      const char* text = errcode_text(error);
      sinks_trace(b->sinks, "Error return from httptrans_select: %s\n", text);
      SINKS_MESSAGE(b->sinks, HTTP_MSG_SELECT_FAILED, 0, "err='%s'", text);
      // As from a TCP socket in error: the reader and the writer are called
      // once more, their calls fail with the tunnel's error, and the channel
      // ends; it has no other way to learn of it.
      if (b->incoming != NULL) http_call(b, b->incoming, b->incoming_arg);
      if (b->outgoing != NULL && !b->closing) http_call(b, b->outgoing, b->outgoing_arg);
      break;
    }
    // 1 brings no readiness to act on: the loop goes back to test the abort and closing flags and
    // read the callbacks again.
    if (rc == 1) continue;
    if (read && b->incoming != NULL) http_call(b, b->incoming, b->incoming_arg);
    // The pointer is read again because the incoming callback may have changed it. An abort made
    // during that callback still lets this call happen, as the flag is tested only at the top of
    // the loop.
    if (write && b->outgoing != NULL) http_call(b, b->outgoing, b->outgoing_arg);
  }
  lock_release(b->lock);
}

static void http_abort_events_wait(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return;
  if (http_usable(b, "abort_events_wait")) {
    b->abort_requested = 1;
    http_interrupt(b);
  }
  lock_release(b->lock);
}

static void http_destroy(void* handle) {
  http_binding* b = (http_binding*)handle;
  if (!http_lock(b)) return;
  // Set first, so that new calls are refused and the loop and a running connect find it when they
  // take the lock back.
  b->closing = 1;
  if (b->connecting) httptrans_abort_connect(b->tunnel);
  // Each round interrupts the select, aborts a running connect, then gives up the lock for 10 ms,
  // since the other thread needs it to clear its flag.
  while (b->waiting || b->connecting) {
    http_interrupt(b);
    if (b->connecting) httptrans_abort_connect(b->tunnel);
    lock_release(b->lock);
    thread_sleep_ms(DESTROY_POLL_MS);
    lock_acquire(b->lock, -1);
  }
  httptrans_term(b->tunnel);
  b->tunnel = NULL;
  free(b->server);
  b->server = NULL;
  // The lock number is copied out because the binding holding it is freed before the lock is
  // destroyed.
  int lock = b->lock;
  free(b);
  lock_destroy(lock);
}

static void http_set_cancel(void*, int) {}

static void http_abort_connect(void* handle) {
  http_binding* b = (http_binding*)handle;
  // Waits at most 3 seconds for the lock, then gives up without aborting. When no connect is
  // running this does nothing, and a later connect is not affected.
  if (b == NULL || lock_acquire(b->lock, ABORT_CONNECT_LOCK_WAIT_MS) != THREAD_WAIT_DONE) return;
  if (b->connecting) httptrans_abort_connect(b->tunnel);
  lock_release(b->lock);
}

static int http_get_stats(void*, transport_stats*) { return 0; }

// Filled by position, so the entries must keep the member order of transport_ops.
static const transport_ops kHttpOps = {
    "http",
    http_create,
    http_connect,
    http_get_bio,
    http_register_incoming_callback,
    http_get_incoming_pending,
    http_feign_incoming_event,
    http_unregister_incoming_callback,
    http_register_outgoing_callback,
    http_get_outgoing_send_capacity,
    http_feign_outgoing_event,
    http_unregister_outgoing_callback,
    http_wait_for_events,
    http_abort_events_wait,
    http_destroy,
    http_set_cancel,
    http_abort_connect,
    http_get_stats,
};

const transport_ops* http_get_ops(void) { return &kHttpOps; }
