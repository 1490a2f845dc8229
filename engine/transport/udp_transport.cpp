/*
 * Runs one engine channel over a session of the reliable UDP transport, directly or through a
 * relay. Creation opens the socket and the session and applies the options; connecting reaches the
 * server and creates the local connection; get_bio then joins that to the remote connection and
 * wraps it in a BIO. The event loop turns the session's select into callbacks. Other threads steer
 * the loop by changing the handle under its lock and interrupting the select. The lock is released
 * around the session connect, the select and the callbacks, so state is looked at again after each
 * of them.
 */
#include "engine/transport/udp_transport.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/udptrans.h"

enum {
  UDP_MSG_NO_SOCKET = 41500,
  UDP_MSG_NO_SESSION = 41501,
  UDP_MSG_SESSION_CONNECT = 41502,
  UDP_MSG_CONNECTION_CONNECT = 41504,
  UDP_MSG_NO_MEMORY = 41505,
  UDP_MSG_SELECT_FAILED = 41506,
  UDP_MSG_INCORRECT_STATE = TRANSPORT_MSG_UDP_INCORRECT_STATE,
  UDP_MSG_NO_OPTIONS = 41508,
  UDP_MSG_RELAY_UNRESOLVED = 41509,
  // The session ended by the server, in the engine's words for a lost server.
  UDP_MSG_CLOSED_BY_SERVER = 41149,
  UDP_MSG_SERVER_SILENT = 60065,
};

// Passed to the session disconnect, both on destroy and when a connected session gets no local
// connection.
static const int kLingerMs = 5000;
// Data the transport holds for the channel once it has arrived, in MB. The
// transport's default (500) let a download fill the engine's memory whenever
// the channel took the data more slowly than the link brought them (a
// loaded machine at 1 Gbit/s: 595 MB); a full queue closes the receive window
// and the server waits instead. Sixteen MB are some six round trips of data
// at 1 Gbit/s and 20 ms, or 200 Mbit/s and 100 ms.
static const int32_t kReceiveQueueMb = 16;
// The pause between two looks at the waiting and connecting flags while udp_destroy waits for
// other threads to leave.
static const int kDestroyPollMs = 10;
static const int32_t kTraceMaskLevel2 = 0xA054;
static const int32_t kTraceMaskLevel3 = 0xA05D;

// State of one UDP transport. The names, ports and options are fixed at creation; the flags and
// callback slots change later under the lock.
typedef struct udp_handle {
  // Negative when lock_create failed, which free_handle takes as no lock to destroy.
  int lock;
  char* server;  // the server the session is for
  int server_port;
  char* relay;  // where datagrams go (the server itself when direct)
  int relay_port;
  udptrans_host_map_entry host_map;
  const session_sinks* sinks;
  udptrans_session* session;
  int cid;  // -1 until udp_connect succeeds
  int remote_cid;
  char connect_tag[UDP_OPTIONS_TAG_SIZE];  // empty: the session draws one
  // waiting is set just around the select and connecting around the connect attempt; udp_destroy
  // polls both. The feigned flags hold at most one pending call each.
  int connected, connecting, abort_wait, waiting, feigned_in, feigned_out, destroying;
  int abort_requested;  // an abort that came before the connect ends it at once
  int32_t trace_mask;
  transport_trace_fn trace_fn;
  void* trace_context;
  // Shared by the select and udptrans_select_interrupt, so that a change made by another thread
  // gets the loop out of its wait.
  int select_abort;
  transport_event_fn incoming;
  void* incoming_arg;
  transport_event_fn outgoing;
  void* outgoing_arg;
} udp_handle;

static const char* socket_error_text(int value) {
  return errcode_text(errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET));
}

// The arguments are not evaluated when tracing is off, so they must have no side effects the
// caller relies on. h is evaluated more than once.
#define UDP_TRACE(h, ...)                                                    \
  do {                                                                       \
    if ((h)->trace_fn != NULL) (h)->trace_fn((h)->trace_context, __VA_ARGS__); \
  } while (0)

static void incorrect_state(const udp_handle* h, const char* operation) {
  transport_post_incorrect_state(h->sinks, UDP_MSG_INCORRECT_STATE, "udp", operation);
}

