#include "engine/session/control_connect.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/notify.h"
#include "engine/session/session_record.h"
#include "engine/session/url_list.h"

// ---- Small helpers ----

static void connector_lock(session_connector* c) { lock_acquire(c->lock, -1); }
static void connector_unlock(session_connector* c) { lock_release(c->lock); }

static int address_is_relayed(const connect_address* a) { return strcmp(a->server, a->relay) != 0; }

static int connect_timeout_seconds(session* s) {
  session_control_lock(s);
  int seconds = s->connect_timeout;
  session_control_unlock(s);
  return seconds;
}

// Microseconds an entry may take; negative means no limit. 64-bit so that
// large time-outs do not wrap.
static int64_t entry_timeout_us(int protocol, int seconds) {
  if (seconds < 0) return -1;
  int64_t us = (int64_t)seconds * 1000000;
  return protocol == TRANSPORT_HTTP ? us * CONNECT_HTTP_TIMEOUT_FACTOR : us;
}

// The connect time-out of one channel in milliseconds; 0 means no limit.
static int channel_timeout_ms(int protocol, int seconds) {
  int64_t us = entry_timeout_us(protocol, seconds);
  if (us < 0) return 0;
  int64_t ms = us / 1000;
  return ms > INT_MAX ? INT_MAX : (int)ms;
}

const char* connect_status_name(int status) {
  switch (status) {
    case CONNECT_IDLE:
      return "";
    case CONNECT_IN_PROGRESS:
      return "connection still in progress";
    case CONNECT_SUCCEEDED:
      return "connection succeeded";
    case CONNECT_FAILED:
      return "connection failed";
    case CONNECT_HANDSHAKE_FAILED:
      return "SSL handshake failed";
    case CONNECT_REFUSED:
      return "refused by the server";
    case CONNECT_NOT_LISTENING:
      return "connection refused";
    default:
      return "undefined";
  }
}

void session_set_connect_timeout(session* s, int seconds) {
  if (!s) return;
  session_control_lock(s);
  if (seconds < 0)
    s->connect_timeout = -1;
  else if (seconds <= CONNECT_TIMEOUT_MIN)
    s->connect_timeout = CONNECT_TIMEOUT_MIN;
  else
    s->connect_timeout = seconds;
  session_control_unlock(s);
}

// ---- Connector thread ----

// An HTTP entry's proxy from the session properties into the proxy text: 1,
// or 0 after CONNECT_MSG_BAD_PROXY_HOST or CONNECT_MSG_BAD_PROXY_PORT.
static int connector_read_proxy(session_connector* c) {
  const char* host = prop_get(c->properties, PROP_ENGINE_PREFIX "http.proxy_host");
  if (!host || !*host) {
    c->http_proxy[0] = '\0';
    return 1;
  }
  if (strlen(host) > CONNECT_PROXY_HOST_MAX) {
    SINKS_MESSAGE(c->sinks, CONNECT_MSG_BAD_PROXY_HOST, 0, "proxy='%s'", host);
    return 0;
  }
  const char* port_text = prop_get(c->properties, PROP_ENGINE_PREFIX "http.proxy_port");
  if (!port_text) {
    SINKS_MESSAGE(c->sinks, CONNECT_MSG_BAD_PROXY_PORT, 0, "port='null'");
    return 0;
  }
  char* end = NULL;
  long port = strtol(port_text, &end, 10);
  if (*port_text < '0' || *port_text > '9' || *end != '\0' || port < 1 || port > 65535) {
    SINKS_MESSAGE(c->sinks, CONNECT_MSG_BAD_PROXY_PORT, 0, "port='%s'", port_text);
    return 0;
  }
  snprintf(c->http_proxy, sizeof(c->http_proxy), "%s:%d", host, (int)port);
  return 1;
}

