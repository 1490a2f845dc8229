#pragma once
// What the control-channel handler hands on once the agent runs: the transfer
// profile it asks for, the data channel it names, the session's activation and
// the agent's statistics, commands and control messages. Every call runs on
// the control channel's incoming callback with the control lock held, except
// session_on_stats_update, which is called without it.
//
// Until the transfer profile, the data channel and the peer messages are in
// place these do the least that keeps the exchange going: the profile is only
// its end mark, the data channel is not opened, and the agent's lines are
// traced.

#include "engine/session/session.h"

enum {
  AGENT_MSG_HOST_NAME_TOO_LONG = 60148,  // "msg='%s'"
};

// 1 when the profile was queued.
int session_send_transfer_profile(session* session);
// 1 when name has at most AGENT_REMOTE_HOST_NAME_MAX characters; else raises
// AGENT_MSG_HOST_NAME_TOO_LONG and returns 0.
int session_check_host_name_length(const char* name, const session_sinks* sinks);
void session_establish_data_channel(session* session, const char* port_text);
void session_activate(session* session);
void session_on_control_message(session* session, const char* line);
void session_on_stats_update(session* session, const char* text);
void session_on_agent_command(session* session, const char* text);
void session_on_slave_done(session* session, const char* text);
