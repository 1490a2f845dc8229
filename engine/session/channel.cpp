/*
 * Carries one connection from idle through connect, optional TLS and logon to shutdown, over a
 * TCP, UDP or HTTP transport reached through a table of operations. Connect and logon queue a line
 * to the server, then sleep on an event with the channel lock released until the state has
 * advanced, the time is up or an abort wakes them. A separate thread runs the transport's event
 * loop. The channel lock guards the state; a second lock guards the abort flag and the transport
 * pointer, so an abort gets through while a connect holds the first. channel_close comes last,
 * since it frees the record.
 */
#include "engine/session/channel.h"

#include <ctype.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/token.h"
#include "engine/runtime/trace.h"
#include "engine/session/channel_record.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/http_transport.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/udp_transport.h"

// Fills the %s of the key patterns given to set_connection_property: "%s.port" becomes this prefix
// followed by ".port".
#define CONNECTION_PREFIX "com.brevanto.interactivetransfer.connection"

// The text limit leaves out the terminator, so its buffer is one byte larger. The recheck time
// bounds each sleep of channel_close while it waits for a connect or logon to leave.
enum {
  CHANNEL_LOGGING_TEXT_MAX = 31,
  CHANNEL_CONNECTION_KEY_SIZE = 256,
  CHANNEL_CLOSE_RECHECK_MS = 100,
};

// Indexed by the state code, so the order must follow the CH_ constants. Other code also compares
// states by rank (below CH_LOGGED_ON, below CH_CONNECTED), so a new state has to fit in both
// respects.
static const char* const kStateNames[] = {
    "idle",
    "initializing",
    "performing SSL handshake",
    "connected",
    "logging on to process controller",
    "authenticating",
    "logged on",
    "shutting down",
};

// Indexed by encryption_mode; the chosen word ends the "connect" line sent by
// channel_connect_locked.
static const char* const kEncryptionWords[] = {"high", "none", "off"};

// ---- Sinks ----

const char* channel_state_name(int state) {
  // Both ends are checked because the code is used directly as an array index.
  if (state < CH_IDLE || state > CH_SHUTTING_DOWN) return "unknown";
  return kStateNames[state];
}

// Gives the reason text for traces of an abort. States without a text of their own,
// CH_SHUTTING_DOWN included, get the default.
const char* channel_state_reason(int state) {
  switch (state) {
    case CH_CONNECTED:
      return "Connection complete - awaiting logon";
    case CH_LOGGING_ON:
      return "logon being aborted";
    case CH_LOGGED_ON:
      return "Logon complete";
    default:
      return "Initialization being aborted";
  }
}

// Reads nothing but the sinks pointer, which is set at creation, so it can be called with or
// without the channel lock.
void channel_trace(const channel* ch, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sinks_vtrace(ch->sinks, format, args);
  va_end(args);
}

// ---- Lock and state ----

// "%s" is the channel's type name.
static const lock_trace_texts kLockTrace = {
    "Waiting for the %s channel lock\n", "Obtained for the %s channel lock\n",
    "The wait for the %s channel lock was aborted\n", "Releasing the %s channel lock\n"};

// Waits without a time limit. The waiting and obtained lines depend on lock_trace, whereas an
// aborted wait is traced in any case.
void channel_lock(channel* ch) {
  if (ch->lock_trace) channel_trace(ch, kLockTrace.waiting, ch->type_name);
  if (lock_acquire(ch->lock, -1) != THREAD_WAIT_DONE) {
    channel_trace(ch, kLockTrace.aborted, ch->type_name);
    return;
  }
  if (ch->lock_trace) channel_trace(ch, kLockTrace.obtained, ch->type_name);
}

// The trace has to come before the release: afterwards a waiting channel_close may go on and free
// the record.
void channel_unlock(channel* ch) {
  if (ch->lock_trace) channel_trace(ch, kLockTrace.releasing, ch->type_name);
  lock_release(ch->lock);
}

// Call with the channel lock held. It wakes nobody: a thread sleeping in
// channel_wait_for_initialization notices the new state only once init_event is set too.
void channel_set_state(channel* ch, int state) {
  if (ch->state == state) return;
  ch->state = state;
  channel_trace(ch, "The %s channel state is now: %s\n", ch->type_name, channel_state_name(state));
}

// A value bound for the line protocol that holds a line break would end its
// line early and let the rest pass as a line of its own; a double quote in a
// value written between double quotes would end it early and let the rest pass
// as fields of its own. Both are refused.
static int channel_refuse_line_break(channel* ch, const char* what, const char* value,
                                     int quoted) {
  // The logon line puts the user name between double quotes, so a name such as a"b is refused; the
  // connect line writes the server name bare, so there only line breaks count.
  const char* flaw = NULL;
  if (str_has_line_break(value)) {
    flaw = "a line break";
  } else if (quoted && value != NULL && strchr(value, '"') != NULL) {
    flaw = "a double quote";
  }
  if (flaw == NULL) return 0;
  char text[256];
  // The message names the kind of value and the flaw but leaves out the value itself.
  bounded_snprintf(text, sizeof text,
                   "The %s for the %s channel contains %s and cannot be sent to the server.", what,
                   ch->type_name, flaw);
  channel_trace(ch, "%s\n", text);
  SINKS_MESSAGE(ch->sinks, MSG_ID_TEXT, 0, text);
  return 1;
}

// ---- Transport helpers (lock held) ----

int channel_bytes_waiting(channel* ch) {
  // Input can sit in three places: the line buffer, the TLS layer and the transport. Bytes in the
  // first two have already left the transport, so asking only the transport would miss them.
  if (ch->line->count > 0) return 1;
  if (channel_ssl_has_pending(&ch->ssl)) return 1;
  return ch->transport != NULL && ch->ops->get_incoming_pending(ch->transport) > 0;
}