static channel* connector_create_channel(connect_address* a) {
  session_connector* c = a->connector;
  transport_trace_fn trace = c->traces ? c->traces->control : NULL;
  void* trace_context = c->traces ? c->traces->control_context : NULL;
  channel* ch = channel_create("control", a->server, CHANNEL_AUTH_SERVER, c->encryption,
                               c->ssl_context, trace, trace_context, c->sinks);
  if (ch && a->entry->protocol == TRANSPORT_HTTP) channel_set_http_proxy(ch, c->http_proxy);
  if (ch && a->entry->protocol == TRANSPORT_UDP) {
    // The server's process controller: its name and port, connection 0.
    udp_options options;
    memset(&options, 0, sizeof options);
    snprintf(options.server_host, sizeof options.server_host, "%s", a->server);
    options.server_port = a->port;
    channel_set_udp_options(ch, &options);
  }
  return ch;
}

// Records the outcome of the connect; called with the connector lock held.
static void connector_record(connect_address* a, channel* ch, int connected) {
  const session_sinks* sinks = a->connector->sinks;
  int relayed = address_is_relayed(a);
  if (connected) {
    if (relayed)
      sinks_trace(sinks, "Successfully connected a control channel to '%s' via '%s:%d'\n",
                  a->server, a->relay, a->port);
    else
      sinks_trace(sinks, "Successfully connected a control channel to '%s:%d'\n", a->server,
                  a->port);
    a->status = CONNECT_SUCCEEDED;
    return;
  }
  if (relayed)
    sinks_trace(sinks, "Failed to connect a control channel to '%s' via '%s:%d'\n", a->server,
                a->relay, a->port);
  else
    sinks_trace(sinks, "Failed to connect a control channel to '%s:%d'\n", a->server, a->port);
  a->status = CONNECT_FAILED;
  if (channel_ssl_handshake_failed(ch)) {
    sinks_trace(sinks, "Channel SSL handshake failed\n");
    a->status = CONNECT_HANDSHAKE_FAILED;
  } else if (channel_refusal(ch) == CHANNEL_REFUSAL_FINAL) {
    a->status = CONNECT_REFUSED;
  } else if (channel_refusal(ch) == CHANNEL_REFUSAL_NOT_LISTENING) {
    a->status = CONNECT_NOT_LISTENING;
  }
  a->channel = NULL;
  channel_close(ch);
}

int control_channel_connector_thread(void* argument) {
  connect_address* a = (connect_address*)argument;
  session_connector* c = a->connector;
  const session_sinks* sinks = c->sinks;
  int protocol = a->entry->protocol;
  sinks_trace(sinks, "The control channel connector thread to '%s:%d' starts", a->relay, a->port);

  connector_lock(c);
  channel* ch = NULL;
  int proxy_ok = protocol != TRANSPORT_HTTP || connector_read_proxy(c);
  if (!proxy_ok) {
    a->status = CONNECT_FAILED;
  } else {
    ch = connector_create_channel(a);
    a->channel = ch;
    if (!ch) {
      if (address_is_relayed(a))
        sinks_trace(sinks,
                    "Unable to create a channel for the control channel connection to '%s' via "
                    "'%s:%d'\n",
                    a->server, a->relay, a->port);
      else
        sinks_trace(sinks,
                    "Unable to create a channel for the control channel connection to '%s:%d'\n",
                    a->server, a->port);
      a->status = CONNECT_FAILED;
    }
  }
  connector_unlock(c);

  if (ch) {
    int connected =
        channel_connect(ch, a->relay, a->port, protocol, c->channel_timeout_ms, c->parameters);
    connector_lock(c);
    connector_record(a, ch, connected);
  } else {
    connector_lock(c);
  }
  // Set inside the lock: the waiter reads every status under the same lock,
  // so no outcome can slip between its pass and its next wait.
  event_set(c->event);
  connector_unlock(c);
  sinks_trace(sinks, "The control channel connector thread to '%s:%d' terminates", a->relay,
              a->port);
  return 0;
}

// ---- Clean-up ----

