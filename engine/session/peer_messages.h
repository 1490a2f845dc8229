#pragma once
// What the session and the running agent tell each other on the control
// channel besides the data: a statistics line from each side every
// statistics period, the agent's commands (broker commands and the final
// "complete <code>"), its escape-prefixed control messages (name collisions)
// and "slave_done: " when its side is over.
//
// The statistics line of this side, one line of at most 1024 bytes:
// clang-format off
//   download  "stats_update:" " tgtflbytes=<received>"  (always, even 0)
//   upload    "stats_update:" then, each only when not 0, in this order:
//             tgtflbytes crntbwthrtl te pe tf td tb ft dt fs ds fbdatskp
//             nwrecvd nwsent nwacked, and " initbwthrtl=0" in the first line only
// clang-format on

#include "engine/runtime/sev.h"
#include "engine/session/session.h"

enum {
  PEER_STATS_LINE_SIZE = 1024,
  PEER_NUMBER_MAX = 31,  // characters of a number in a received statistics line
};

enum {
  PEER_MSG_BAD_COMPLETE = 41133,  // "cmd='%s'"
  PEER_MSG_NOTHING_FOUND = 41029,
};

// Queues this side's statistics line on the control channel; nothing once
// the transfer has ended. Takes the stats lock, then the control lock.
void session_send_stats_update(session* session);
// Arms the one-shot statistics timer on the session's event loop; it re-arms
// itself until the transfer ends. Called with the control lock held.
void peer_stats_timer_register(session* session);
void peer_stats_timer_callback(void* session, sevTimer* timer, sevContext* context);

// The agent's lines (text after the prefix). All but the control message
// take the stats lock and are called without the control lock, which they
// take only inside it.
void session_on_control_message(session* session, const char* line);
void session_on_stats_update(session* session, const char* text);
void session_on_agent_command(session* session, const char* text);
void session_on_slave_done(session* session, const char* text);