// Raises an artificial event for bytes that came in before the callback was registered. Without it
// a connect or logon could sleep on although its answer is already there.
void channel_feign_if_waiting(channel* ch) {
  if (ch->transport != NULL && channel_bytes_waiting(ch))
    ch->ops->feign_incoming_event(ch->transport);
}

// The state picks the callback, so set the state first. A callback that is already registered
// stays as it is; changing from the set-up one to the regular one takes a disable in between.
void channel_enable_incoming_locked(channel* ch) {
  if (ch->incoming_enabled || ch->transport == NULL) return;
  channel_trace(ch, "Channel: enabling %s channel incoming callbacks\n", ch->type_name);
  transport_event_fn callback =
      ch->state < CH_LOGGED_ON ? channel_init_callback : channel_incoming_callback;
  ch->incoming_enabled = ch->ops->register_incoming_callback(ch->transport, callback, ch) ? 1 : 0;
}

void channel_disable_incoming_locked(channel* ch, const char* reason) {
  if (!ch->incoming_enabled) return;
  channel_trace(ch, "Channel: disabling %s channel incoming callbacks: %s\n", ch->type_name,
                reason);
  // The flag is cleared only when the transport confirms, so after a failure a later call tries
  // again.
  if (ch->ops->unregister_incoming_callback(ch->transport)) ch->incoming_enabled = 0;
}

// Works like its incoming counterpart: nothing happens when the flag is off, and a failed
// unregister leaves it on.
void channel_disable_outgoing_locked(channel* ch, const char* reason) {
  if (!ch->outgoing_enabled) return;
  channel_trace(ch, "Channel: disabling %s channel outgoing callbacks: %s\n", ch->type_name,
                reason);
  if (ch->ops->unregister_outgoing_callback(ch->transport)) ch->outgoing_enabled = 0;
}

// The in_use flag decides, not the presence of a TLS handle: after channel_ssl_suspend the handle
// lives on while the bytes go straight through the BIO.
int channel_transport_read(channel* ch, void* buffer, int size, uint32_t* error) {
  if (ch->ssl.in_use) return channel_ssl_read(&ch->verify, &ch->ssl, buffer, size, ch->bio, error);
  return channel_bio_read(&ch->verify, &ch->ssl, buffer, size, ch->bio, error);
}

// Follows the same flag as reading, so both directions change between TLS and plain bytes
// together.
int channel_transport_write(channel* ch, const void* data, int length, uint32_t* error) {
  if (ch->ssl.in_use) return channel_ssl_write(&ch->verify, &ch->ssl, data, length, ch->bio, error);
  return channel_bio_write(&ch->verify, &ch->ssl, data, length, ch->bio, error);
}

// ---- Aborting ----

// Abort lock held: every wait of a connect or logon in progress ends soon,
// and none begins later. Sticky: the channel is only good for closing then.
static void channel_cut_waits(channel* ch) {
  ch->aborted = 1;
  // Fails only when the counter would overflow, which leaves it readable anyway.
  (void)eventfd_write(ch->wake_fd, 1);
  // The transport is still NULL when the abort comes before channel_open_transport has stored it;
  // that function then finds the flag set and passes the abort on itself.
  if (ch->transport != NULL) ch->ops->abort_connect(ch->transport);
}

// The flag needs its own lock because an aborting thread sets it without holding the channel lock.
static int channel_was_aborted(channel* ch) {
  lock_acquire(ch->abort_lock, -1);
  int aborted = ch->aborted;
  lock_release(ch->abort_lock);
  return aborted;
}

// ---- Creation ----

static void channel_free_record(channel* ch) {
  // Takes a partly built record as well: -1 marks a handle that was never created, and free
  // ignores NULL. It releases only what channel_create made; channel_close frees the rest
  // beforehand.
  if (ch->lock >= 0) lock_destroy(ch->lock);
  if (ch->abort_lock >= 0) lock_destroy(ch->abort_lock);
  if (ch->init_event >= 0) event_destroy(ch->init_event);
  if (ch->init_left_event >= 0) event_destroy(ch->init_left_event);
  if (ch->wake_fd >= 0) close(ch->wake_fd);
  free(ch->type_name);
  free(ch->server_name);
  free(ch->line);
  free(ch);
}

