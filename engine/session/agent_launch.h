#pragma once
// Running a transfer on a logged-on control channel: the launch request that
// starts the remote agent, the session's two channel state machines, the
// handler of everything the agent writes on the control channel, and the
// heartbeat supervision that ends a transfer whose peer has gone silent.
//
// Launch request, one line each, in this order:
// clang-format off
//   XVQ_LOGBASE=<session name>
//   XVQ_AGENT_PROTOCOL=<version the process controller announced>
//   XVQ_MASTER_HOST=<local host name>
//   XVQ_MASTER_USER="<local user name>"
//   XVQ_MASTER_SYSTEM_TYPE=unix
//   XVQ_USE_DATACHANNEL=yes
//   XVQ_STREAM_TERM_MSG_SUPPORT=yes
//   XVQ_STATISTICS_PERIOD=<seconds>
//   XVQ_HEARTBEATS=REQUESTED
//   execute <agent> -<source|target> -sslauth serveronly -encryption <high|none|off> -slave -streams 2 -cleanlogs [-trace]
// clang-format on

#include "engine/session/session.h"

// Which state machine session_set_channel_state writes.
enum {
  SESSION_CHANNEL_CONTROL = 0,
  SESSION_CHANNEL_DATA = 1,
};

// Control-channel session states; each change posts notification type 1.
enum {
  CONTROL_STATE_NONE = 0,
  CONTROL_STATE_DISCONNECT_LAUNCH = 1,
  CONTROL_STATE_WAITING_SSL_DISCONNECT = 2,
  CONTROL_STATE_WAITING_SSL_RECONNECT = 3,
  CONTROL_STATE_AGENT_INIT_1 = 4,
  CONTROL_STATE_AGENT_INIT_2 = 5,
  CONTROL_STATE_AGENT_ACTIVE = 6,
  CONTROL_STATE_POST_PACKAGE = 7,
  CONTROL_STATE_BEING_TERMINATED = 8,
};

// Data-channel session states; each change posts notification type 2.
enum {
  DATA_STATE_NONE = 0,
  DATA_STATE_DISCONNECT_LAUNCH = 1,
  DATA_STATE_WAITING_SSL_DISCONNECT = 2,
  DATA_STATE_WAITING_SSL_RECONNECT = 3,
  DATA_STATE_WAITING_STARTED = 4,
  DATA_STATE_ACTIVE = 5,
  DATA_STATE_BEING_TERMINATED = 6,
};

enum {
  AGENT_LAUNCH_LINE_SIZE = 1024,     // every launch line fits: its values are bounded
  AGENT_HEARTBEAT_PERIOD_MS = 60000,
  AGENT_HEARTBEAT_SILENT_TICKS = 3,  // silent ticks in a row that end the transfer
  AGENT_REMOTE_HOST_NAME_MAX = 128,
};

// Messages raised here.
enum {
  AGENT_MSG_UNEXPECTED = 60016,        // severity 2, "host='%s' err='%s'"
  AGENT_MSG_PREPACKAGE_FAILED = 41139,  // "server='%s'"
  AGENT_MSG_NO_HEARTBEATS = 60065,      // "type='slave' host='%s' sec='%d'"
};

// Launches the agent and runs the session's event loop on the calling thread
// until the transfer ends. used_url (or NULL) receives the connected server
// name (at most SESSION_SERVER_NAME_MAX characters). Returns the completion
// code: 0 success, else an exit code.
int session_perform_transfer(session* session, char* used_url);

// Writes one of the two states (SESSION_CHANNEL_*) when it changes: trace and
// notification. Takes the control lock.
void session_set_channel_state(session* session, int which, int state);
const char* control_state_name(int state);  // "unknown" outside 1..8
const char* data_state_name(int state);     // "unknown" outside 1..6

// The heartbeat period in milliseconds (0 or less: the default), before the
// transfer starts. Tests shorten it.
void session_set_heartbeat_period(session* session, int period_ms);

// Incoming callback of the control channel (argument: the session).
void control_channel_incoming_callback(void* session);
// Handles one complete line of the control channel; the caller holds the
// control lock.
void control_channel_handle_line(session* session, const char* line);
