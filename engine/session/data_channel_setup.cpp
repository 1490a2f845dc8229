/*
 * Opens the data channel once the agent has named its port. A snapshot of the connected address
 * gives protocol, host and port; the channel is then created, configured, connected and handed to
 * the session in s->data_channel. A waiting state and the incoming callback are set only after
 * that, and the text lines handled in data_channel_incoming.cpp carry the setup on. The control
 * lock is held throughout, except while bring_up waits on the peer or a channel is being closed.
 */
#include "engine/session/data_channel_setup.h"

#include <stdio.h>
#include <string.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/control_connect.h"
#include "engine/session/data_channel_incoming.h"
#include "engine/wire/data_element.h"
#include "engine/session/session_record.h"
#include "engine/transport/channel_ssl.h"
#include "engine/wire/data_element.h"

// Copies the address under the connector lock, so the result stays usable after the lock is
// released. *out is zeroed first, so a return of 0 leaves no stale names in it. A connection
// counts as relayed when the server and relay texts differ.
int session_current_address(session* s, data_channel_address* out) {
  memset(out, 0, sizeof *out);
  lock_acquire(s->connector.lock, -1);
  const url_list_entry* entry = s->urls.current;
  int found = entry && entry->connected_index >= 0 && entry->connected_index < entry->address_count;
  if (found) {
    const connect_address* a = &entry->addresses[entry->connected_index];
    out->protocol = entry->protocol;
    out->index = entry->connected_index;
    snprintf(out->server, sizeof out->server, "%s", a->server);
    snprintf(out->relay, sizeof out->relay, "%s", a->relay);
    out->relayed = strcmp(a->server, a->relay) != 0;
    out->port = a->port;
  }
  lock_release(s->connector.lock);
  return found;
}

// ---- Establishing ----

static void connect_failed(session* s, channel* ch, const char* target, int code) {
  // Entered and left with the control lock held. The connecting pointer is cleared only after the
  // close, so a second port arriving while the lock is down is still turned away.
  SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_CONNECT_FAILED, 0, "server='%s'", target);
  session_control_unlock(s);
  channel_close(ch);
  session_control_lock(s);
  s->data_channel_connecting = NULL;
  session_fail(s, code);
}

// Connects and logs on with the control lock given up: both wait on the
// peer, and heartbeats, cancel and termination must still reach the session.
// 1 when the channel is up; otherwise the channel is closed and the transfer ended.
static int bring_up(session* s, channel* ch, const data_channel_address* a, const char* target) {
  // Set before the lock is dropped: the check at the top of session_establish_data_channel relies
  // on it while s->data_channel is still NULL.
  s->data_channel_connecting = ch;
  const char* host = a->relayed ? a->relay : target;
  int port = a->port;
  // With a port range in use, a direct UDP connection goes to current_server_port; a relayed one
  // keeps the port of the address entry.
  if (a->protocol == TRANSPORT_UDP && !a->relayed && s->use_port_range) {
    port = s->current_server_port;
    sinks_trace(s->sinks, "Using a direct UDP connection to port: %d\n", port);
  }
  session_control_unlock(s);
  int connected = channel_connect(ch, host, port, a->protocol, DATA_CHANNEL_CONNECT_TIMEOUT_MS,
                                  s->parameters);
  // Connect and logon each get the full 60000 ms, so the two together may take 120 seconds.
  int logged_on =
      connected && (a->protocol == TRANSPORT_UDP ||
                    channel_logon(ch, s->user, s->password, DATA_CHANNEL_CONNECT_TIMEOUT_MS));
  session_control_lock(s);
  // Tested before the results: once the session has ended, even a channel that came up is closed,
  // and a failed connect is not reported as a second cause.
  if (s->ended) {
    session_control_unlock(s);
    channel_close(ch);
    session_control_lock(s);
    s->data_channel_connecting = NULL;
    return 0;
  }
  if (!connected) {
    int code = SESSION_EXIT_CONNECTION;
    // Asked while the channel still exists, since connect_failed closes it.
    if (channel_ssl_handshake_failed(ch)) {
      sinks_trace(s->sinks, "The data channel SSL handshake failed.\n");
      code = SESSION_EXIT_AUTHENTICATION;
    }
    connect_failed(s, ch, target, code);
    return 0;
  }
  if (!logged_on) {
    connect_failed(s, ch, target, SESSION_EXIT_CONNECTION);
    return 0;
  }
  // Both pointers change under one hold of the control lock, so no other holder sees the channel
  // missing from both.
  s->data_channel_connecting = NULL;
  s->data_channel = ch;
  return 1;
}

// The UDP data channel names the agent's data port in its transport connect
// (sent to the address the control channel reached) and connects to the
// server's connection 0. With a key from the agent the connect carries its
// first half as the tag.
static void set_udp_data_options(channel* ch, const data_channel_address* a, const char* target,
                                 int32_t data_port, const char* key) {
  udp_options options;
  memset(&options, 0, sizeof options);
  snprintf(options.server_host, sizeof options.server_host, "%s", a->relayed ? a->server : target);
  options.server_port = data_port;
  options.remote_connection_id = 0;
  // Without a key the tag stays empty from the memset; with one, the precision stops the copy
  // after 32 of the 64 digits.
  if (key[0])
    snprintf(options.connect_tag, sizeof options.connect_tag, "%.*s",
             SESSION_DATA_CHANNEL_KEY_HEX / 2, key);
  channel_set_udp_options(ch, &options);
}

