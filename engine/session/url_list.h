#pragma once
// The URL list of a session: the servers to try, in order. Each entry is one
// protocol and a set of alternative addresses tried at the same time; each
// address is the server itself or a relay in front of it.
//
// URL: scheme "://" [server "@"] host [":" port], the scheme one of
// clang-format off
//   "http"   HTTP  port 80
//   "yzqwan" UDP   port 49221
//   "yzqtcp" TCP   port 49221
// clang-format on
// A line of url_list is one entry; its URLs are separated by "|" and the last
// URL of a line decides the entry's protocol.

#include "engine/session/session_record.h"

// Status of an address while its entry is being connected.
enum {
  CONNECT_IDLE = 0,
  CONNECT_IN_PROGRESS = 1,
  CONNECT_SUCCEEDED = 2,
  CONNECT_FAILED = 3,
  CONNECT_HANDSHAKE_FAILED = 4,
};

typedef struct connect_address {
  struct session* session;  // back pointers, re-pointed whenever the entry array moves
  struct url_list_entry* entry;
  struct channel* channel;                   // being connected, or NULL
  int status;                                // CONNECT_*
  int thread;                                // connector thread, -1 none
  char server[SESSION_SERVER_NAME_MAX + 1];  // the server the channel is meant for
  char relay[SESSION_SERVER_NAME_MAX + 1];   // the host contacted (the server when direct)
  int port;
} connect_address;

typedef struct url_list_entry {
  int protocol;            // TRANSPORT_TCP, TRANSPORT_UDP, TRANSPORT_HTTP
  char* name;              // the servers of the addresses joined by blanks
  char* connected_server;  // the server of the address that connected, or NULL
  int address_count;
  int connected_index;  // -1 none
  connect_address* addresses;
} url_list_entry;

// "TCP", "UDP", "HTTP" or "unknown".
const char* url_protocol_name(int protocol);

// Appends the entries of a url_list text: 1, or 0 after message 9023 (bad URL)
// or 41103 (no memory), or when the text holds no URL at all.
int url_list_parse(session* session, const char* text);
// Appends the entries of transport ("udp_then_tcp", "tcp", "udp") for one agent:
// 1, or 0 after message 9021, 9022 or 6163.
int agent_list_parse(session* session, const char* agent, const char* transport);
// Appends an entry with one direct address (agent, port 49221): the entry, or
// NULL when memory runs out.
url_list_entry* url_list_append_agent(session* session, const char* name, int protocol);

// Drops or converts the UDP entries unless allow_udp, then the HTTP entries
// unless allow_http: while more than one entry remains the entry is removed,
// the last one left becomes TCP (an HTTP one also port 49221).
void url_list_purge_fallbacks(session* session, int allow_udp, int allow_http);

// Frees every entry's name and addresses and the array.
void url_list_free(session* session);
