#pragma once
// Engine channel: the engine's connection to one process on a transfer
// server. The control channel ("control") carries text lines to the process
// controller and later the remote agent; the data channel ("data") carries
// data elements. A channel runs on one transport of the transport operations
// table, with TLS over it, and brings itself up with the process controller
// (connect line, TLS handshake, logon) before anything else uses it.
//
// Each connected channel has an event-wait thread that runs the transport's
// event loop; the initialisation exchange and the data path's callbacks run
// on it. The data path (channel_io.cpp) is the second half of this header:
// reading, the outgoing queues and the bandwidth limit.
//
// Traces go through the trace sink of the session sinks, numbered messages
// through its message sink (msg_emit with the session's message system).

#include <openssl/types.h>
#include <stdint.h>

#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/wire/data_element.h"
#include "engine/transport/transport.h"
#include "engine/transport/udp_transport.h"

typedef struct channel channel;

// Channel states.
enum {
  CH_IDLE = 0,
  CH_INITIALIZING = 1,
  CH_SSL_HANDSHAKE = 2,
  CH_CONNECTED = 3,
  CH_LOGGING_ON = 4,
  CH_AUTHENTICATING = 5,
  CH_LOGGED_ON = 6,
  CH_SHUTTING_DOWN = 7,
};

enum {
  CHANNEL_PROTOCOL_VERSION = 24,  // announced in the logon's user line
  CHANNEL_PROXY_TEXT_MAX = 256,
};

// Authentication modes of channel_create; modes above none need an SSL
// context, and nothing but that check depends on them.
enum {
  CHANNEL_AUTH_NONE = 0,
  CHANNEL_AUTH_SERVER = 1,  // the mode of the control and data channels
  CHANNEL_AUTH_MAX = 3,
};

// Numbered messages raised by the channel (severity 0 unless noted).
enum {
  CHANNEL_MSG_NOT_LOGGED_ON_READ = 41000,  // severity 3
  CHANNEL_MSG_NOT_LOGGED_ON_WRITE = 41002,
  CHANNEL_MSG_PASSWORD_ENCRYPTION = 41009,
  CHANNEL_MSG_NO_MEMORY = 41010,
  CHANNEL_MSG_UNEXPECTED_LINE = 41011,
  CHANNEL_MSG_NO_MESSAGE_MEMORY = 41014,
  CHANNEL_MSG_NO_PQZ_MEMORY = 41016,
  CHANNEL_MSG_BAD_PROTOCOL = 41019,
  CHANNEL_MSG_CONNECT_NOT_IDLE = 41020,
  CHANNEL_MSG_EVENT_LOOP_ENDED = 41021,
  CHANNEL_MSG_LOGON_NOT_CONNECTED = 41022,
  CHANNEL_MSG_INIT_ABORTED = 41023,
  CHANNEL_MSG_RENEGOTIATE_REFUSED = 41025,
  CHANNEL_MSG_LOGIN_REJECTED = 41027,
  CHANNEL_MSG_AGENT_ERROR = 60016,
};

// Caller's incoming and failure callbacks: callback(argument), on the
// event-wait thread, with the channel lock released.
typedef void (*channel_callback_fn)(void* argument);

// A new idle channel, or NULL. Authentication mode CHANNEL_AUTH_*; encryption
// mode CHANNEL_ENCRYPT_* (channel_ssl.h), announced as "high", "none" and
// "off" (TLS for the handshake only). Names are copied; the SSL context and sinks are borrowed.
// transport_trace_fn and its context go unchanged to the transport.
channel* channel_create(const char* type_name, const char* server_name, int authentication_mode,
                        int encryption_mode, SSL_CTX* ssl_context,
                        transport_trace_fn transport_trace_fn, void* transport_trace_context,
                        const session_sinks* sinks);

// The HTTP proxy ("host:port", at most 256 characters kept) for an HTTP tunnel.
void channel_set_http_proxy(channel* ch, const char* proxy);

// The UDP options (copied) for a channel over the reliable UDP transport.
void channel_set_udp_options(channel* ch, const udp_options* options);

// Connects the transport to host:port with protocol TRANSPORT_TCP, _UDP or
// _HTTP (transport.h), starts the event-wait thread and runs the exchange up
// to the TLS handshake.
// timeout_ms 0 or less: no limit. properties: the session's parameter table
// (borrowed); connection information is added to it and it becomes the PQZ
// parameter block. 1 when connected (a UDP data channel: logged on), else 0;
// a failed channel is left for channel_close.
int channel_connect(channel* ch, const char* host, int port, int protocol, int timeout_ms,
                    prop_table* properties);

// Logs on to the process controller; the password travels only RSA-encrypted
// with the server certificate's key. timeout_ms 0 or less: no limit. 1 when
// logged on.
int channel_logon(channel* ch, const char* user, const char* password, int timeout_ms);

// Called once when the transport's event loop ends while the channel is not
// shutting down.
void channel_set_failure_callback(channel* ch, channel_callback_fn callback, void* argument);

// -1 below the connected state, else the version the process controller
// announced (0 when none).
int channel_get_peer_version(channel* ch);

// Why a connect or logon failed, where that is known.
enum {
  CHANNEL_REFUSAL_NONE = 0,
  // Refused (UDP: told by ICMP), no route to it, or its name not found.
  CHANNEL_REFUSAL_NOT_LISTENING = 1,
  CHANNEL_REFUSAL_LATER = 2,          // the server refused this time ("... try again later")
  // The server refused for a reason that holds (a mode it does not allow).
  CHANNEL_REFUSAL_FINAL = 3,
  // The connection ended (closed, reset, or silent past the time-out) before
  // the exchange did, in the TLS handshake too: another attempt may do better.
  CHANNEL_REFUSAL_LOST = 4,
};
int channel_refusal(channel* ch);