// Call with the handle lock held. It posts the incorrect-state message itself, so a caller that
// gets 0 just releases the lock and returns its failure value.
static int usable(udp_handle* h, const char* operation) {
  if (h->connected && !h->destroying) return 1;
  incorrect_state(h, operation);
  return 0;
}

// Also takes a half-built handle: names not yet copied are null from calloc. The session is not
// ended here, so a caller that has one calls udptrans_term first, and the lock must not be held.
static void free_handle(udp_handle* h) {
  free(h->server);
  free(h->relay);
  if (h->lock >= 0) lock_destroy(h->lock);
  free(h);
}

// ---- Settings ----

static const char* const kAggressivenessWords[] = {"low", "medium", "high"};

// Gives 0 to 2, or -1 for null or unknown text. Words match in any letter case, so "High" gives 2;
// a digit must stand alone, so "10" gives -1.
int udp_aggressiveness_from_text(const char* text) {
  if (text == NULL) return -1;
  // The option's own numbers too: the product's default is "2".
  if (text[0] >= '0' && text[0] <= '2' && text[1] == '\0') return text[0] - '0';
  for (int i = 0; i < 3; ++i)
    if (strcasecmp(text, kAggressivenessWords[i]) == 0) return i;
  return -1;
}

// Out-of-range values are clamped to keep the index inside the table: -1 gives "low" and 7 gives
// "high".
const char* udp_aggressiveness_word(int aggressiveness) {
  return kAggressivenessWords[aggressiveness < 0 ? 0 : aggressiveness > 2 ? 2 : aggressiveness];
}

// ---- Creation ----

static int apply_options(udp_handle* h, const udp_options* o) {
  // One variable serves all the options, since udptrans_cntrl takes a pointer to an int32_t; it is
  // set anew before each call.
  int32_t value = kReceiveQueueMb;
  udptrans_cntrl(h->session, UDPTRANS_OPT_SET_RECV_QUEUE_LIMIT, &value);
  // Zero or less leaves the session's own setting in place. The limit on the next line keeps the
  // cast in range: a floor above 2147483647 is passed as 2147483647.
  if (o->rate_floor > 0) {
    value = o->rate_floor > INT32_MAX ? INT32_MAX : (int32_t)o->rate_floor;
    udptrans_cntrl(h->session, UDPTRANS_OPT_SET_RATE_FLOOR, &value);
  }
  if (o->rate_ceiling > 0) {
    value = o->rate_ceiling > INT32_MAX ? INT32_MAX : (int32_t)o->rate_ceiling;
    udptrans_cntrl(h->session, UDPTRANS_OPT_SET_RATE_CEILING, &value);
  }
  // This option has a flag of its own because 0 is a real choice here ("low") and cannot mean "not
  // given".
  if (o->aggressiveness_set) {
    value = o->aggressiveness;
    udptrans_cntrl(h->session, UDPTRANS_OPT_SET_AGGRESSIVENESS, &value);
  }
  if (o->loss_tolerance > 0) {
    value = o->loss_tolerance;
    udptrans_cntrl(h->session, UDPTRANS_OPT_SET_LOSS_TOLERANCE, &value);
  }
  // The one option whose refusal fails the creation; the results of the others are not looked at.
  if (o->datagram_size > 0) {
    value = o->datagram_size;
    if (udptrans_cntrl(h->session, UDPTRANS_OPT_SET_DATAGRAM_SIZE, &value) != 0) return 0;
  }
  return 1;
}

