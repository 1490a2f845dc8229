#pragma once
// What the remote agent writes on the control channel: the incoming callback
// that reads it a line at a time and the reaction to each line by the
// control-channel state (the launch's answers, the TLS renewal, the data
// channel's port, statistics, commands, the end of the agent's side).

#include "engine/session/session.h"

// Messages raised here.
enum {
  AGENT_MSG_UNEXPECTED = 60016,         // severity 2, "host='%s' err='%s'"
  AGENT_MSG_PREPACKAGE_FAILED = 41139,  // "server='%s'"
};

// Incoming callback of the control channel (argument: the session).
void control_channel_incoming_callback(void* session);
// Handles one complete line of the control channel; the caller holds the
// control lock.
void control_channel_handle_line(session* session, const char* line);
