#include "engine/session/control_messages.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/parse.h"
#include "engine/session/channel.h"
#include "engine/session/data_channel_incoming.h"
#include "engine/session/data_channel_setup.h"
#include "engine/session/peer_messages.h"
#include "engine/session/session_record.h"
#include "engine/session/transfer_profile.h"

static const char kProcessControllerPrefix[] = "xvq_pc: ";
static const char kHostName[] = "hostname: ";
static const char kDataChannelPort[] = "data_channel_port: ";
static const char kUdpSessionPort[] = "udp_session_port: ";
static const char kDataChannelKey[] = "data_channel_key: ";
static const char kStatsUpdate[] = "stats_update: ";
static const char kCommand[] = "command: ";
static const char kSlaveDone[] = "slave_done: ";
static const char kEscape = 0x1B;

// Records whose id ends the transfer.
static const struct {
  const char* id;
  int code;
} kEndingRecords[] = {
    {"30011", SESSION_EXIT_INVALID_DESTINATION},
    {"41027", SESSION_EXIT_AUTHORIZATION},
    {"41128", SESSION_EXIT_ERRORS_OCCURRED},
};

static const char* after_prefix(const char* text, const char* prefix) {
  size_t n = strlen(prefix);
  return strncmp(text, prefix, n) == 0 ? text + n : NULL;
}

static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

// ---- Lines that are not display lines ----

static void handle_record(session* s, const char* line) {
  const session_sinks* sinks = s->sinks;
  // Only a message system can show a record; the message sink is msg_emit with its system.
  if (sinks->message == msg_emit && sinks->message_context)
    msg_dispatch_raw((msg_system*)sinks->message_context, line);
  char id[16];
  if (!msg_get_field(line, "_mid", id, sizeof id)) return;
  for (const auto& ending : kEndingRecords)
    if (strcmp(id, ending.id) == 0) session_fail(s, ending.code);
}

// ---- Display lines by state ----

static void renew_tls(session* s) {
  channel* ch = s->control_channel;
  // The handshake waits on the peer: the control lock is given up meanwhile, so
  // that heartbeat supervision and termination can still reach the session.
  s->control_renewing = 1;
  session_control_unlock(s);
  int renewed = channel_ssl_renegotiate(ch, -1);
  session_control_lock(s);
  s->control_renewing = 0;
  if (s->ended) return;
  if (renewed)
    session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_AGENT_INIT_1);
  else
    session_fail(s, SESSION_EXIT_AUTHENTICATION);
}

static void agent_init_1(session* s, const char* source, const char* text, const char* line) {
  if (strcmp(text, "launching execution interface") == 0) {
    // Without TLS to renew the agent may still announce its launch.
  } else if (strcmp(text, "#agent_do_heartbeats") == 0) {
    s->heartbeats_requested = 1;
  } else if (strcmp(text, "#get_package") == 0) {
    if (session_send_transfer_profile(s))
      session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_AGENT_INIT_2);
    else
      session_fail(s, SESSION_EXIT_PACKAGE_DEFINITION);
  } else {
    SINKS_MESSAGE(s->sinks, AGENT_MSG_UNEXPECTED, 2, "host='%s' err='%s'", source, line);
  }
}

// Handlers that take the stats lock run without the control lock: the
// stats lock comes first.
static void unlocked(session* s, void (*handler)(session*, const char*), const char* text) {
  session_control_unlock(s);
  handler(s, text);
  session_control_lock(s);
}

// Lines of the running agent: 1 when text was one of them.
static int agent_running(session* s, const char* text) {
  const char* rest;
  if (text[0] == kEscape) {
    session_on_control_message(s, text);
  } else if ((rest = after_prefix(text, kStatsUpdate))) {
    unlocked(s, session_on_stats_update, rest);
  } else if ((rest = after_prefix(text, kCommand))) {
    unlocked(s, session_on_agent_command, rest);
  } else if ((rest = after_prefix(text, kSlaveDone))) {
    unlocked(s, session_on_slave_done, rest);
  } else {
    return 0;
  }
  return 1;
}

static void set_remote_host_name(session* s, const char* name) {
  if (!session_check_host_name_length(name, s->sinks)) {
    session_fail(s, SESSION_EXIT_TRANSFER_ERRORS);
    return;
  }
  char* copy = strdup(name);
  if (!copy) return;
  free(s->remote_host_name);
  s->remote_host_name = copy;
}

// The key a UDP data channel shows (data_channel_setup.h); a key of another
// shape is left out, and the data channel then goes without one.
static void set_data_channel_key(session* s, const char* key) {
  size_t n = strspn(key, "0123456789abcdef");
  if (n != SESSION_DATA_CHANNEL_KEY_HEX || key[n] != '\0') {
    sinks_trace(s->sinks, "Ignoring a malformed data channel key\n");
    return;
  }
  memcpy(s->data_channel_key, key, n + 1);
}

static void agent_init_2(session* s, const char* text) {
  const char* rest;
  if ((rest = after_prefix(text, kHostName))) {
    set_remote_host_name(s, rest);
  } else if ((rest = after_prefix(text, kDataChannelKey))) {
    set_data_channel_key(s, rest);
  } else if ((rest = after_prefix(text, kDataChannelPort))) {
    session_establish_data_channel(s, rest);
  } else if ((rest = after_prefix(text, kUdpSessionPort))) {
    // It becomes the UDP port of the data channel under a port range.
    int32_t port = 0;
    if (parse_int32(rest, &port) == 0 && port >= 1 && port <= 65535) s->current_server_port = port;
  } else if (strcmp(text, "#sid_acl_support") == 0) {
  } else if (strcmp(text, "#agent_started") == 0) {
    session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_AGENT_ACTIVE);
    // Activation takes the data lock, which comes before the control lock.
    if (s->data_channel_state == DATA_STATE_ACTIVE) {
      session_control_unlock(s);
      session_activate(s);
      session_control_lock(s);
    }
  } else if (strcmp(text, "#agent_prepackage_fails") == 0) {
    SINKS_MESSAGE(s->sinks, AGENT_MSG_PREPACKAGE_FAILED, 0, "server='%s'", server_name(s));
    session_fail(s, SESSION_EXIT_PREPACKAGE);
  } else {
    agent_running(s, text);
  }
}