// The server argument is where the datagrams go, which may be a relay; the real server's name and
// port come from the options record. Each failure posts one message, releases what the handle
// holds and returns NULL.
void* udp_create(const char* server, int port, void* options, int trace_level,
                 transport_trace_fn trace_fn, void* trace_context, const session_sinks* sinks) {
  const char* host = server != NULL ? server : "";
  udp_handle* h = (udp_handle*)calloc(1, sizeof *h);
  if (h == NULL) {
    SINKS_MESSAGE(sinks, UDP_MSG_NO_MEMORY, 0, "server='%s'", host);
    return NULL;
  }
  const udp_options* o = (const udp_options*)options;
  if (o == NULL) {
    SINKS_MESSAGE(sinks, UDP_MSG_NO_OPTIONS, 0, "server='%s'", host);
    // Plain free, not free_handle: the lock field is still 0 from calloc, and free_handle would
    // take that for a lock to destroy.
    free(h);
    return NULL;
  }
  if (trace_fn == NULL) trace_level = 0;
  // Without a trace function the level counts as 0. Level 1 also gives mask 0, and the next
  // assignment then drops the function, so UDP_TRACE stays silent.
  h->trace_mask = trace_level == 2 ? kTraceMaskLevel2 : trace_level == 3 ? kTraceMaskLevel3 : 0;
  // Other levels keep no trace ring at all.
  h->trace_fn = h->trace_mask != 0 ? trace_fn : NULL;
  h->trace_context = trace_context;
  h->sinks = sinks;
  h->cid = -1;
  h->lock = lock_create(0);
  h->relay = strdup(host);
  h->relay_port = port;
  // strndup stops at the size of the field, so a name that fills it without a terminator is still
  // copied within bounds.
  h->server = strndup(o->server_host, sizeof o->server_host);
  h->server_port = o->server_port;
  h->remote_cid = o->remote_connection_id;
  snprintf(h->connect_tag, sizeof h->connect_tag, "%.*s", (int)sizeof o->connect_tag - 1,
           o->connect_tag);
  if (h->lock < 0 || h->relay == NULL || h->server == NULL) {
    SINKS_MESSAGE(sinks, UDP_MSG_NO_MEMORY, 0, "server='%s'", host);
    free_handle(h);
    return NULL;
  }
  load_local_host_identity(0);
  int sock = sock_open_bound(AF_INET, SOCK_DGRAM, 0, 0, 0, NULL);
  if (sock < 0) {
    // errno is saved first because the trace and message calls below may change it.
    int err = errno;
    UDP_TRACE(h, "Unable to create a UDP socket for communication with '%s': %s\n", h->server,
              socket_error_text(err));
    SINKS_MESSAGE(sinks, UDP_MSG_NO_SOCKET, 0, "server='%s' err=%s", h->server,
                  socket_error_text(err));
    free_handle(h);
    return NULL;
  }
  h->session = udptrans_session_create(sock, 1, (udptrans_trace_fn)h->trace_fn, trace_context, 1);
  if (h->session == NULL) {
    int err = errno;
    UDP_TRACE(h, "Unable to initialize a UDP session for communication with '%s': %s\n", h->server,
              socket_error_text(err));
    SINKS_MESSAGE(sinks, UDP_MSG_NO_SESSION, 0, "server='%s' err=%s", h->server,
                  socket_error_text(err));
    free_handle(h);
    return NULL;
  }
  // Traced from here on, so that the trace shows the options set below.
  int32_t mask = h->trace_mask;
  udptrans_cntrl(h->session, UDPTRANS_OPT_SET_TRACE_MASK, &mask);
  if (!apply_options(h, o)) {
    int err = errno;
    UDP_TRACE(h, "Unable to initialize a UDP session for communication with '%s': %s\n", h->server,
              socket_error_text(err));
    SINKS_MESSAGE(sinks, UDP_MSG_NO_SESSION, 0, "server='%s' err=%s", h->server,
                  socket_error_text(err));
    // The trace must be dumped while the session still exists, so this comes before udptrans_term.
    if (h->trace_mask) udptrans_cntrl(h->session, UDPTRANS_OPT_DUMP_TRACE, NULL);
    udptrans_term(h->session);
    free_handle(h);
    return NULL;
  }
  return h;
}

// ---- Connecting ----

// The host map entry that sends the server's datagrams to the relay: 1, or 0
// when the relay's name does not resolve, errno then the resolver's value (a
// name not found is final for the caller, a temporary failure is not).
static int map_relay(udp_handle* h) {
  // The pattern is the server's name and the address is the relay's, so the session can go on
  // naming the server while its datagrams go elsewhere.
  memset(&h->host_map, 0, sizeof h->host_map);
  snprintf(h->host_map.pattern, sizeof h->host_map.pattern, "%s", h->server);
  if (resolve_host_addresses(h->relay, AF_INET, h->relay_port, SOCK_DGRAM, 0, -1,
                             &h->host_map.address, 1) < 1)
    return 0;
  if (udptrans_cntrl(h->session, UDPTRANS_OPT_ADD_HOST_MAP, (int32_t*)&h->host_map) == 0) return 1;
  errno = EINVAL;
  return 0;
}

