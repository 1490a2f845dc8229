#pragma once
// Bringing up the data channel once the agent has named its data port. The
// data channel is opened over the protocol of the connected URL-list entry,
// logged on (TCP and HTTP) and pointed at the agent's port with
// "agent_portconnect <port>"; what it then brings in is data_channel_incoming's.
//
// A UDP data channel does not log on: it names the port in its transport
// connect. When the agent named a key ("data_channel_key: <64 hex digits>",
// asked for with XVQ_DATA_CHANNEL_KEY=REQUESTED), the connect carries the
// key's first 32 digits as its tag and the channel's first line, inside TLS,
// is "data_channel_key <the last 32 digits>": the server hands the transfer
// only to a channel that knows both. Without a key (an older server) the
// channel goes as before.

#include "engine/session/session.h"
#include "engine/session/url_list.h"

enum {
  DATA_CHANNEL_CONNECT_TIMEOUT_MS = 60000,
  DATA_CHANNEL_POOL_BUFFERS = 32,  // input and output buffers each
};

enum {
  DATA_CHANNEL_MSG_CONNECT_FAILED = 41111,  // "server='%s'"
};

// Where the connected control channel went: a copy of the current URL-list
// entry's connected address.
typedef struct data_channel_address {
  int protocol;  // TRANSPORT_*
  int index;     // of the address in its entry
  char server[SESSION_SERVER_NAME_MAX + 1];
  char relay[SESSION_SERVER_NAME_MAX + 1];  // the host contacted; the server when direct
  int relayed;
  int port;  // of the process controller at that address
} data_channel_address;

// 1 with *out filled, or 0 when no address of the current entry is connected.
int session_current_address(session* session, data_channel_address* out);

// Opens the data channel to the process controller the control channel
// reached and points it at the agent's data port (the text after
// "data_channel_port: "). Called on the control channel's incoming callback
// with the control lock held; the lock is given up while the channel
// connects and logs on, and a termination meanwhile cuts that short. A
// failure ends the transfer.
void session_establish_data_channel(session* session, const char* port_text);