// Builds an idle channel and opens no connection; NULL on bad modes or when a resource cannot be
// had. The names are copied, but the TLS context, the trace context and the sinks are stored as
// given, so they must outlive the channel.
channel* channel_create(const char* type_name, const char* server_name, int authentication_mode,
                        int encryption_mode, SSL_CTX* ssl_context,
                        transport_trace_fn transport_trace_fn, void* transport_trace_context,
                        const session_sinks* sinks) {
  const char* type = type_name != NULL ? type_name : "";
  // Every mode except CHANNEL_AUTH_NONE needs a TLS context, so its absence is caught here and not
  // in the middle of a connect.
  if (authentication_mode < CHANNEL_AUTH_NONE || authentication_mode > CHANNEL_AUTH_MAX ||
      (authentication_mode != CHANNEL_AUTH_NONE && ssl_context == NULL)) {
    sinks_trace(sinks, "Invalid authentication mode %d specified for %s channel create\n",
                authentication_mode, type);
    return NULL;
  }
  // This range check is what makes the later lookup in kEncryptionWords stay in bounds.
  if (encryption_mode < CHANNEL_ENCRYPT_STRONG || encryption_mode > CHANNEL_ENCRYPT_UNSIGNED) {
    sinks_trace(sinks, "Invalid encryption mode %d specified for %s channel create\n",
                encryption_mode, type);
    return NULL;
  }
  channel* ch = (channel*)calloc(1, sizeof *ch);
  if (ch == NULL) {
    sinks_trace(sinks, "Insufficient memory for a new %s channel block\n", type);
    SINKS_MESSAGE(sinks, CHANNEL_MSG_NO_MEMORY, 0, "");
    return NULL;
  }
  // calloc leaves zeros, but 0 is a valid descriptor. These must become -1 before the first call
  // of channel_free_record, or a failure here would close descriptor 0.
  ch->lock = ch->abort_lock = ch->init_event = ch->init_left_event = ch->wake_fd = -1;
  ch->line = (channel_line_buffer*)calloc(1, sizeof *ch->line);
  if (ch->line == NULL) {
    sinks_trace(sinks, "Insufficient memory for the %s channel line oriented buffer\n", type);
    SINKS_MESSAGE(sinks, CHANNEL_MSG_NO_MEMORY, 0, "");
    channel_free_record(ch);
    return NULL;
  }
  ch->type_name = strdup(type);
  ch->server_name = strdup(server_name != NULL ? server_name : "");
  ch->lock = lock_create(0);
  ch->abort_lock = lock_create(0);
  ch->init_event = event_create();
  ch->init_left_event = event_create();
  // Nonblocking, so that the write in channel_cut_waits returns at once even if the counter is
  // full.
  ch->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // All resources are requested first and tested together, since channel_free_record copes with
  // any mix of created and missing ones.
  if (ch->type_name == NULL || ch->server_name == NULL || ch->lock < 0 || ch->abort_lock < 0 ||
      ch->init_event < 0 || ch->init_left_event < 0 || ch->wake_fd < 0) {
    sinks_trace(sinks, "Insufficient memory for a new %s channel block\n", type);
    SINKS_MESSAGE(sinks, CHANNEL_MSG_NO_MEMORY, 0, "");
    channel_free_record(ch);
    return NULL;
  }
  // A thread number of -1 means not started; channel_stop_threads joins only numbers from 0 up.
  ch->event_thread = -1;
  ch->bandwidth_thread = -1;
  ch->authentication_mode = authentication_mode;
  ch->encryption_mode = encryption_mode;
  ch->ssl_context = ssl_context;
  ch->sinks = sinks;
  ch->transport_trace = transport_trace_fn;
  ch->transport_trace_context = transport_trace_context;
  ch->state = CH_IDLE;
  ch->root_depth = -1;
  // The verification data points into the channel itself, so what is written through it shows up
  // in the channel's own fields. The record must therefore not be moved or copied.
  ch->verify.root_depth = &ch->root_depth;
  ch->verify.type_name = ch->type_name;
  ch->verify.server_name = ch->server_name;
  ch->verify.identity_verified = &ch->identity_verified;
  // On from the start, so that a connect without a parameter table has the check switched on as
  // well.
  ch->verify.certificate_validation = 1;
  ch->verify.sinks = sinks;
  return ch;
}

// Call it before channel_connect, which hands transport_options to the new transport. The text is
// copied, and NULL becomes an empty one. Of this setter and channel_set_udp_options, the last one
// called wins.
void channel_set_http_proxy(channel* ch, const char* proxy) {
  if (ch == NULL) return;
  bounded_snprintf(ch->http_proxy, sizeof ch->http_proxy, "%s", proxy != NULL ? proxy : "");
  ch->transport_options = ch->http_proxy;
}

void channel_set_udp_options(channel* ch, const udp_options* options) {
  if (ch == NULL || options == NULL) return;
  ch->udp = *options;
  // This pointer also serves as a mark: channel_read_properties adjusts the UDP settings only when
  // it finds transport_options pointing here.
  ch->transport_options = &ch->udp;
}

// ---- Connect ----

static int is_udp_data_channel(const channel* ch) {
  // Such a channel is recognised by its type name. It sends no "connect" line and is the only kind
  // that reads the rate settings.
  return ch->protocol == TRANSPORT_UDP && strcmp(ch->type_name, "data") == 0;
}

int channel_certificate_validation(prop_table* properties) {
  return prop_is(properties, PROP_ENGINE_PREFIX "certificatevalidate", "no") ? 0 : 1;
}

static int channel_transport_trace_level(prop_table* properties) {
  const char* value = prop_get(properties, PROP_ENGINE_PREFIX "logging");
  if (value == NULL) return 0;
  // Compares a lower-case copy, so "Finest" gives 3. A value longer than 31 characters is cut,
  // matches no level and gives 0, as does a missing one.
  char level[CHANNEL_LOGGING_TEXT_MAX + 1];
  size_t n = 0;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (; value[n] != '\0' && n < CHANNEL_LOGGING_TEXT_MAX; ++n)
    level[n] = (char)tolower((unsigned char)value[n]);
  level[n] = '\0';
  if (strcmp(level, "fine") == 0 || strcmp(level, "fine ") == 0) return 1;
  if (strcmp(level, "finer") == 0) return 2;
  if (strcmp(level, "finest") == 0) return 3;
  return 0;
}

// A missing property and one that does not parse both give 0, so the caller cannot tell them from
// an explicit 0.
static uint64_t udp_rate_property(prop_table* properties, const char* name) {
  uint64_t value = 0;
  const char* text = prop_get(properties, name);
  if (text == NULL || parse_uint64(text, &value) != 0) return 0;
  return value;
}