// Marks the handle as connecting, then waits for the session with the lock released, so that an
// abort can get in. The flag refuses a second connect meanwhile and makes udp_destroy wait until
// this one is back.
int udp_connect(void* handle, struct sockaddr_storage* local_address, int timeout_ms) {
  udp_handle* h = (udp_handle*)handle;
  lock_acquire(h->lock, -1);
  if (h->connected || h->destroying || h->connecting) {
    incorrect_state(h, "connect");
    lock_release(h->lock);
    return 0;
  }
  // abort_requested is not cleared again, so after an abort each later connect on this handle ends
  // here too, without a message.
  if (h->abort_requested) {
    lock_release(h->lock);
    return 0;
  }
  if (local_address != NULL) {
    // Just the local port is known here. The address stays zero from the memset, which is the IPv4
    // "any" address, and the port is filled in before the attempt.
    int32_t port = 0;
    memset(local_address, 0, sizeof *local_address);
    udptrans_cntrl(h->session, UDPTRANS_OPT_GET_LOCAL_PORT, &port);
    struct sockaddr_in* in = (struct sockaddr_in*)local_address;
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
  }
  h->connecting = 1;
  // Direct means same name, ignoring case, and same port. The same host on another port, such as
  // 33001 against 33002, still needs the map entry.
  int relayed = strcasecmp(h->server, h->relay) != 0 || h->server_port != h->relay_port;
  if (relayed && !map_relay(h)) {
    int err = errno;
    h->connecting = 0;
    SINKS_MESSAGE(h->sinks, UDP_MSG_RELAY_UNRESOLVED, 0, "server='%s' relay='%s'", h->server,
                  h->relay);
    lock_release(h->lock);
    errno = err;  // the channel ends at once on a name that is not found
    return 0;
  }
  lock_release(h->lock);
  // Names the server even when relayed, since the host map does the redirecting. An empty tag is
  // passed as NULL so that the session draws one.
  int rc = udptrans_session_connect(h->session, (uint16_t)h->server_port, h->server,
                                    h->connect_tag[0] ? h->connect_tag : NULL, timeout_ms);
  // Kept before lock_acquire can change errno; the failure path below hands it back to the caller.
  int err = errno;
  lock_acquire(h->lock, -1);
  h->connecting = 0;
  // udp_destroy is waiting for the connecting flag just cleared, so this leaves at once and posts
  // no message.
  if (h->destroying) {
    lock_release(h->lock);
    return 0;
  }
  if (rc != 0) {
    SINKS_MESSAGE(h->sinks, UDP_MSG_SESSION_CONNECT, 0, "server='%s' port='%d' err=%s", h->server,
                  h->server_port, socket_error_text(err));
    lock_release(h->lock);
    errno = err;  // the channel tells a refusal from a silence by it
    return 0;
  }
  int cid = udptrans_create(h->session);
  if (cid < 0) {
    err = errno;
    SINKS_MESSAGE(h->sinks, UDP_MSG_NO_SOCKET, 0, "server='%s' err='%s'", h->server,
                  socket_error_text(err));
    udptrans_session_disconnect(h->session, kLingerMs);
    lock_release(h->lock);
    return 0;
  }
  // The connection id is stored before the lock is released with connected set; operations that
  // pass usable() can therefore rely on it.
  h->cid = cid;
  h->connected = 1;
  lock_release(h->lock);
  return 1;
}

