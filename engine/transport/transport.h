#pragma once
// Transport operations table: how channels and the server command connection
// reach a transport without knowing which one it is.
//
// Each protocol has one static, read-only `transport_ops` table, returned by
// its accessor; nothing is registered at run time.
//
// clang-format off
//   code  accessor       name
//   1     tcp_get_ops    "tcp"
//   2     udp_get_ops    "udp"
//   3     http_get_ops   "http"
// clang-format on
//
// Rules every transport keeps:
// - Each handle has one engine lock (thread.h), taken without time-out by every
//   operation except abort_connect, and released around every blocking wait and
//   every callback: callbacks never run with it held.
// - The incoming and outgoing callbacks run only on the thread that runs the
//   transport's event loop (inside wait_for_events; for TCP also inside
//   connect when a callback was registered before it).
// - An operation called in the wrong state (not connected, or being destroyed)
//   posts the protocol's incorrect-state message with "api='<proto>_<op>'" and
//   returns false, -1 or null as its result type gives.
// - Messages go through the message sink of the session_sinks record given to
//   create, severity 0, empty source and source information.

#include <stdint.h>
#include <sys/socket.h>

#include "engine/runtime/session_sinks.h"

struct bio_st;
typedef struct bio_st BIO;

// Protocol codes.
enum {
  TRANSPORT_TCP = 1,
  TRANSPORT_UDP = 2,
  TRANSPORT_HTTP = 3,
};

// Incorrect-state message of each protocol.
enum {
  TRANSPORT_MSG_TCP_INCORRECT_STATE = 41303,
  TRANSPORT_MSG_HTTP_INCORRECT_STATE = 41404,
  TRANSPORT_MSG_UDP_INCORRECT_STATE = 41507,
};

// Incoming / outgoing callback. arg is the argument given at registration.
typedef void (*transport_event_fn)(void* arg);

// printf-style trace function: (trace context, format, arguments...).
typedef int (*transport_trace_fn)(void* context, const char* format, ...);

// Transport statistics (filled by the UDP transport): the first eleven
// counters of the reliable UDP session statistics, in the same order.
typedef struct transport_stats {
  uint64_t packets_sent;        // session packets sent for the first time
  uint64_t packets_resent;
  uint64_t packets_acked;       // acknowledged by the peer
  uint64_t packets_received;    // every packet of the data path, duplicates included
  uint64_t duplicates_received;
  uint64_t left_of_window;      // received left of the receive window
  uint64_t right_of_window;     // received right of the receive window
  uint64_t bytes_sent;          // datagram bytes sent for the first time
  uint64_t bytes_resent;
  uint64_t bytes_acked;
  uint64_t bytes_accepted;      // accepted into the receive window
} transport_stats;

// 18 entries in this order; every operation but create takes the handle first.
typedef struct transport_ops {
  // 0: protocol name ("tcp", "udp", "http").
  const char* name;
  // 1: copies the server name and prepares without connecting. options: not
  // read by TCP; the relay record for UDP; "host:port" of the proxy for HTTP.
  // trace_fn NULL: no tracing. On failure posts a message and returns NULL.
  void* (*create)(const char* server, int port, void* options, int trace_level,
                  transport_trace_fn trace_fn, void* trace_context, const session_sinks* sinks);
  // 2: blocks until connected, failed or cut short; 1 only when connected, and
  // then local_address holds the local socket address. A time-out of 0 or less
  // means no deadline. Refused when already connected or being destroyed.
  // TCP: a failure leaves errno at the reason of the last attempt.
  int (*connect)(void* handle, struct sockaddr_storage* local_address, int timeout_ms);
  // 3: a new transport BIO over the connected transport, close-on-free off
  // (freeing the BIO leaves the transport open); NULL when not connected.
  BIO* (*get_bio)(void* handle);
  // 4: while wait_for_events runs, callback(arg) whenever data can be read.
  int (*register_incoming_callback)(void* handle, transport_event_fn callback, void* arg);
  // 5: bytes ready to be read; -1 in the wrong state.
  int (*get_incoming_pending)(void* handle);
  // 6: makes wait_for_events call the incoming callback once.
  int (*feign_incoming_event)(void* handle);
  // 7: drops the incoming callback; 1.
  int (*unregister_incoming_callback)(void* handle);
  // 8: while wait_for_events runs, callback(arg) whenever data can be written.
  int (*register_outgoing_callback)(void* handle, transport_event_fn callback, void* arg);
  // 9: bytes that may be sent now; -1 when the transport sets no limit.
  int (*get_outgoing_send_capacity)(void* handle);
  // 10: makes wait_for_events call the outgoing callback once.
  int (*feign_outgoing_event)(void* handle);
  // 11: drops the outgoing callback; 1.
  int (*unregister_outgoing_callback)(void* handle);
  // 12: runs the transport's event loop on the calling thread, dispatching the
  // callbacks, until abort_events_wait or an error.
  void (*wait_for_events)(void* handle);
  // 13: makes the running wait_for_events return.
  void (*abort_events_wait)(void* handle);
  // 14: forces every thread out of wait_for_events and connect, releases the
  // transport and frees the handle.
  void (*destroy)(void* handle);
  // 15: the transport's cancel flag (UDP only).
  void (*set_cancel)(void* handle, int flag);
  // 16: cuts short a connect in progress.
  void (*abort_connect)(void* handle);
  // 17: fills the statistics record: 1, or 0 with the record untouched.
  int (*get_stats)(void* handle, transport_stats* stats);
} transport_ops;

// Table accessors; each transport defines its own.
const transport_ops* tcp_get_ops(void);
const transport_ops* udp_get_ops(void);
const transport_ops* http_get_ops(void);

// Posts the incorrect-state message `id` through sinks with the parameter text
// "api='<protocol>_<operation>'". Does nothing without a message sink.
void transport_post_incorrect_state(const session_sinks* sinks, unsigned int id,
                                    const char* protocol, const char* operation);