// Rate ceiling, floor, aggressiveness and loss tolerance (data channel) and
// datagram size (any UDP channel).
static void channel_read_udp_properties(channel* ch, prop_table* properties) {
  if (is_udp_data_channel(ch)) {
    ch->udp.rate_ceiling = udp_rate_property(properties, UDP_PROPERTY_CEILING);
    ch->udp.rate_floor = udp_rate_property(properties, UDP_PROPERTY_FLOOR);
    int aggressiveness =
        udp_aggressiveness_from_text(prop_get(properties, UDP_PROPERTY_AGGRESSIVENESS));
    // A negative result means that no usable text was given; the separate flag keeps that case
    // apart from a real 0.
    ch->udp.aggressiveness_set = aggressiveness >= 0;
    ch->udp.aggressiveness = aggressiveness >= 0 ? aggressiveness : 0;
    // The transport clamps it to 0..500.
    uint64_t tolerance = udp_rate_property(properties, UDP_PROPERTY_LOSS_TOLERANCE);
    // The limit has to come before the cast: 4294967297 would otherwise shrink to 1 in 32 bits
    // instead of ending up as 500.
    ch->udp.loss_tolerance = tolerance > 500 ? 500 : (int32_t)tolerance;
  }
  int32_t mtu = 0;
  const char* text = prop_get(properties, PROP_ENGINE_PREFIX "udp.ip_mtu_size");
  // Cleared first, so a missing or unreadable property leaves 0 and not a size taken over from
  // channel_set_udp_options.
  ch->udp.datagram_size = 0;
  if (text != NULL && parse_int32(text, &mtu) == 0) {
    // An MTU of 1500 gives a datagram size of 1472.
    ch->udp.datagram_size = mtu - 28;
    channel_trace(ch, "Calculated PMTU size for %s channel: '%i'\n", ch->type_name,
                  ch->udp.datagram_size);
  }
}

// Settings of the session's parameter table that the channel follows.
static int channel_read_properties(channel* ch, prop_table* properties) {
  if (prop_is(properties, PROP_ENGINE_PREFIX "ssltrace", "on")) ch->ssl.trace = 1;
  // The server identity check stays on unless it is switched off explicitly.
  ch->verify.certificate_validation = (unsigned char)channel_certificate_validation(properties);
  // Takes effect in the middle of a connect: taking the lock at its start left no trace, while its
  // next release does.
  if (prop_is(properties, LOCK_TRACE_PROPERTY, "on")) ch->lock_trace = 1;
  // Relies on ch->protocol, which the connect must have set by now.
  if (ch->protocol == TRANSPORT_UDP && ch->transport_options == &ch->udp)
    channel_read_udp_properties(ch, properties);
  return channel_transport_trace_level(properties);
}

// NULL for an unknown code, already reported here, so the caller only has to give up.
static const transport_ops* channel_transport_ops(channel* ch, int protocol) {
  switch (protocol) {
    case TRANSPORT_TCP:
      return tcp_get_ops();
    case TRANSPORT_UDP:
      return udp_get_ops();
    case TRANSPORT_HTTP:
      return http_get_ops();
    default:
      channel_trace(ch, "Invalid protocol code %d specified for %s channel connect\n", protocol,
                    ch->type_name);
      SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_BAD_PROTOCOL, 0, "code='%d' server='%s'", protocol,
                    ch->server_name);
      return NULL;
  }
}

static void set_connection_property(prop_table* properties, const char* pattern,
                                    const char* value) {
  char key[CHANNEL_CONNECTION_KEY_SIZE];
  // The pattern is used as a format string and must hold exactly one %s.
  bounded_snprintf(key, sizeof key, pattern, CONNECTION_PREFIX);
  prop_set(properties, key, value);
}

// Tells the process controller who connects, through the parameter table.
static void channel_add_connection_info(channel* ch, prop_table* properties) {
  struct netinfo_connection_info info;
  // Fields the lookup does not fill stay empty, and the tests below then leave their keys out of
  // the table.
  memset(&info, 0, sizeof info);
  info.flags = NETINFO_OPT_SKIP_IPLOOKUP;
  channel_trace(ch, "%s channel retrieving connection information\n", ch->type_name);
  netinfo_get_connection_info(&info, ch->sinks);
  if (info.mac_address[0] != '\0')
    set_connection_property(properties, "%s.interface.mac_address", info.mac_address);
  if (info.interface_name[0] != '\0')
    set_connection_property(properties, "%s.inteface.name", info.interface_name);
  if (info.host_name[0] != '\0') {
    set_connection_property(properties, "%s.pqz_host", info.host_name);
    set_connection_property(properties, "%s.interface.inet_host_name", info.host_name);
  }
  if (info.ip_address[0] != '\0') {
    set_connection_property(properties, "%s.interface.pqz_ip", info.ip_address);
    set_connection_property(properties, "%s.interface.inet_address", info.ip_address);
  }
  set_connection_property(properties, "%s.session_id", "");
  char port[16];
  bounded_snprintf(port, sizeof port, "%d", ch->port);
  set_connection_property(properties, "%s.port", port);
  set_connection_property(properties, "%s.agent", ch->server_name);
  if (info.os_arch[0] != '\0') prop_set(properties, "os.arch", info.os_arch);
  if (info.os_name[0] != '\0') prop_set(properties, "os.name", info.os_name);
  if (info.os_version[0] != '\0') prop_set(properties, "os.version", info.os_version);
}

static int channel_event_wait_thread(void* argument) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "The %s channel event wait thread starts\n", ch->type_name);
  // Runs without the channel lock, for as long as the transport's loop lasts. channel_stop_threads
  // ends it through abort_events_wait.
  ch->ops->wait_for_events(ch->transport);
  channel_lock(ch);
  // channel_close and channel_shutdown set CH_SHUTTING_DOWN before they stop anything, so any
  // other state here means the loop ended on its own.
  if (ch->state != CH_SHUTTING_DOWN) {
    channel_trace(ch, "Unexpected failure of the %s channel transport wait for events loop\n",
                  ch->type_name);
    // A connection lost in its set-up was reported as such already.
    if (ch->refusal != CHANNEL_REFUSAL_LOST)
      SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_EVENT_LOOP_ENDED, 0, "type='%s'", ch->type_name);
    // Callback and argument are copied under the lock, so they always belong together, and called
    // without it, so the callback may use functions that take the lock. It must leave
    // channel_close to another thread, since closing waits for this one to end.
    channel_callback_fn callback = ch->failure_callback;
    void* callback_argument = ch->failure_argument;
    if (callback != NULL) {
      channel_unlock(ch);
      callback(callback_argument);
      channel_lock(ch);
    }
  }
  channel_unlock(ch);
  // The channel still exists here without the lock, because channel_close joins this thread before
  // freeing the record.
  channel_trace(ch, "The %s channel event wait thread terminates\n", ch->type_name);
  return 0;
}

