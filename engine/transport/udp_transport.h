#pragma once
// UDP transport: the protocol-2 entry of the transport operations table.
//
// A handle is one reliable UDP session (udptrans.h) with one connection.
// connect makes the session reach the server, directly or through a relay
// (the host map sends every datagram to the relay while the server's name and
// port travel in the transport connect); get_bio connects the connection to
// the server's remote connection id and wraps it in a "udp_transport" BIO;
// wait_for_events turns udptrans_select into the channel's callbacks.
//
// Messages (through the sinks given to udp_create):
// clang-format off
//   41500 "server='%s' err=%s"            the socket or the connection cannot be made
//   41501 "server='%s' err=%s"            the session cannot be made or set up
//   41502 "server='%s' port='%d' err=%s"  the session connect fails
//   41504 "server='%s' err=%s"            the connection connect fails
//   41505 "server='%s'"                   out of memory
//   41506 "err='%s'"                      udptrans_select fails otherwise
//   60065 "type='server' host='%s' sec='%d'"  the server stopped answering
//   41149 "type='UDP' server='%s'"        the server reset the session
//   41507 "api='udp_<operation>'"         an operation in the wrong state
//   41508 "server='%s'"                   no options record
//   41509 "server='%s' relay='%s'"        the relay's name does not resolve
// clang-format on

#include <stdint.h>

#include "engine/runtime/prop_table.h"
#include "engine/transport/transport.h"

enum { UDP_OPTIONS_HOST_SIZE = 128, UDP_OPTIONS_TAG_SIZE = 64 };

// What the session tells the UDP transport (the transport options of a UDP channel).
typedef struct udp_options {
  char server_host[UDP_OPTIONS_HOST_SIZE];  // the server the session is for
  int32_t server_port;            // the port the transport connect names
  int32_t remote_connection_id;   // the server-side connection to connect to (0-255)
  uint64_t rate_ceiling;          // bytes per second, 0 = none
  uint64_t rate_floor;            // bytes per second, 0 = none
  int32_t datagram_size;          // IP MTU - 28; 0 or less: path MTU discovery
  // The sender's rate control on a lossy link: aggressiveness (0 low, 1
  // medium, 2 high) when aggressiveness_set, and the loss tolerance in
  // packets per 1000 (0 = the transport's default for the aggressiveness).
  int32_t aggressiveness_set;
  int32_t aggressiveness;
  int32_t loss_tolerance;
  // The tag the transport connect carries (at most 63 characters); empty: a
  // random one. A UDP data channel names its key's first half here.
  char connect_tag[UDP_OPTIONS_TAG_SIZE];
} udp_options;

// The sending side's settings as a client names them in its properties: the
// engine reads them for its own sending, and a server for what it sends to
// that client. Rates in bytes per second and the loss tolerance in packets
// per 1000 are decimal numbers (0: none, or the aggressiveness' default).
#define UDP_PROPERTY_CEILING PROP_ENGINE_PREFIX "udp.ceiling"
#define UDP_PROPERTY_FLOOR PROP_ENGINE_PREFIX "udp.floor"
#define UDP_PROPERTY_AGGRESSIVENESS PROP_ENGINE_PREFIX "udp.aggressiveness"
#define UDP_PROPERTY_LOSS_TOLERANCE PROP_ENGINE_PREFIX "udp.loss_tolerance"

// "low", "medium" or "high" in any case, or "0", "1" or "2": 0, 1 or 2;
// -1 for anything else.
int udp_aggressiveness_from_text(const char* text);
// The word of an aggressiveness of 0 to 2.
const char* udp_aggressiveness_word(int aggressiveness);

// The UDP table: "udp" and the operations below in slot order.
const transport_ops* udp_get_ops(void);

// server/port: the host and port datagrams go to (the relay, or the server
// itself). options: the udp_options record (required). trace_fn is called as
// trace_fn(trace_context, format, ...).
void* udp_create(const char* server, int port, void* options, int trace_level,
                 transport_trace_fn trace_fn, void* trace_context, const session_sinks* sinks);
int udp_connect(void* handle, struct sockaddr_storage* local_address, int timeout_ms);
BIO* udp_get_bio(void* handle);
int udp_register_incoming_callback(void* handle, transport_event_fn callback, void* arg);
int udp_get_incoming_pending(void* handle);
int udp_feign_incoming_event(void* handle);
int udp_unregister_incoming_callback(void* handle);
int udp_register_outgoing_callback(void* handle, transport_event_fn callback, void* arg);
int udp_get_outgoing_send_capacity(void* handle);
int udp_feign_outgoing_event(void* handle);
int udp_unregister_outgoing_callback(void* handle);
void udp_wait_for_events(void* handle);
void udp_abort_events_wait(void* handle);
void udp_destroy(void* handle);
void udp_set_cancel(void* handle, int flag);
void udp_abort_connect(void* handle);
int udp_get_stats(void* handle, transport_stats* stats);