// 1 when a TLS handshake was attempted on the channel and did not succeed,
// other than by losing the connection (CHANNEL_REFUSAL_LOST).
int channel_ssl_handshake_failed(channel* ch);

// Logged on only: later reads and writes bypass TLS (the peer ended it).
void channel_ssl_suspend(channel* ch);
// A new TLS handshake on the same connection (not in encryption mode 2);
// timeout_s 0 or less: no limit. 1 on success; a failure shuts the channel down.
// The handshake holds no lock while it waits: a shutdown, close or queued line
// from another thread goes ahead meanwhile.
int channel_ssl_renegotiate(channel* ch, int timeout_s);

// Logged on: shutting down, callbacks disabled with reason.
void channel_shutdown(channel* ch, const char* reason);
void channel_set_cancel(channel* ch);

// From another thread while connect or logon waits: cuts every wait short (the
// TCP connect, the TLS handshake, the wait for the server's lines), whatever
// the time-out. Lasting: a later connect or logon fails at once, and the
// channel is then only good for channel_close.
void channel_abort_initialization(channel* ch);

// Stops the channel's threads, closes the transport and frees the channel. A
// connect or logon that waits (a TLS handshake included) is cut short and
// returns first.
void channel_close(channel* ch);

// The transport's statistics: 1, or 0 with the record untouched.
int channel_get_transport_stats(channel* ch, transport_stats* stats);

// 1 when line is a process-controller error line ("xvq_pc: "), which is then
// reported; else 0.
int channel_process_controller_line(channel* ch, const char* line);

// Printed name of a state ("unknown" above 7).
const char* channel_state_name(int state);

// The server identity check of the channels: on unless the property
// certificatevalidate of properties is "no" (any case). 1 on, 0 off.
int channel_certificate_validation(prop_table* properties);

// ---- Data path ----
// Text lines and bytes read through the channel's 2048-byte line buffer, the
// outgoing queues of text messages and data elements, the callbacks the
// transport runs on the channel's event-wait thread, and the bandwidth limit
// of a data channel. Reads and queuing need a logged-on channel, except the
// _locked / queue variants, which the channel's own initialisation exchange
// uses.

enum {
  CHANNEL_LINE_SIZE = 2048,  // line buffer and line record text
};

// Results of the line readers.
enum {
  CHANNEL_READ_EOF = -1,
  CHANNEL_READ_PARTIAL = -2,  // no line end yet; the bytes read are in the buffer
  CHANNEL_READ_ERROR = -3,    // *error holds the engine error code
  CHANNEL_READ_CUT = -4,      // buffer too small or line cut
};

// A line being assembled over several reads; reused through the channel's free list.
typedef struct channel_line_record {
  struct channel_line_record* next;
  char* write_position;  // into text
  int room;              // bytes left, CHANNEL_LINE_SIZE when fresh
  int length;            // bytes so far
  char text[CHANNEL_LINE_SIZE + 1];
} channel_line_record;

// Bytes from the line buffer first, else straight from the transport: bytes
// read, 0 at end of file, -1 with *error (EAGAIN, socket kind, when it would block).
int channel_read(channel* ch, void* buffer, int size, uint32_t* error);
// One line into buffer (terminated, line end removed): its length, or a
// CHANNEL_READ_* result. CR LF, CR, LF and NUL end a line.
int channel_readline(channel* ch, char* buffer, int size, uint32_t* error);
// The same for callers that hold the channel lock; no state test.
int channel_readline_locked(channel* ch, char* buffer, int size, uint32_t* error);

// A fresh record (room CHANNEL_LINE_SIZE) from the free list, or new; NULL
// when memory is short.
channel_line_record* channel_line_record_get(channel* ch);
void channel_line_record_put(channel* ch, channel_line_record* record);

// Queues a text (sent as it is: the caller ends it with a line feed). 1 queued;
// 0 when not logged on, after a write failure (discarded) or without memory.
int channel_enqueue_message(channel* ch, const char* text);
// The same for a text holding a secret: traces show `shown` instead.
int channel_enqueue_secret(channel* ch, const char* text, const char* shown);
// The same without the state test, for callers that hold the channel lock.
int channel_queue_message(channel* ch, const char* text);
// 1 when no queued text is left to write: all were written, or the channel
// can write no more (not logged on, or a write failed).
int channel_messages_sent(channel* ch);

// Queues a data element whose cursor and remaining count are set; it goes
// back to the pool once written. 1, or 0 when not logged on.
int channel_enqueue_data_element(channel* ch, data_element* element);
// Switches a logged-on channel with no text in flight to data elements, for
// good: 1, else 0.
int channel_set_data_element_mode(channel* ch, data_element_pool* pool);

// On the channel's event-wait thread: writes the queued data elements as far
// as the transport takes them now, so that a reader that keeps the thread
// busy does not hold the channel's writes back.
void channel_write_queued(channel* ch);

// Logged on: callback(argument) whenever the channel is readable.
void channel_enable_incoming(channel* ch, channel_callback_fn callback, void* argument);
void channel_disable_incoming(channel* ch, const char* reason);
// Another incoming callback when bytes wait.
void channel_feign_incoming(channel* ch);

// Bytes per second for data elements (0 or less: unlimited); starts the
// bandwidth thread on first use. 1, or 0 unless logged on in data element mode.
int channel_set_bandwidth(channel* ch, int bytes_per_second);