// Sleeps on the initialisation event with the lock released. The caller
// judges the state afterwards and then calls channel_init_wait_done.
static int channel_wait_for_initialization(channel* ch, int timeout_ms) {
  channel_trace(ch, "Waiting for the %s channel initialization event\n", ch->type_name);
  // Counted before the lock is released, so a channel_close that gets the lock next sees the
  // waiter and holds off freeing the channel.
  ch->init_waiters++;
  channel_unlock(ch);
  int result = event_wait(ch->init_event, timeout_ms);
  // The state can change between the wake-up and this line, which is why callers look at ch->state
  // as well as at the result.
  channel_lock(ch);
  return result;
}

// After this, the waiting thread touches nothing of the channel but its lock:
// a channel_close waiting for it may go on once the lock is released.
static void channel_init_wait_done(channel* ch) {
  ch->init_waiters--;
  event_set(ch->init_left_event);
}

// The transport up to a running event-wait thread: 1, or 0.
static int channel_open_transport(channel* ch, const char* host, int timeout_ms, int trace_level) {
  const transport_ops* ops = channel_transport_ops(ch, ch->protocol);
  if (ops == NULL) return 0;
  void* transport =
      ops->create(host != NULL ? host : "", ch->port, ch->transport_options, trace_level,
                  ch->transport_trace, ch->transport_trace_context, ch->sinks);
  if (transport == NULL) return 0;
  // Abort and statistics read these two fields without the channel lock, so they are stored under
  // the abort lock.
  lock_acquire(ch->abort_lock, -1);
  ch->ops = ops;
  ch->transport = transport;
  // From here an abort reaches the transport; one that came earlier ends the connect now.
  if (ch->aborted) ops->abort_connect(transport);
  lock_release(ch->abort_lock);
  // Keeps an error left over from an earlier call from being taken for the reason of a failed
  // connect.
  errno = 0;
  if (!ops->connect(transport, &ch->local_address, timeout_ms)) {
    // Refused, no route leads there, or the name is not found: waiting
    // mends none of them.
    const int e = errno;
    // Any other reason leaves ch->refusal as it was.
    if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH ||
        errcode_from_errno(ERRCODE_KIND_SOCKET) ==
            errcode_make(ERRCODE_HOST_NOT_FOUND, ERRCODE_KIND_SOCKET))
      ch->refusal = CHANNEL_REFUSAL_NOT_LISTENING;
    return 0;
  }
  channel_trace(ch, "The %s %s channel transport was successfully connected using local port %d\n",
                ops->name, ch->type_name,
                sockaddr_get_port((const struct sockaddr*)&ch->local_address));
  // From here channel_close has to free the BIO, on its own or together with the TLS handle.
  ch->bio = ops->get_bio(transport);
  if (ch->bio == NULL) return 0;
  // The TLS handshake waits on the event-wait thread holding the channel lock:
  // abort and close reach it through this descriptor.
  bio_transport_set_wake_fd(ch->bio, ch->wake_fd);
  // Started last, because the thread uses ch->ops and ch->transport at once and without the lock.
  ch->event_thread = thread_create(channel_event_wait_thread, ch);
  if (ch->event_thread < 0) {
    channel_trace(ch, "Unable to start the %s thread\n", ch->type_name);
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

// Opens the transport, sends the opening line and waits for CH_CONNECTED; 1 on success. The
// channel lock is held on entry and on return but is released during the wait, so other threads
// can change the channel in between.
static int channel_connect_locked(channel* ch, const char* host, int port, int protocol,
                                  int timeout_ms, prop_table* properties) {
  channel_trace(ch, "Connecting to the %s channel in state '%s'\n", ch->type_name,
                channel_state_name(ch->state));
  // A transport left by a failed attempt is only released by channel_close.
  if (ch->state != CH_IDLE || ch->transport != NULL) {
    channel_trace(ch,
                  "Attempting to connect the %s channel but it is currently in state '%s' "
                  "instead of CH_IDLE\n",
                  ch->type_name, channel_state_name(ch->state));
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_CONNECT_NOT_IDLE, 0, "type='%s' server='%s'",
                  ch->type_name, ch->server_name);
    return 0;
  }
  if (channel_refuse_line_break(ch, "server name", ch->server_name, 0)) return 0;
  ch->protocol = protocol;
  ch->port = port;
  // -1 waits without limit. The limit applies to the transport's connect and again to the wait for
  // the server, so 5000 allows up to 5 seconds for each.
  int wait_ms = -1;
  if (timeout_ms >= 1) {
    // The deadline is in microseconds; the cast comes first because 3000000 ms times 1000 no
    // longer fits in 32 bits.
    ch->deadline = time_mono_now_us() + (int64_t)timeout_ms * 1000;
    wait_ms = timeout_ms;
  }
  // Kept as a pointer, not copied, so the table must stay alive for as long as the channel may
  // read it.
  ch->properties = properties;
  int trace_level = properties != NULL ? channel_read_properties(ch, properties) : 0;
  if (!channel_open_transport(ch, host, wait_ms, trace_level)) return 0;

  if (properties != NULL) {
    // Added before the block is built, so that the table is complete by then.
    channel_add_connection_info(ch, properties);
    if (channel_pqz_block_build(ch) <= 0) return 0;
  }
  ch->root_depth = -1;
  // The order matters: the state selects the callback, and the callback is registered before the
  // line is queued, so a quick answer finds it in place.
  channel_set_state(ch, CH_INITIALIZING);
  channel_trace(ch, "Enabling incoming callbacks for the %s channel in state '%s'\n", ch->type_name,
                channel_state_name(ch->state));
  channel_enable_incoming_locked(ch);
  channel_feign_if_waiting(ch);
  if (!is_udp_data_channel(ch)) {
    char line[CHANNEL_LINE_SIZE + 32];
    // For a server named alpha and the first encryption mode the line reads: connect alpha pqz
    // high
    bounded_snprintf(line, sizeof line, "connect %s pqz %s\n", ch->server_name,
                     kEncryptionWords[ch->encryption_mode]);
    channel_queue_message(ch, line);
  }

  int result = channel_wait_for_initialization(ch, wait_ms);
  channel_trace(ch, "The %s channel initialization event wait is complete, wait result=%d\n",
                ch->type_name, result);
  int ok = 0;
  if (result == THREAD_WAIT_TIMEOUT) {
    // An answer that arrives after the time is up must no longer drive the set-up.
    channel_disable_incoming_locked(ch, "Initialization timed out");
  } else if (result == THREAD_WAIT_DONE && ch->state == CH_CONNECTED) {
    // With data_channel_ready set there is no user logon: the channel counts as logged on at once,
    // and channel_logon would refuse it from now on.
    if (ch->data_channel_ready) channel_set_state(ch, CH_LOGGED_ON);
    ok = 1;
  }
  channel_init_wait_done(ch);
  return ok;
}