static void cleanup_address(session_connector* c, connect_address* a) {
  if (a->thread >= 0) {
    channel_abort_initialization(a->channel);
    int thread = a->thread;
    connector_unlock(c);
    sinks_trace(c->sinks, "Waiting for the termination of the %s connector thread\n", a->server);
    thread_join(thread, NULL, -1);
    sinks_trace(c->sinks, "The wait for the termination of the %s connector thread is complete\n",
                a->server);
    connector_lock(c);
    a->thread = -1;
  }
  if (a->channel) {
    channel_close(a->channel);
    a->channel = NULL;
  }
  a->status = CONNECT_IDLE;
}

// Ends the connectors of the list's current entry; takes the connector lock.
static void connector_cleanup_entry(session_connector* c, url_list* urls) {
  connector_lock(c);
  url_list_entry* entry = urls->current;
  if (!entry || urls->cleanup_in_progress) {
    connector_unlock(c);
    return;
  }
  sinks_trace(c->sinks, "Starting cleanup of fallback entry %d, protocol %s\n", urls->next,
              url_protocol_name(entry->protocol));
  urls->cleanup_in_progress = 1;
  for (int i = 0; i < entry->address_count; i++) cleanup_address(c, &entry->addresses[i]);
  sinks_trace(c->sinks, "Finished cleanup of fallback entry %d, protocol %s\n", urls->next,
              url_protocol_name(entry->protocol));
  urls->current = NULL;
  urls->cleanup_in_progress = 0;
  connector_unlock(c);
}

void session_cleanup_entry(session* s) {
  if (s && s->connector.lock >= 0) connector_cleanup_entry(&s->connector, &s->urls);
}

// ---- Connecting one entry ----

static void post_fallback(session* s, int protocol, int previous) {
  notification_protocol_fallback* payload =
      (notification_protocol_fallback*)calloc(1, sizeof(*payload));
  if (!payload) return;
  payload->protocol = protocol;
  payload->previous_protocol = previous;
  if (!notification_post(s->notifications, s, payload, NOTIFICATION_PROTOCOL_FALLBACK))
    free(payload);
}

static void post_connection(session* s, int protocol, const connect_address* a) {
  notification_protocol_connection* payload =
      (notification_protocol_connection*)calloc(1, sizeof(*payload));
  if (!payload) return;
  payload->protocol = protocol;
  // Cut to the payload's fields, which calloc has NUL-padded already.
  memcpy(payload->server_name, a->server, strnlen(a->server, sizeof(payload->server_name) - 1));
  memcpy(payload->relay_address, a->relay, strnlen(a->relay, sizeof(payload->relay_address) - 1));
  if (!notification_post(s->notifications, s, payload, NOTIFICATION_PROTOCOL_CONNECTION))
    free(payload);
}

// Starts one connector per address, under the connector lock; returns how
// many started, or -1 when the session is being terminated. seconds: the
// session's connect time-out.
static int start_connectors(session* s, url_list_entry* entry, int seconds) {
  const char* protocol = url_protocol_name(entry->protocol);
  int started = 0;
  session_connector* c = &s->connector;
  connector_lock(c);
  // Checked under the same lock as the entry becomes current, so that
  // session_stop_connecting reaches every connector started.
  if (c->terminating) {
    connector_unlock(c);
    return -1;
  }
  s->urls.current = entry;
  entry->connected_server = NULL;
  entry->connected_index = -1;
  c->sinks = s->sinks;
  c->properties = s->properties;
  c->parameters = s->parameters;
  c->ssl_context = s->ssl_context;
  c->encryption = s->encryption;
  c->traces = s->channel_traces;
  c->channel_timeout_ms = channel_timeout_ms(entry->protocol, seconds);
  event_reset(c->event);
  session_stats_lock(s);
  memset(&s->stats, 0, sizeof(s->stats));
  snprintf(s->stats.protocol, sizeof(s->stats.protocol), "%s", protocol);
  session_stats_unlock(s);
  s->connect_start_us = time_mono_now_us();
  for (int i = 0; i < entry->address_count; i++) {
    connect_address* a = &entry->addresses[i];
    if (address_is_relayed(a))
      sinks_trace(s->sinks,
                  "Starting a connector thread for a relayed %s control channel to '%s' via "
                  "'%s:%d'\n",
                  protocol, a->server, a->relay, a->port);
    else
      sinks_trace(s->sinks,
                  "Starting the connector thread for a direct %s control channel to '%s:%d'\n",
                  protocol, a->server, a->port);
    a->connector = c;
    a->status = CONNECT_IN_PROGRESS;
    a->thread = thread_create(control_channel_connector_thread, a);
    if (a->thread < 0) {
      sinks_trace(s->sinks, "Failed to start connector thread %d\n", i);
      a->status = CONNECT_FAILED;
    } else {
      started++;
    }
  }
  connector_unlock(c);
  return started;
}