// Joins the local connection to the remote id from the options, with the lock held throughout. The
// BIO is made with close flag 0, so freeing it leaves the session to udp_destroy.
BIO* udp_get_bio(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  lock_acquire(h->lock, -1);
  if (!usable(h, "get_bio")) {
    lock_release(h->lock);
    return NULL;
  }
  BIO* bio = NULL;
  if (udptrans_connect(h->session, h->cid, h->remote_cid) != 0) {
    int err = errno;
    UDP_TRACE(h, "Unable to establish UDP connection for communication with '%s': %s\n", h->server,
              socket_error_text(err));
    SINKS_MESSAGE(h->sinks, UDP_MSG_CONNECTION_CONNECT, 0, "server='%s' err=%s", h->server,
                  socket_error_text(err));
  } else {
    bio = bio_udp_new(h->session, h->cid, 0);
    if (bio != NULL) udptrans_set_connection_mode(h->session, h->cid, 1);
  }
  lock_release(h->lock);
  return bio;
}

// ---- Callbacks ----

static int set_callback(udp_handle* h, const char* operation, transport_event_fn* slot,
                        void** slot_arg, transport_event_fn callback, void* arg) {
  lock_acquire(h->lock, -1);
  if (!usable(h, operation)) {
    lock_release(h->lock);
    return 0;
  }
  *slot = callback;
  *slot_arg = arg;
  // A running select still has masks built from the old callbacks; the interrupt sends the loop
  // round to build new ones.
  udptrans_select_interrupt(h->session, &h->select_abort);
  lock_release(h->lock);
  return 1;
}

// Works in any state and posts nothing. The select is not interrupted: the loop checks the slot
// again after it returns and skips a callback that has gone.
static int clear_callback(udp_handle* h, transport_event_fn* slot, void** slot_arg) {
  lock_acquire(h->lock, -1);
  *slot = NULL;
  *slot_arg = NULL;
  lock_release(h->lock);
  return 1;
}

// The flag is not a counter: two feigned events before the loop gets to them give one call.
// Without a callback in the slot the flag stays set until one is registered.
static int feign(udp_handle* h, const char* operation, int* flag) {
  lock_acquire(h->lock, -1);
  if (!usable(h, operation)) {
    lock_release(h->lock);
    return 0;
  }
  *flag = 1;
  udptrans_select_interrupt(h->session, &h->select_abort);
  lock_release(h->lock);
  return 1;
}

int udp_register_incoming_callback(void* handle, transport_event_fn callback, void* arg) {
  udp_handle* h = (udp_handle*)handle;
  return set_callback(h, "register_incoming_callback", &h->incoming, &h->incoming_arg, callback,
                      arg);
}

int udp_register_outgoing_callback(void* handle, transport_event_fn callback, void* arg) {
  udp_handle* h = (udp_handle*)handle;
  return set_callback(h, "register_outgoing_callback", &h->outgoing, &h->outgoing_arg, callback,
                      arg);
}

int udp_unregister_incoming_callback(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  return clear_callback(h, &h->incoming, &h->incoming_arg);
}

int udp_unregister_outgoing_callback(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  return clear_callback(h, &h->outgoing, &h->outgoing_arg);
}

int udp_feign_incoming_event(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  return feign(h, "feign_incoming_event", &h->feigned_in);
}

int udp_feign_outgoing_event(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  return feign(h, "feign_outgoing_event", &h->feigned_out);
}

// A count of the connection, or -1 in the wrong state.
static int connection_count(udp_handle* h, const char* operation,
                            int (*count)(udptrans_session*, int)) {
  lock_acquire(h->lock, -1);
  int n = usable(h, operation) ? count(h->session, h->cid) : -1;
  lock_release(h->lock);
  return n;
}

int udp_get_incoming_pending(void* handle) {
  return connection_count((udp_handle*)handle, "get_incoming_pending",
                          udptrans_get_connection_pending);
}

int udp_get_outgoing_send_capacity(void* handle) {
  return connection_count((udp_handle*)handle, "get_outgoing_send_capacity",
                          udptrans_get_connection_send_capacity);
}

// ---- The event loop ----