// One lock pair around the whole attempt, so the early returns in channel_connect_locked need no
// unlocking of their own.
int channel_connect(channel* ch, const char* host, int port, int protocol, int timeout_ms,
                    prop_table* properties) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  int ok = channel_connect_locked(ch, host, port, protocol, timeout_ms, properties);
  channel_unlock(ch);
  return ok;
}

// ---- Logon ----

static int channel_logon_locked(channel* ch, const char* user, const char* password,
                                int timeout_ms) {
  channel_trace(ch, "Logging on to the %s channel in state '%s'\n", ch->type_name,
                channel_state_name(ch->state));
  // Only a finished connect leads here, and the state moves on below, so a second logon on the
  // same channel is refused.
  if (ch->state != CH_CONNECTED) {
    channel_trace(ch, "Attempting to logon to the %s channel but it is currently in state '%s'\n",
                  ch->type_name, channel_state_name(ch->state));
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_LOGON_NOT_CONNECTED, 0, "type='%s' server='%s'",
                  ch->type_name, ch->server_name);
    return 0;
  }
  // An abort that came between connect and logon found no waiter to wake, so the flag has to be
  // checked before a new wait starts.
  if (channel_was_aborted(ch)) {
    channel_trace(ch, "The %s channel initialization was aborted: no logon\n", ch->type_name);
    return 0;
  }
  const char* user_text = user != NULL ? user : "";
  // It travels as 'user "<name>" version=24'.
  if (channel_refuse_line_break(ch, "user name", user_text, 1)) return 0;
  free(ch->user_name);
  str_free_secret(&ch->password);
  // These are copies, so the caller's strings may go after the call. The line queued below carries
  // only the name, not the password.
  ch->user_name = strdup(user_text);
  ch->password = strdup(password != NULL ? password : "");
  // The text around the name, with a two-digit version, line feed and terminator, takes 20 bytes
  // (6 + 10 + 2 + 1 + 1), so 32 leaves room. The unbounded name is why the line is allocated.
  size_t line_size = strlen(user_text) + 32;
  char* line = (char*)malloc(line_size);
  // Whichever of the two copies did succeed stays in the channel and is freed by channel_close.
  if (ch->user_name == NULL || ch->password == NULL || line == NULL) {
    free(line);
    channel_trace(ch, "Insufficient memory for a new %s channel block\n", ch->type_name);
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NO_MEMORY, 0, "");
    return 0;
  }
  channel_set_state(ch, CH_LOGGING_ON);
  channel_trace(ch, "Enabling incoming callbacks for the %s channel in state '%s'\n", ch->type_name,
                channel_state_name(ch->state));
  channel_enable_incoming_locked(ch);
  channel_feign_if_waiting(ch);
  snprintf(line, line_size, "user \"%s\" version=%d\n", user_text, CHANNEL_PROTOCOL_VERSION);
  channel_queue_message(ch, line);
  free(line);

  int wait_ms = timeout_ms >= 1 ? timeout_ms : -1;
  int result = channel_wait_for_initialization(ch, wait_ms);
  int ok = 0;
  if (result == THREAD_WAIT_TIMEOUT) {
    channel_disable_incoming_locked(ch, "The channel logon timed out");
    // A logon timeout counts as a lost connection unless a more exact reason is known.
    // channel_close then does not report an aborted initialization, although the state is still
    // CH_LOGGING_ON.
    if (ch->refusal == CHANNEL_REFUSAL_NONE) ch->refusal = CHANNEL_REFUSAL_LOST;
  } else {
    ok = result == THREAD_WAIT_DONE && ch->state == CH_LOGGED_ON;
  }
  channel_init_wait_done(ch);
  return ok;
}

int channel_logon(channel* ch, const char* user, const char* password, int timeout_ms) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  int ok = channel_logon_locked(ch, user, password, timeout_ms);
  channel_unlock(ch);
  return ok;
}

// ---- Small operations ----