typedef struct entry_pass {
  int pending;
  int handshake_failures;
  int refusals;       // the server refused for a reason that holds
  int not_listening;  // the TCP connection was refused
  connect_address* winner;
  channel* control;
} entry_pass;

static void join_finished(connect_address* a) {
  if (a->thread < 0) return;
  thread_join(a->thread, NULL, -1);
  a->thread = -1;
}

// One look at every address after the connection event; under the connector
// lock. A connector whose status is final no longer takes the lock, so it can
// be joined here.
static void check_addresses(session_connector* c, url_list_entry* entry, entry_pass* pass) {
  // Every look counts afresh: a final status stays and is seen again.
  pass->pending = pass->handshake_failures = pass->refusals = pass->not_listening = 0;
  connector_lock(c);
  // Terminating: the connectors and their channels are left to the clean-up.
  if (c->terminating) {
    sinks_trace(c->sinks, "The session is terminating: the control channel connection ends\n");
    connector_unlock(c);
    return;
  }
  for (int i = 0; i < entry->address_count; i++) {
    connect_address* a = &entry->addresses[i];
    sinks_trace(c->sinks, "Relay entry %d, status: %s\n", i, connect_status_name(a->status));
    switch (a->status) {
      case CONNECT_IN_PROGRESS:
        pass->pending++;
        break;
      case CONNECT_SUCCEEDED:
        if (pass->control) break;
        pass->control = a->channel;
        pass->winner = a;
        a->channel = NULL;
        join_finished(a);
        entry->connected_server = a->server;
        entry->connected_index = i;
        if (address_is_relayed(a))
          sinks_trace(c->sinks,
                      "The control channel relay connection to '%s' succeeds via '%s:%d' (%d)\n",
                      a->server, a->relay, a->port, i);
        else
          sinks_trace(c->sinks, "The control channel direct connection to '%s:%d' succeeds (%d)\n",
                      a->server, a->port, i);
        break;
      case CONNECT_HANDSHAKE_FAILED:
        pass->handshake_failures++;
        join_finished(a);
        break;
      case CONNECT_REFUSED:
        pass->refusals++;
        join_finished(a);
        break;
      case CONNECT_NOT_LISTENING:
        pass->not_listening++;
        join_finished(a);
        break;
      case CONNECT_FAILED:
        join_finished(a);
        break;
      default:
        break;
    }
  }
  connector_unlock(c);
}

// Microseconds until the entry's deadline; INT64_MAX without one.
static int64_t entry_time_left_us(int64_t deadline_us) {
  if (deadline_us < 0) return INT64_MAX;
  return deadline_us - time_mono_now_us();
}

