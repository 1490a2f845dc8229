#pragma once
// Running a transfer on a logged-on control channel: the launch request that
// starts the remote agent, then the session's event loop, in which what the
// agent writes on the control channel is handled (control_messages.h) and
// the heartbeat supervision ends a transfer whose peer has gone silent.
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
//   XVQ_DATA_CHANNEL_KEY=REQUESTED   (a UDP data channel proves itself with a key)
//   execute <agent> -<source|target> -sslauth serveronly -encryption <high|none|off> -slave -streams 2 -cleanlogs [-trace]
// clang-format on

#include "engine/session/session.h"

enum {
  AGENT_LAUNCH_LINE_SIZE = 1024,     // every launch line fits: its values are bounded
  AGENT_HEARTBEAT_PERIOD_MS = 60000,
  AGENT_HEARTBEAT_SILENT_TICKS = 3,  // silent ticks in a row that end the transfer
};

// Messages raised here.
enum {
  AGENT_MSG_NO_HEARTBEATS = 60065,  // "type='slave' host='%s' sec='%d'"
};

// Launches the agent and runs the session's event loop on the calling thread
// until the transfer ends. used_url (or NULL) receives the connected server
// name (at most SESSION_SERVER_NAME_MAX characters). Returns the completion
// code: 0 success, else an exit code.
int session_perform_transfer(session* session, char* used_url);

// The heartbeat period in milliseconds (0 or less: the default), before the
// transfer starts. Tests shorten it.
void session_set_heartbeat_period(session* session, int period_ms);