// Names why the session ended: a server that stopped answering (its
// keep-alive probes went unanswered), or one that reset the session (a
// restarted server no longer knows it); anything else is the select's own
// failure.
static void report_select_failure(udp_handle* h, int err) {
  if (err == ETIMEDOUT) {
    // Rounds to the nearest second: 2499 ms gives 2 and 2500 ms gives 3.
    int seconds = (udptrans_session_silent_ms(h->session) + 500) / 1000;
    SINKS_MESSAGE(h->sinks, UDP_MSG_SERVER_SILENT, 0, "type='server' host='%s' sec='%d'", h->server,
                  seconds);
  } else if (err == ECONNRESET) {
    SINKS_MESSAGE(h->sinks, UDP_MSG_CLOSED_BY_SERVER, 0, "type='UDP' server='%s'", h->server);
  } else {
    SINKS_MESSAGE(h->sinks, UDP_MSG_SELECT_FAILED, 0, "err='%s'", socket_error_text(err));
  }
}

// Calls the callback with the handle lock released.
static void call_unlocked(udp_handle* h, transport_event_fn callback, void* arg) {
  lock_release(h->lock);
  callback(arg);
  lock_acquire(h->lock, -1);
}

static void run_feigned(udp_handle* h) {
  if (h->feigned_in && h->incoming != NULL) {
    // Cleared before the call, so an event feigned from inside the callback is kept for the next
    // round.
    h->feigned_in = 0;
    call_unlocked(h, h->incoming, h->incoming_arg);
  }
  if (h->feigned_out && h->outgoing != NULL) {
    h->feigned_out = 0;
    call_unlocked(h, h->outgoing, h->outgoing_arg);
  }
}

// Each round runs the feigned events, builds the masks from the registered callbacks, waits in the
// select and calls back for what is ready. It ends on an abort, on destroy or on a select error.
void udp_wait_for_events(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  lock_acquire(h->lock, -1);
  if (!usable(h, "wait_for_events")) {
    lock_release(h->lock);
    return;
  }
  // A new wait starts afresh after an earlier one was aborted.
  h->abort_wait = 0;
  while (!h->abort_wait && !h->destroying) {
    run_feigned(h);
    // The feigned callbacks ran without the lock, so an abort or a destroy may have come in;
    // checking here avoids another wait.
    if (h->abort_wait || h->destroying) break;
    // One bit per connection, so id 3 gives mask 8. A side without a callback gets mask 0.
    uint32_t read_mask = h->incoming != NULL ? 1u << h->cid : 0;
    uint32_t write_mask = h->outgoing != NULL ? 1u << h->cid : 0;
    h->waiting = 1;
    lock_release(h->lock);
    int rc = udptrans_select(h->session, &read_mask, &write_mask, 0, &h->select_abort);
    // Saved before retaking the lock, which may change errno.
    int err = errno;
    lock_acquire(h->lock, -1);
    h->waiting = 0;
    if (rc < 0) {
      UDP_TRACE(h, "Error return from udptrans_select: %s\n", socket_error_text(err));
      report_select_failure(h, err);
      // The channel meets the error on its next read or write.
      if (h->incoming != NULL)
        call_unlocked(h, h->incoming, h->incoming_arg);
      else if (h->outgoing != NULL)
        call_unlocked(h, h->outgoing, h->outgoing_arg);
      break;
    }
    // Nothing to dispatch: go round again to check the flags and rebuild the masks.
    if (rc == 1) continue;
    // The slot is tested again because the callback may have been dropped while the lock was
    // released.
    if (read_mask != 0 && h->incoming != NULL) call_unlocked(h, h->incoming, h->incoming_arg);
    if (write_mask != 0 && h->outgoing != NULL) call_unlocked(h, h->outgoing, h->outgoing_arg);
  }
  lock_release(h->lock);
}

void udp_abort_events_wait(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  lock_acquire(h->lock, -1);
  if (usable(h, "abort_events_wait")) {
    h->abort_wait = 1;
    // The flag is set first, so the loop finds it when the interrupted select returns.
    udptrans_select_interrupt(h->session, &h->select_abort);
  }
  lock_release(h->lock);
}

// ---- The end ----