// Waits until an address connects, all have failed or the deadline passes.
static void wait_for_entry(session_connector* c, url_list* urls, url_list_entry* entry,
                           int64_t deadline_us, entry_pass* pass) {
  const char* protocol = url_protocol_name(entry->protocol);
  for (;;) {
    int64_t left = entry_time_left_us(deadline_us);
    if (left < 1000) {
      sinks_trace(c->sinks, "The %s connection attempt to '%s' has timed out\n", protocol,
                  entry->name);
      SINKS_MESSAGE(c->sinks, CONNECT_MSG_TIMED_OUT, 0, "server='%s'", entry->name);
      connector_cleanup_entry(c, urls);
      return;
    }
    int wait_ms = -1;
    if (deadline_us >= 0) {
      int64_t ms = (left + 999) / 1000;
      wait_ms = ms > INT_MAX ? INT_MAX : (int)ms;
    }
    // Bounded by the deadline: a connector stuck in its connect must not hold
    // the caller past the time-out.
    int result = event_wait(c->event, wait_ms);
    if (result == THREAD_WAIT_TIMEOUT) continue;
    if (result != THREAD_WAIT_DONE) return;
    // A connector's own time-out runs from its start, after the entry's: what
    // it reports once the deadline has passed is the entry timing out, however
    // late this thread wakes.
    if (entry_time_left_us(deadline_us) < 1000) continue;
    sinks_trace(c->sinks,
                "The control channel connection event was posted - checking relay entry results\n");
    check_addresses(c, entry, pass);
    if (pass->control || pass->pending == 0) return;
  }
}

static void set_ended(session* s) {
  session_control_lock(s);
  s->ended = 1;
  session_control_unlock(s);
}

static void drop_control_channel(session* s) {
  session_control_lock(s);
  channel* ch = s->control_channel;
  s->control_channel = NULL;
  session_control_unlock(s);
  channel_close(ch);
}

static int log_on(session* s, url_list_entry* entry, connect_address* a) {
  const char* protocol = url_protocol_name(entry->protocol);
  if (!channel_logon(s->control_channel, s->user, s->password, CONNECT_LOGON_TIMEOUT_MS)) {
    SINKS_MESSAGE(s->sinks, CONNECT_MSG_LOGON_FAILED, 0, "server='%s'", entry->connected_server);
    // A connection lost (or a server gone silent, or busy) before the
    // logon's answer refused nothing: the next entry, or attempt, may do better.
    int refusal = channel_refusal(s->control_channel);
    int passing = refusal == CHANNEL_REFUSAL_LOST || refusal == CHANNEL_REFUSAL_LATER;
    session_cleanup_entry(s);
    drop_control_channel(s);
    if (passing) {
      sinks_trace(s->sinks, "The %s control channel to '%s' ended before the logon's answer\n",
                  protocol, entry->connected_server);
      return CONNECT_RESULT_TRY_NEXT;
    }
    set_ended(s);
    return CONNECT_RESULT_GIVE_UP;
  }
  if (address_is_relayed(a))
    sinks_milestone(s->sinks,
                    "The %s control channel was successfully established to '%s' via '%s:%d'\n",
                    protocol, a->server, a->relay, a->port);
  else
    sinks_milestone(s->sinks, "The %s control channel was successfully established to '%s'\n",
                    protocol, a->server);
  session_control_lock(s);
  s->current_server_name = entry->connected_server;
  s->current_server_port = a->port;
  session_control_unlock(s);
  post_connection(s, entry->protocol, a);
  channel_set_failure_callback(s->control_channel, control_channel_failure_callback, s);
  return CONNECT_RESULT_CONNECTED;
}