// The key's second half, inside TLS, before anything else on the channel.
static int show_data_channel_key(channel* ch, const char* key) {
  // The sizeof counts 18 characters and the terminator; with 32 digits that makes 51 bytes, an
  // exact fit.
  char line[sizeof "data_channel_key \n" + SESSION_DATA_CHANNEL_KEY_HEX / 2];
  snprintf(line, sizeof line, "data_channel_key %s\n", key + SESSION_DATA_CHANNEL_KEY_HEX / 2);
  return channel_enqueue_secret(ch, line, "data_channel_key ******\n");
}

void session_establish_data_channel(session* s, const char* port_text) {
  if (s->data_channel || s->data_channel_connecting) {
    // A second port would leave the first channel without an owner.
    sinks_trace(s->sinks, "The data channel is already established; port %s is ignored\n",
                port_text);
    return;
  }
  data_channel_address a;
  if (!session_current_address(s, &a)) {
    session_fail(s, SESSION_EXIT_INITIALIZATION);
    return;
  }
  int32_t port = 0;
  // On UDP the number travels as a 16-bit port.
  if (parse_int32(port_text, &port) != 0 || port_text[0] == '\0' ||
      (a.protocol == TRANSPORT_UDP && (port < 1 || port > 65535))) {
    // No agent port to point the channel at.
    SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_CONNECT_FAILED, 0, "server='%s'", a.server);
    session_fail(s, SESSION_EXIT_CONNECTION);
    return;
  }
  const char* protocol = url_protocol_name(a.protocol);
  sinks_milestone(s->sinks, "Establishing the %s data channel (%d)\n", protocol, a.index);
  const char* target = s->remote_host_name ? s->remote_host_name : a.server;
  const channel_trace_sinks* traces = s->channel_traces;
  channel* ch =
      channel_create("data", target, CHANNEL_AUTH_SERVER, s->encryption, s->ssl_context,
                     traces ? traces->data : NULL, traces ? traces->data_context : NULL, s->sinks);
  if (!ch) {
    session_fail(s, SESSION_EXIT_INITIALIZATION);
    return;
  }
  // Needed before the incoming callback is enabled, because "#data_channel_started" switches the
  // channel to element mode with this pool. An existing pool is kept.
  if (!s->pool)
    s->pool =
        data_element_pool_create(DATA_CHANNEL_POOL_BUFFERS, DATA_CHANNEL_POOL_BUFFERS, s->sinks);
  if (a.protocol == TRANSPORT_HTTP) {
    // The connector lock is taken inside the control lock here; taking them in the opposite order
    // elsewhere could deadlock.
    lock_acquire(s->connector.lock, -1);
    channel_set_http_proxy(ch, s->connector.http_proxy);
    lock_release(s->connector.lock);
  }
  if (a.protocol == TRANSPORT_UDP) set_udp_data_options(ch, &a, target, port, s->data_channel_key);
  if (!bring_up(s, ch, &a, target)) return;
  if (a.relayed)
    sinks_trace(s->sinks, "The %s data channel was successfully connected via '%s:%d'\n", protocol,
                a.relay, a.port);
  else
    sinks_trace(s->sinks, "The %s data channel was successfully connected\n", protocol);

  channel_set_failure_callback(s->control_channel, control_channel_failure_callback, s);
  if (a.protocol == TRANSPORT_UDP) {
    // The state comes before the callback, which chooses what to read by it:
    // "#data_channel_started" is acted on only in this state.
    session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_WAITING_STARTED);
    channel_enable_incoming(ch, data_channel_incoming_callback, s);
    if (s->data_channel_key[0] && !show_data_channel_key(ch, s->data_channel_key)) {
      session_fail(s, SESSION_EXIT_CONNECTION);
      return;
    }
  } else {
    // Unless encryption is CHANNEL_ENCRYPT_UNSIGNED, the start is reached in steps: "launching
    // execution interface", an end of file that suspends TLS, then "reinitializeSSL" to
    // renegotiate it, and only then DATA_STATE_WAITING_STARTED.
    session_set_channel_state(s, SESSION_CHANNEL_DATA,
                              s->encryption == CHANNEL_ENCRYPT_UNSIGNED
                                  ? DATA_STATE_WAITING_STARTED
                                  : DATA_STATE_DISCONNECT_LAUNCH);
    sinks_trace(s->sinks,
                "Register incoming callbacks for the data channel (process data channel port).\n");
    channel_enable_incoming(ch, data_channel_incoming_callback, s);
    char text[64];
    // Printed from the parsed number, not the agent's text, so nothing but an integer reaches the
    // line. The longest takes 18 + 11 + 1 characters, well within 64.
    snprintf(text, sizeof text, "agent_portconnect %d\n", port);
    channel_enqueue_message(ch, text);
    if (a.relayed)
      sinks_trace(s->sinks, "The data channel relay connection to '%s' succeeds via '%s:%d'\n",
                  a.server, a.relay, a.port);
    else
      sinks_trace(s->sinks, "The data channel direct connection to '%s:%d' succeeds\n", target,
                  a.port);
  }
  // Counted from connect_start_us, not from the start of this function; 1250000 microseconds print
  // as 1.250.
  double seconds = (double)(time_mono_now_us() - s->connect_start_us) / 1e6;
  sinks_milestone(s->sinks,
                  "The %s data channel was successfully established. Setup time was %.3f seconds\n",
                  protocol, seconds);
}
