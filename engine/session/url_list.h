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

#include "engine/runtime/session_sinks.h"
#include "engine/session/session_limits.h"

struct channel;
struct session_connector;

// Messages raised while the list is read (severity 0). The session raises
// 41101 as well when neither a URL list nor an agent list is configured, and
// 41103 when a certificate cannot be read for lack of memory.
enum {
  SESSION_MSG_AGENT_NO_MEMORY = 6163,
  SESSION_MSG_BAD_TRANSPORT = 9021,  // "transportProtocol='%s'"
  SESSION_MSG_BAD_AGENT = 9022,      // "agentList='%s'"
  SESSION_MSG_BAD_URL = 9023,        // "currentUrl='%s'"
  SESSION_MSG_INCOMPLETE_AGENTS = 41101,
  SESSION_MSG_CA_NO_MEMORY = 41103,  // also a failed allocation of the list
};

// Status of an address while its entry is being connected.
enum {
  CONNECT_IDLE = 0,
  CONNECT_IN_PROGRESS = 1,
  CONNECT_SUCCEEDED = 2,
  CONNECT_FAILED = 3,
  CONNECT_HANDSHAKE_FAILED = 4,
  CONNECT_REFUSED = 5,        // the server refused for a reason that holds
  CONNECT_NOT_LISTENING = 6,  // the TCP connection was refused
};

typedef struct connect_address {
  struct session_connector* connector;       // set when its connector thread starts
  struct url_list_entry* entry;              // re-pointed whenever the entry array moves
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

// The servers of a session (under the connector lock once connecting starts).
typedef struct url_list {
  int count;
  url_list_entry* entries;
  int next;                 // index of the next entry to try
  url_list_entry* current;  // the entry being connected, or NULL
  unsigned char cleanup_in_progress;
} url_list;

// "TCP", "UDP", "HTTP" or "unknown".
const char* url_protocol_name(int protocol);

// Appends the entries of a url_list text: 1, or 0 after SESSION_MSG_BAD_URL or
// SESSION_MSG_CA_NO_MEMORY, or SESSION_MSG_INCOMPLETE_AGENTS when the text
// holds no URL at all.
int url_list_parse(url_list* list, const session_sinks* sinks, const char* text);
// Appends the entries of transport ("udp_then_tcp", "tcp", "udp") for one
// agent: 1, or 0 after SESSION_MSG_BAD_TRANSPORT, SESSION_MSG_BAD_AGENT or
// SESSION_MSG_AGENT_NO_MEMORY.
int agent_list_parse(url_list* list, const session_sinks* sinks, const char* agent,
                     const char* transport);
// Appends an entry with one direct address (agent, port 49221): the entry, or
// NULL when memory runs out.
url_list_entry* url_list_append_agent(url_list* list, const char* name, int protocol);

// Drops or converts the UDP entries unless allow_udp, then the HTTP entries
// unless allow_http: while more than one entry remains the entry is removed,
// the last one left becomes TCP (an HTTP one also port 49221).
void url_list_purge_fallbacks(url_list* list, const session_sinks* sinks, int allow_udp,
                              int allow_http);

// Frees every entry's name and addresses and the array.
void url_list_free(url_list* list);
