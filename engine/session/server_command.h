#pragma once
// Server command connection and load-balancer probe. A transfer server
// address may stand for a load-balanced group: before the control channel is
// opened, LBProbe asks each address of the first URL-list entry in turn, over
// a short-lived TCP connection (TLS when the server asks for it), for the
// host name of the server that answers, and points the whole URL list at it.
//
// Exchange (every line ends with "\n"):
// clang-format off
//   engine -> server  "serverconnect"                  direct address
//   engine -> server  "connect <server> pqz high"      relayed address
//   server -> engine  "initiateSSLhandshake"           optional; TLS follows and the
//                                                      engine sends over it
//   engine -> server  "{ \"command\" : \"hostinfo\" }"  (27 bytes with the line feed)
//   server -> engine  {"hostinfo":{"hostname":"<name>"}}, within 1023 bytes
// clang-format on

#include <openssl/types.h>
#include <stddef.h>

#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/transport/transport.h"

struct session;

// Exit codes of an exchange and of the probe.
enum {
  SVR_CONNECT_AUTHENTICATION = 15,  // the TLS handshake failed
  SVR_CONNECT_COMMUNICATION = 38,   // a read or the hostinfo send failed (retried)
  SVR_CONNECT_PROBE_FAILED = 63,    // anything else (not retried)
};

enum {
  SVR_CONNECT_RECEIVE_MAX = 1023,
  SVR_CONNECT_TIMEOUT_MS = 60000,
  SVR_CONNECT_CONNECT_TIMEOUT_MS = 30000,
  SVR_CONNECT_HOST_NAME_MAX = 127,
  SVR_CONNECT_LABEL_MAX = 63,  // characters of one label of a DNS name
  SVR_CONNECT_MSG = 60148,
};

typedef struct svr_connect_info svr_connect_info;

// NULL when memory runs out. properties: "ssltrace" is read.
svr_connect_info* svr_connect_info_new(SSL_CTX* ssl_context, const session_sinks* sinks,
                                       prop_table* properties, transport_trace_fn trace_fn,
                                       void* trace_context);
// One exchange with the server behind `contacted_host`:port: 0 when a host
// name was received, else 15, 38 or 63.
int svr_connect_probe(svr_connect_info* info, const char* server, int port,
                      const char* contacted_host);
// The host name of the last exchange ("" when none), cut to size - 1 characters.
void svr_connect_get_hostname(svr_connect_info* info, char* buffer, size_t size);
// From any thread: ends the exchange in progress (63) and every later one at once.
void svr_connect_cancel(svr_connect_info* info);
void svr_connect_close(svr_connect_info* info);
void svr_connect_info_free(svr_connect_info* info);

// Whether text is a DNS name or an address text of at most 127 characters.
int svr_connect_host_name_ok(const char* text);

// Probes the session's first URL-list entry (up to three passes while the
// result is 38) and, on an answer with a usable host name, rewrites every
// entry and address to it: 0, or 15, 38, 63. Runs on the caller's thread.
int LBProbe(struct session* s);
// From another thread: a running LBProbe of s ends soon with 63.
void LBProbe_cancel(struct session* s);