void channel_set_failure_callback(channel* ch, channel_callback_fn callback, void* argument) {
  if (ch == NULL) return;
  channel_lock(ch);
  // Both fields change under one lock, so the event thread never pairs a new callback with an old
  // argument.
  ch->failure_callback = callback;
  ch->failure_argument = argument;
  channel_unlock(ch);
}

int channel_get_peer_version(channel* ch) {
  if (ch == NULL) return -1;
  channel_lock(ch);
  // -1 until the channel has connected. CH_SHUTTING_DOWN ranks higher, so the version stays
  // readable after a shutdown.
  int version = ch->state < CH_CONNECTED ? -1 : ch->peer_version;
  channel_unlock(ch);
  return version;
}

int channel_refusal(channel* ch) {
  if (ch == NULL) return CHANNEL_REFUSAL_NONE;
  channel_lock(ch);
  int refusal = ch->refusal;
  channel_unlock(ch);
  return refusal;
}

int channel_ssl_handshake_failed(channel* ch) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  // A handshake cut short by a lost connection is not counted as a TLS failure.
  int failed = ch->ssl.handshake_attempted && !ch->ssl_handshake_succeeded &&
               ch->refusal != CHANNEL_REFUSAL_LOST;
  channel_unlock(ch);
  return failed;
}

void channel_ssl_suspend(channel* ch) {
  if (ch == NULL) return;
  // A cancel shuts the channel down from its own thread meanwhile.
  channel_lock(ch);
  // Only the flag changes; the handle is kept, because channel_ssl_renegotiate needs it to bring
  // TLS back.
  if (ch->state == CH_LOGGED_ON) ch->ssl.in_use = 0;
  channel_unlock(ch);
}

// The renewed handshake waits on the peer without the channel lock, so that a
// shutdown or a line queued from another thread does not wait for it. It
// works on a copy of the TLS state, and until it ends the channel counts TLS
// as out of use: no other thread reaches the handle meanwhile.
int channel_ssl_renegotiate(channel* ch, int timeout_s) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  int state = ch->state;
  int renewable = state == CH_LOGGED_ON && ch->encryption_mode != CHANNEL_ENCRYPT_UNSIGNED &&
                  ch->ssl.handle != NULL;
  // The copy shares the handle with the channel, so clearing in_use below is what keeps other
  // threads off that handle.
  channel_ssl renewal = ch->ssl;
  if (renewable) {
    ch->ssl.in_use = 0;
    ch->ssl_handshake_succeeded = 0;
  }
  channel_unlock(ch);
  if (state != CH_LOGGED_ON) {
    channel_trace(ch,
                  "Attempting to renegotiate SSL communication for the %s channel but it is "
                  "currently in state '%s'\n",
                  ch->type_name, channel_state_name(state));
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_RENEGOTIATE_REFUSED, 0, "type='%s' server='%s'",
                  ch->type_name, ch->server_name);
    return 0;
  }
  if (!renewable) {
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_RENEGOTIATE_REFUSED, 0, "type='%s' server='%s'",
                  ch->type_name, ch->server_name);
    return 0;
  }
  // Seconds become an absolute time in microseconds; below 1 there is no limit.
  int64_t deadline = timeout_s >= 1 ? time_mono_now_us() + (int64_t)timeout_s * 1000000 : -1;
  // Puts the handle back to the start of a client handshake, so that the next one begins anew.
  SSL_set_connect_state(renewal.handle);
  renewal.in_use = 0;
  uint32_t error = 0;
  int renewed = channel_ssl_handshake(&ch->verify, &renewal, deadline, ch->bio, &error);
  channel_lock(ch);
  // Copied back after success and failure alike; the handle needs no copying because both sides
  // hold the same pointer.
  ch->ssl.in_use = renewal.in_use;
  ch->ssl.handshake_attempted = renewal.handshake_attempted;
  ch->ssl_handshake_succeeded = (unsigned char)renewed;
  // After a failed renewal the connection cannot carry on, so the channel is left fit only for
  // closing.
  if (!renewed) channel_set_state(ch, CH_SHUTTING_DOWN);
  channel_unlock(ch);
  if (renewed)
    channel_trace(ch, "The %s channel SSL commuincation successfully reestablished", ch->type_name);
  return renewed;
}

// Works only on a channel that is logged on; a connect or logon in progress is stopped by
// channel_abort_initialization instead. The transport and its thread stay until channel_close.
void channel_shutdown(channel* ch, const char* reason) {
  if (ch == NULL) return;
  const char* why = reason != NULL ? reason : "";
  channel_lock(ch);
  if (ch->state == CH_LOGGED_ON) {
    // Set before the callbacks go, so that an event loop ending from now on is not reported as a
    // failure.
    channel_set_state(ch, CH_SHUTTING_DOWN);
    channel_disable_incoming_locked(ch, why);
    channel_disable_outgoing_locked(ch, why);
  } else {
    channel_trace(ch, "Attempting to shut down the %s channel but it is currently in state '%s'\n",
                  ch->type_name, channel_state_name(ch->state));
  }
  channel_unlock(ch);
}

// Passes the flag to the transport and leaves state and callbacks alone. Before a connect has
// opened a transport the call has no effect but the trace.
void channel_set_cancel(channel* ch) {
  if (ch == NULL) return;
  channel_lock(ch);
  channel_trace(ch, "Setting the cancel flag for the %s channel\n", ch->type_name);
  if (ch->transport != NULL) ch->ops->set_cancel(ch->transport, 1);
  channel_unlock(ch);
}

int channel_get_transport_stats(channel* ch, transport_stats* stats) {
  if (ch == NULL || stats == NULL) return 0;
  // The transport is set and released under the abort lock, which no wait holds.
  lock_acquire(ch->abort_lock, -1);
  // Without a transport the result is 0 and *stats is left untouched.
  int ok = ch->transport != NULL && ch->ops->get_stats(ch->transport, stats);
  lock_release(ch->abort_lock);
  return ok;
}

