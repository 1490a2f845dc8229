#pragma once
// Control connection: the session's one control channel to a transfer server.
// The transfer library calls session_connect_control_channel once per URL-list
// entry until one succeeds. Within an entry every address is tried at the same
// time, one connector thread per address; the first to connect becomes the
// control channel and is logged on. The others keep running until the entry is
// cleaned up (next call, or session termination).

#include "engine/runtime/prop_table.h"
#include "engine/session/session.h"

// Results of session_connect_control_channel.
enum {
  CONNECT_RESULT_CONNECTED = 0,
  CONNECT_RESULT_TRY_NEXT = 1,  // this entry failed
  CONNECT_RESULT_EXHAUSTED = 2,
  CONNECT_RESULT_GIVE_UP = 3,  // TLS handshake or logon refused
  // The server refused for a reason that holds (a mode it does not allow).
  CONNECT_RESULT_REFUSED = 4,
  // Instead of CONNECT_RESULT_EXHAUSTED: every address of every entry refused
  // the TCP connection; nothing listens there.
  CONNECT_RESULT_NOT_LISTENING = 5,
};

// Messages raised here (severity 0).
enum {
  CONNECT_MSG_LOGON_FAILED = 41110,
  CONNECT_MSG_NO_THREAD = 41134,
  CONNECT_MSG_TIMED_OUT = 41135,
  CONNECT_MSG_CHANNEL_FAILED = 41137,
  CONNECT_MSG_BAD_PROXY_HOST = 41142,
  CONNECT_MSG_BAD_PROXY_PORT = 41143,
};

enum {
  CONNECT_LOGON_TIMEOUT_MS = 60000,
  CONNECT_STOP_RECHECK_MS = 100,    // session_stop_connecting looks again this often
  CONNECT_TIMEOUT_MIN = 15,         // seconds
  CONNECT_HTTP_TIMEOUT_FACTOR = 3,  // an HTTP tunnel takes longer to come up
  CONNECT_PROXY_HOST_MAX = 127,     // characters of http.proxy_host
};

// Stores the connect time-out under the control lock: -1 (no limit) for a
// negative value, 15 for 0..15, the value from 16 up.
void session_set_connect_timeout(session* session, int seconds);

// Connects the next URL-list entry. parameters becomes the session's (freed
// with it, or when a later call passes another table). Returns a
// CONNECT_RESULT_*; the caller repeats while it gets CONNECT_RESULT_TRY_NEXT.
int session_connect_control_channel(session* session, prop_table* parameters);

// The completion code of an attempt whose connect ended with `result`:
// SESSION_EXIT_AUTHENTICATION when a TLS handshake or the logon failed,
// SESSION_EXIT_AUTHORIZATION for a refusal that holds, SESSION_EXIT_CONNECTION
// when nothing listens, SESSION_EXIT_CONNECT_FAILED when no server answered
// in time or every connection was lost before its logon ended (the messages
// say which), and SESSION_EXIT_SUCCESS for a connected channel. Inline: the
// transfer library's core reads it without the session library.
static inline int session_connect_exit_code(int result) {
  switch (result) {
    case CONNECT_RESULT_CONNECTED: return SESSION_EXIT_SUCCESS;
    case CONNECT_RESULT_GIVE_UP: return SESSION_EXIT_AUTHENTICATION;
    case CONNECT_RESULT_REFUSED: return SESSION_EXIT_AUTHORIZATION;
    case CONNECT_RESULT_NOT_LISTENING: return SESSION_EXIT_CONNECTION;
    default: return SESSION_EXIT_CONNECT_FAILED;
  }
}

// Ends the connector threads of the entry being connected, closes their
// channels and forgets the entry. Nothing when no entry is current.
void session_cleanup_entry(session* session);

// For session_terminate: cuts short a session_connect_control_channel running
// on another thread (its connectors' waits and its logon) and waits until it
// has returned; no later call starts an entry.
void session_stop_connecting(session* session);

// Thread body for one address (a connect_address*); returns 0.
int control_channel_connector_thread(void* address);

// Transport failure callback of the logged-on control channel (argument: the
// session): raises 41137 and ends the transfer with SESSION_EXIT_COMMUNICATION.
void control_channel_failure_callback(void* session);

// Trace name of an address status ("undefined" outside 0..6; "" for idle).
const char* connect_status_name(int status);