static int connect_next_entry(session* s, prop_table* parameters) {
  session_set_state(s, SESSION_STATE_INITIALIZING);
  session_control_lock(s);
  s->completion_code = 0;
  session_control_unlock(s);

  connector_lock(&s->connector);
  int index = s->urls.next++;
  connector_unlock(&s->connector);
  session_cleanup_entry(s);
  // Taken only now: the connectors of the previous entry read the old table.
  // Under the control lock: a bandwidth change or a broker command may read
  // it from another thread.
  session_control_lock(s);
  if (parameters != s->parameters) {
    prop_table_free(s->parameters);
    s->parameters = parameters;
  }
  session_control_unlock(s);
  if (index >= s->urls.count) {
    set_ended(s);
    const session_connector& c = s->connector;
    return c.entries_tried > 0 && c.entries_not_listening == c.entries_tried
               ? CONNECT_RESULT_NOT_LISTENING
               : CONNECT_RESULT_EXHAUSTED;
  }

  url_list_entry* entry = &s->urls.entries[index];
  const char* protocol = url_protocol_name(entry->protocol);
  sinks_milestone(s->sinks, "Establishing the %s control channel to '%s'\n", protocol, entry->name);
  post_fallback(s, entry->protocol, index > 0 ? s->urls.entries[index - 1].protocol : 0);

  int seconds = connect_timeout_seconds(s);
  int started = start_connectors(s, entry, seconds);
  if (started < 0) return CONNECT_RESULT_GIVE_UP;
  if (started == 0) {
    SINKS_MESSAGE(s->sinks, CONNECT_MSG_NO_THREAD, 0, "");
    set_ended(s);
    return CONNECT_RESULT_TRY_NEXT;
  }

  int64_t timeout_us = entry_timeout_us(entry->protocol, seconds);
  int64_t deadline_us = timeout_us < 0 ? -1 : s->connect_start_us + timeout_us;
  entry_pass pass = {0, 0, 0, 0, NULL, NULL};
  wait_for_entry(&s->connector, &s->urls, entry, deadline_us, &pass);
  s->connector.entries_tried++;
  if (!pass.control && pass.not_listening == entry->address_count)
    s->connector.entries_not_listening++;

  if (pass.handshake_failures > 0 || pass.refusals > 0 || !pass.control) {
    // A channel taken in the same pass as a handshake failure is not used.
    channel_close(pass.control);
    if (pass.handshake_failures > 0) return CONNECT_RESULT_GIVE_UP;
    return pass.refusals > 0 ? CONNECT_RESULT_REFUSED : CONNECT_RESULT_TRY_NEXT;
  }
  session_control_lock(s);
  s->control_channel = pass.control;
  session_control_unlock(s);
  return log_on(s, entry, pass.winner);
}

int session_connect_control_channel(session* s, prop_table* parameters) {
  if (!s) return CONNECT_RESULT_GIVE_UP;
  session_connector* c = &s->connector;
  connector_lock(c);
  if (c->terminating) {
    connector_unlock(c);
    if (parameters != s->parameters) prop_table_free(parameters);
    return CONNECT_RESULT_GIVE_UP;
  }
  c->callers++;
  connector_unlock(c);
  int result = connect_next_entry(s, parameters);
  connector_lock(c);
  c->callers--;
  // Set inside the lock: once it is released the session may be freed.
  event_set(c->left_event);
  connector_unlock(c);
  return result;
}

// ---- Termination while connecting ----

// Connector lock held: every connector of the current entry stops waiting.
static void abort_current_connectors(url_list* urls) {
  url_list_entry* entry = urls->current;
  if (!entry) return;
  for (int i = 0; i < entry->address_count; i++)
    if (entry->addresses[i].channel) channel_abort_initialization(entry->addresses[i].channel);
}

void session_stop_connecting(session* s) {
  if (!s || s->connector.lock < 0) return;
  session_connector* c = &s->connector;
  connector_lock(c);
  c->terminating = 1;
  // Repeated until the caller has left: it may take the control channel or
  // start its logon between two looks.
  while (c->callers > 0) {
    abort_current_connectors(&s->urls);
    event_set(c->event);
    connector_unlock(c);
    session_control_lock(s);
    channel_abort_initialization(s->control_channel);
    session_control_unlock(s);
    event_wait(c->left_event, CONNECT_STOP_RECHECK_MS);
    connector_lock(c);
  }
  connector_unlock(c);
}

// ---- Failure of the established channel ----

void control_channel_failure_callback(void* argument) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "The control channel failure callback is invoked\n");
  session_control_lock(s);
  const char* server = s->current_server_name ? s->current_server_name : "";
  SINKS_MESSAGE(s->sinks, CONNECT_MSG_CHANNEL_FAILED, 0, "server='%s'", server);
  session_fail(s, SESSION_EXIT_COMMUNICATION);
  session_control_unlock(s);
}