static void handle_display_line(session* s, const char* line) {
  char source[MSG_SOURCE_SIZE];
  char source_info[MSG_SOURCE_INFO_SIZE];
  const char* text = NULL;
  if (!msg_parse_display_fields(line, source, source_info, &text)) {
    snprintf(source, sizeof source, "%s", server_name(s));
    text = line;
  }
  switch (s->control_channel_state) {
    case CONTROL_STATE_DISCONNECT_LAUNCH:
      if (strcmp(text, "launching execution interface") == 0)
        session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_WAITING_SSL_DISCONNECT);
      break;
    case CONTROL_STATE_WAITING_SSL_RECONNECT:
      if (strcmp(text, "reinitializeSSL") == 0) renew_tls(s);
      break;
    case CONTROL_STATE_AGENT_INIT_1:
      agent_init_1(s, source, text, line);
      break;
    case CONTROL_STATE_AGENT_INIT_2:
      agent_init_2(s, text);
      break;
    case CONTROL_STATE_AGENT_ACTIVE:
      agent_running(s, text);
      break;
    default:
      break;
  }
}

void control_channel_handle_line(session* s, const char* line) {
  if (strncmp(line, kProcessControllerPrefix, strlen(kProcessControllerPrefix)) == 0) {
    channel_process_controller_line(s->control_channel, line);
    session_fail(s, SESSION_EXIT_AUTHORIZATION);
  } else if (msg_find_raw_header(line) >= 0) {
    handle_record(s, line);
  } else {
    handle_display_line(s, line);
  }
}

// ---- Reading ----

// A control line as traces show it: the data channel's key is a secret, so a
// line that begins like its announcement (whole or in part) is masked.
static const char* traced(const char* text) {
  size_t n = strlen(text);
  size_t key = sizeof kDataChannelKey - 1;
  return strncmp(text, kDataChannelKey, n < key ? n : key) == 0 && n > 0
             ? "data_channel_key: ******"
             : text;
}

static void end_of_file(session* s, channel* ch) {
  if (s->control_channel_state == CONTROL_STATE_WAITING_SSL_DISCONNECT) {
    sinks_trace(s->sinks, "Expected control channel SSL renegotiation disconnect\n");
    session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_WAITING_SSL_RECONNECT);
    channel_ssl_suspend(ch);
  } else {
    sinks_trace(s->sinks, "End of file on the control channel");
    // What ended the transfer, unless it had already ended.
    if (!s->ended)
      SINKS_MESSAGE(s->sinks, SESSION_MSG_CHANNEL_CLOSED, 0, "type='control' server='%s'",
                    server_name(s));
    session_fail(s, SESSION_EXIT_CONNECTION);
  }
}

static void complete_line(session* s, channel_line_record* record) {
  if (s->control_truncated) {
    sinks_trace(s->sinks, "Discarded a control channel truncated message: %s\n",
                traced(record->text));
    s->control_truncated = 0;
    return;
  }
  sinks_trace(s->sinks, "Received a control channel message: %s\n", traced(record->text));
  s->heartbeat_messages++;
  control_channel_handle_line(s, record->text);
}

// One read of the control channel, under the control lock.
static void control_read(session* s, channel* ch) {
  channel_line_record* record = s->control_partial;
  s->control_partial = NULL;
  if (!record) record = channel_line_record_get(ch);
  if (!record) {
    channel_disable_incoming(ch, "No available buffers");
    return;
  }
  uint32_t error = 0;
  int n = channel_readline(ch, record->write_position, record->room + 1, &error);
  switch (n) {
    case CHANNEL_READ_CUT:
      sinks_trace(s->sinks, "Received a truncated control channel message: %s...\n",
                  traced(record->text));
      s->control_truncated = 1;
      // The rest of the line may already wait in the channel's buffer.
      channel_feign_incoming(ch);
      break;
    case CHANNEL_READ_ERROR:
      sinks_trace(s->sinks, "Error reading from the control channel: %s\n", errcode_text(error));
      session_fail(s, SESSION_EXIT_CONNECTION);
      break;
    case CHANNEL_READ_PARTIAL: {
      int got = (int)strlen(record->write_position);
      record->write_position += got;
      record->room -= got;
      record->length += got;
      sinks_trace(s->sinks,
                  s->control_truncated
                      ? "Received %d more bytes of control channel truncated message: %s\n"
                      : "Received %d more bytes of control channel message: %s\n",
                  got, traced(record->text));
      s->control_partial = record;
      return;
    }
    case CHANNEL_READ_EOF:
      end_of_file(s, ch);
      break;
    default:
      record->length += n;
      complete_line(s, record);
      break;
  }
  // The channel stays until this callback returns: its close waits for it.
  channel_line_record_put(ch, record);
}

void control_channel_incoming_callback(void* argument) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "The control channel incoming callback is invoked\n");
  session_control_lock(s);
  channel* ch = s->control_channel;
  if (ch && s->control_channel_state != CONTROL_STATE_BEING_TERMINATED) control_read(s, ch);
  session_control_unlock(s);
  sinks_trace(s->sinks, "The control channel incoming callback completes\n");
}