// Meant for another thread while a connect or logon runs. channel_open_transport and channel_close
// take the channel lock first and the abort lock second; this function goes the other way round,
// so waiting for the channel lock here could deadlock.
void channel_abort_initialization(channel* ch) {
  if (ch == NULL || lock_acquire(ch->abort_lock, -1) != THREAD_WAIT_DONE) return;
  channel_cut_waits(ch);
  // The channel lock may be held by a connect in progress: only a free lock is
  // taken, to unregister the callbacks safely.
  if (lock_acquire(ch->lock, 0) == THREAD_WAIT_DONE) {
    const char* reason = channel_state_reason(ch->state);
    channel_trace(ch, "Abort %s channel initialization called because: %s\n", ch->type_name,
                  reason);
    channel_disable_incoming_locked(ch, reason);
    lock_release(ch->lock);
  } else {
    // Without the channel lock ch->state must not be read, so the text for a channel being
    // initialized is used.
    channel_trace(ch, "Abort %s channel initialization called because: %s\n", ch->type_name,
                  channel_state_reason(CH_INITIALIZING));
  }
  // The state has not advanced, so the woken connect or logon finds its target state missing and
  // returns 0.
  event_set(ch->init_event);
  lock_release(ch->abort_lock);
}

// ---- Close ----

static void channel_stop_threads(channel* ch) {
  if (ch->event_thread >= 0) {
    // Ends the loop first, then gives up the channel lock for the join: the thread takes that lock
    // once more before it ends, so joining with it held would never finish.
    ch->ops->abort_events_wait(ch->transport);
    int thread = ch->event_thread;
    channel_unlock(ch);
    thread_join(thread, NULL, -1);
    channel_lock(ch);
    ch->event_thread = -1;
  }
  if (ch->bandwidth_thread >= 0) {
    // The same order as above: wake the thread first, because the join has no time limit.
    if (ch->bandwidth_events != NULL) sevAbort(ch->bandwidth_events);
    int thread = ch->bandwidth_thread;
    channel_unlock(ch);
    thread_join(thread, NULL, -1);
    channel_lock(ch);
    ch->bandwidth_thread = -1;
  }
}

static void channel_free_line_records(channel* ch) {
  free(ch->init_record);
  ch->init_record = NULL;
  while (ch->free_records != NULL) {
    // The link is read before its record is freed.
    channel_line_record* next = ch->free_records->next;
    free(ch->free_records);
    ch->free_records = next;
  }
}

// Ends waits, threads, TLS and transport in that order, then frees the channel. The pointer is
// invalid afterwards, so no other thread may still be about to use it.
void channel_close(channel* ch) {
  if (ch == NULL) return;
  // Before the channel lock, which a handshake in progress holds.
  lock_acquire(ch->abort_lock, -1);
  channel_cut_waits(ch);
  lock_release(ch->abort_lock);
  channel_lock(ch);
  // Held until the transport is gone, so that channel_get_transport_stats cannot reach one that is
  // being destroyed.
  lock_acquire(ch->abort_lock, -1);
  // Remembered because the next line overwrites it, and whether a set-up was cut short depends on
  // the old value.
  int state = ch->state;
  channel_set_state(ch, CH_SHUTTING_DOWN);
  if (ch->transport != NULL) {
    channel_disable_incoming_locked(ch, "Channel is being closed");
    channel_disable_outgoing_locked(ch, "Channel is being closed");
  }
  if (state == CH_INITIALIZING || state == CH_LOGGING_ON || ch->init_waiters > 0) {
    // Not the application's doing when the connection was lost first.
    if (ch->refusal != CHANNEL_REFUSAL_LOST)
      SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_INIT_ABORTED, 0, "type='%s'", ch->type_name);
    channel_trace(ch, "Abort %s channel initialization called because: %s\n", ch->type_name,
                  channel_state_reason(ch->state));
    event_set(ch->init_event);
    // A connect or logon still waiting returns before the channel goes away.
    while (ch->init_waiters > 0) {
      // The waiter needs this lock to leave its wait. The count decides, not the event, and the
      // limited sleep makes sure it is looked at again.
      channel_unlock(ch);
      event_wait(ch->init_left_event, CHANNEL_CLOSE_RECHECK_MS);
      channel_lock(ch);
    }
  }
  // Both threads must have ended before the BIO and the transport they may use are freed.
  if (ch->transport != NULL) channel_stop_threads(ch);

  // Has to be set while the BIO still exists, whichever of the two ways below frees it.
  if (ch->bio != NULL) BIO_set_flags(ch->bio, BIO_FLAG_ABORTIVE_CLOSE);
  if (ch->ssl.handle != NULL) {
    if (ch->ssl.trace)
      channel_trace(ch, "Shutting down the %s channel SSL connection to '%s'\n", ch->type_name,
                    ch->server_name);
    SSL_free(ch->ssl.handle);  // frees the BIO with it
    ch->ssl.handle = NULL;
  } else if (ch->bio != NULL) {
    // Only without a TLS handle; with one, the BIO is already gone and freeing it here would be a
    // second time.
    BIO_free(ch->bio);
  }
  ch->bio = NULL;
  // Comes after the BIO, which was obtained from this transport.
  if (ch->transport != NULL) ch->ops->destroy(ch->transport);
  ch->transport = NULL;

  channel_free_messages(ch);
  channel_pqz_block_free(ch);
  str_free_secret(&ch->password);
  free(ch->user_name);
  channel_free_line_records(ch);
  // Both locks are released before channel_free_record destroys them.
  lock_release(ch->abort_lock);
  lock_release(ch->lock);
  channel_free_record(ch);
}
