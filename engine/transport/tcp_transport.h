#pragma once
// TCP transport: the protocol-1 entry of the transport operations table.
//
// A handle is one TCP session. connect makes an IPv4 stream socket for the
// server, connects it without blocking and waits in the session's own socket
// event context, where the completion callback and a 500 ms check timer watch
// the attempt against its deadline. Once connected, wait_for_events runs the
// same context to deliver the incoming and outgoing callbacks.
//
// Messages (through the sinks given to tcp_create):
// clang-format off
//   41300 "server='%s' err=%s"            the socket cannot be made
//   41301 "server='%s' port='%d' err=%s"  the connect fails or runs out of time
//   41302 "server='%s'"                   tcp_create runs out of memory
//   41303 "api='tcp_<operation>'"         an operation in the wrong state
// clang-format on

#include "engine/transport/transport.h"

// The TCP table: "tcp" and the operations below in slot order.
const transport_ops* tcp_get_ops(void);

// trace_context is a trace_object (trace.h); trace_fn only switches tracing on.
void* tcp_create(const char* server, int port, void* options, int trace_level,
                 transport_trace_fn trace_fn, void* trace_context, const session_sinks* sinks);
int tcp_connect(void* handle, struct sockaddr_storage* local_address, int timeout_ms);
BIO* tcp_get_bio(void* handle);
int tcp_register_incoming_callback(void* handle, transport_event_fn callback, void* arg);
int tcp_get_incoming_pending(void* handle);
int tcp_feign_incoming_event(void* handle);
int tcp_unregister_incoming_callback(void* handle);
int tcp_register_outgoing_callback(void* handle, transport_event_fn callback, void* arg);
int tcp_get_outgoing_send_capacity(void* handle);
int tcp_feign_outgoing_event(void* handle);
int tcp_unregister_outgoing_callback(void* handle);
void tcp_wait_for_events(void* handle);
void tcp_abort_events_wait(void* handle);
void tcp_destroy(void* handle);
void tcp_set_cancel(void* handle, int flag);
void tcp_abort_connect(void* handle);
int tcp_get_stats(void* handle, transport_stats* stats);
