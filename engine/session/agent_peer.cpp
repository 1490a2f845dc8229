/*
 * Queues the end line of an otherwise empty profile, moves the session to its active state, checks
 * the length of a host name, and turns the remaining calls into trace lines through the session's
 * sinks. No function here keeps state of its own.
 */
#include "engine/session/agent_peer.h"

#include <stdio.h>
#include <string.h>

#include "engine/session/agent_launch.h"
#include "engine/session/channel_io.h"
#include "engine/session/session_record.h"

int session_send_transfer_profile(session* s) {
  return channel_enqueue_message(s->control_channel, "End_Of_Transaction\n");
}

int session_check_host_name_length(const char* name, const session_sinks* sinks) {
  // The limit is inclusive and counts bytes without the terminator. A name too long for the
  // 256-byte text is cut there by snprintf, so the message loses its tail.
  if (strlen(name) <= AGENT_REMOTE_HOST_NAME_MAX) return 1;
  char text[256];
  snprintf(text, sizeof text, "The channel target host name [%s] cannot be longer than %d\n", name,
           AGENT_REMOTE_HOST_NAME_MAX);
  SINKS_MESSAGE(sinks, AGENT_MSG_HOST_NAME_TOO_LONG, 0, "msg='%s'", text);
  return 0;
}

void session_establish_data_channel(session* s, const char* port_text) {
  sinks_trace(s->sinks, "The agent's data channel port is %s\n", port_text);
}

void session_activate(session* s) { session_set_state(s, SESSION_STATE_ACTIVE); }

void session_on_control_message(session* s, const char* line) {
  sinks_trace(s->sinks, "Control message received: %s\n", line);
}

void session_on_stats_update(session* s, const char* text) {
  sinks_trace(s->sinks, "Stats update received: %s\n", text);
}

void session_on_agent_command(session* s, const char* text) {
  sinks_trace(s->sinks, "Agent command received: %s\n", text);
}

void session_on_slave_done(session* s, const char* text) {
  sinks_trace(s->sinks, "Slave done message received: %s\n", text);
}