// Says when the session's rate needed a larger socket receive buffer than
// the system allows: datagrams were lost at the socket whenever the engine
// fell behind, and the peer took that for congestion.
static void report_receive_buffer(const udp_handle* h) {
  // Nothing is said when the statistics cannot be read or the granted buffer covers the need.
  udptrans_stats stats;
  if (udptrans_get_session_stats(h->session, &stats) != 0 ||
      stats.recv_buffer_granted >= stats.recv_buffer_needed)
    return;
  char text[320];
  snprintf(text, sizeof text,
           "The UDP socket receive buffer is %llu bytes where the transfer's rate needs %llu; "
           "raise net.core.rmem_max, or datagrams are lost whenever the transfer falls behind.",
           (unsigned long long)stats.recv_buffer_granted,
           (unsigned long long)stats.recv_buffer_needed);
  UDP_TRACE(h, "%s\n", text);
  SINKS_MESSAGE(h->sinks, MSG_ID_TEXT, MSG_SEV_WARN, text);
}

// Sets destroying, which makes usable() refuse further operations, waits for the select and the
// connect to return, then takes the session down. A null handle is ignored.
void udp_destroy(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  if (h == NULL) return;
  lock_acquire(h->lock, -1);
  h->destroying = 1;
  while (h->waiting) {
    udptrans_select_interrupt(h->session, &h->select_abort);
    // The loop thread needs the lock to clear waiting, so it is released between looks.
    lock_release(h->lock);
    thread_sleep_ms(kDestroyPollMs);
    lock_acquire(h->lock, -1);
  }
  while (h->connecting) {
    lock_release(h->lock);
    thread_sleep_ms(kDestroyPollMs);
    lock_acquire(h->lock, -1);
  }
  // The order matters: the connection goes before its session, the statistics and the trace are
  // read while the session still exists, and udptrans_term comes last.
  if (h->cid >= 0) udptrans_destroy(h->session, h->cid);
  if (h->connected) udptrans_session_disconnect(h->session, kLingerMs);
  if (h->connected) report_receive_buffer(h);
  if (h->trace_mask) udptrans_cntrl(h->session, UDPTRANS_OPT_DUMP_TRACE, NULL);
  udptrans_term(h->session);
  // free_handle destroys the lock, so it must be released first.
  lock_release(h->lock);
  free_handle(h);
}

void udp_set_cancel(void* handle, int flag) {
  udp_handle* h = (udp_handle*)handle;
  int32_t value = flag;
  udptrans_cntrl(h->session, UDPTRANS_OPT_SET_CANCEL, &value);
}

// Before a connect, this just leaves the request for udp_connect to find; during one, it also cuts
// the session's attempt short.
void udp_abort_connect(void* handle) {
  udp_handle* h = (udp_handle*)handle;
  if (lock_acquire(h->lock, -1) != THREAD_WAIT_DONE) return;
  h->abort_requested = 1;
  if (h->connecting) udptrans_session_abort_connect(h->session);
  lock_release(h->lock);
}

int udp_get_stats(void* handle, transport_stats* stats) {
  udp_handle* h = (udp_handle*)handle;
  // Filled first and copied after success, so a failure leaves the caller's record untouched. The
  // session's bytes_received becomes bytes_accepted.
  udptrans_stats all;
  if (udptrans_get_session_stats(h->session, &all) != 0) return 0;
  stats->packets_sent = all.packets_sent;
  stats->packets_resent = all.packets_resent;
  stats->packets_acked = all.packets_acked;
  stats->packets_received = all.packets_received;
  stats->duplicates_received = all.duplicates_received;
  stats->left_of_window = all.left_of_window;
  stats->right_of_window = all.right_of_window;
  stats->bytes_sent = all.bytes_sent;
  stats->bytes_resent = all.bytes_resent;
  stats->bytes_acked = all.bytes_acked;
  stats->bytes_accepted = all.bytes_received;
  return 1;
}

// The entries are matched by position, so they must keep the order of the fields in transport_ops.
static const transport_ops kUdpOps = {
    "udp",
    udp_create,
    udp_connect,
    udp_get_bio,
    udp_register_incoming_callback,
    udp_get_incoming_pending,
    udp_feign_incoming_event,
    udp_unregister_incoming_callback,
    udp_register_outgoing_callback,
    udp_get_outgoing_send_capacity,
    udp_feign_outgoing_event,
    udp_unregister_outgoing_callback,
    udp_wait_for_events,
    udp_abort_events_wait,
    udp_destroy,
    udp_set_cancel,
    udp_abort_connect,
    udp_get_stats,
};

const transport_ops* udp_get_ops(void) { return &kUdpOps; }
