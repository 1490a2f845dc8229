#pragma once
// Reliable UDP transport: one UDP socket talking to one peer (a
// udptrans_session, with its own "UDP" and "timer" threads) and, multiplexed
// over it, up to 32 reliable byte streams (connections), each named by a
// one-byte id at either end. The engine connects; a server accepts sessions
// whose first transport connect its own listening socket received.
//
// Every operation returns -1 with errno set on failure.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "engine/transport/udptrans_trace.h"

typedef struct udptrans_session udptrans_session;

enum { UDPTRANS_MAX_CONNECTIONS = 32 };

// Options of udptrans_cntrl.
enum {
  UDPTRANS_OPT_SET_TRACE_MASK = 1,
  UDPTRANS_OPT_GET_TRACE_MASK = 2,
  UDPTRANS_OPT_GET_LOCAL_PORT = 3,
  UDPTRANS_OPT_DUMP_TRACE = 4,
  UDPTRANS_OPT_SET_RATE_CEILING = 5,
  UDPTRANS_OPT_GET_RATE_CEILING = 6,
  UDPTRANS_OPT_SET_RATE_FLOOR = 7,
  UDPTRANS_OPT_GET_RATE_FLOOR = 8,
  UDPTRANS_OPT_ADD_HOST_MAP = 9,
  UDPTRANS_OPT_SET_AGGRESSIVENESS = 10,
  UDPTRANS_OPT_GET_AGGRESSIVENESS = 11,
  UDPTRANS_OPT_GET_DATAGRAM_SIZE = 12,
  UDPTRANS_OPT_SET_DATAGRAM_SIZE = 13,
  UDPTRANS_OPT_GET_RECV_BUFFER = 14,
  UDPTRANS_OPT_SET_RECV_BUFFER = 15,
  UDPTRANS_OPT_GET_SEND_BUFFER = 16,
  UDPTRANS_OPT_SET_SEND_BUFFER = 17,
  UDPTRANS_OPT_GET_BURST_QUANTUM = 18,
  UDPTRANS_OPT_SET_BURST_QUANTUM = 19,
  UDPTRANS_OPT_GET_RECV_QUEUE_LIMIT = 20,
  UDPTRANS_OPT_SET_RECV_QUEUE_LIMIT = 21,
  UDPTRANS_OPT_GET_SEND_QUEUE_LIMIT = 22,
  UDPTRANS_OPT_SET_SEND_QUEUE_LIMIT = 23,
  UDPTRANS_OPT_GET_ACCEPT_REDIRECT = 24,
  UDPTRANS_OPT_SET_ACCEPT_REDIRECT = 25,
  UDPTRANS_OPT_GET_LOSS_TOLERANCE = 26,
  UDPTRANS_OPT_SET_LOSS_TOLERANCE = 27,
  UDPTRANS_OPT_GET_TICKLE_THRESHOLD = 28,
  UDPTRANS_OPT_SET_TICKLE_THRESHOLD = 29,
  UDPTRANS_OPT_GET_TICKLE_PERIOD = 30,
  UDPTRANS_OPT_SET_TICKLE_PERIOD = 31,
  UDPTRANS_OPT_SET_CANCEL = 32,
};

// What options 5 and 7 (rate ceiling and floor, bytes per second) and 27
// (loss tolerance, packets per 1000) take; other values are brought within.
enum {
  UDPTRANS_RATE_LEAST = 10200,
  UDPTRANS_RATE_MOST = 2040000000,
  UDPTRANS_LOSS_TOLERANCE_MOST = 500,
};

// Session states.
enum {
  UDPTRANS_IDLE = 0,
  UDPTRANS_CONNECTING = 1,
  UDPTRANS_WAIT_CONNECT_COMPLETE = 2,
  UDPTRANS_ACCEPTING = 3,
  UDPTRANS_WAIT_ACCEPT_COMPLETE = 4,
  UDPTRANS_PMTU_SERVER = 5,
  UDPTRANS_PMTU_CLIENT = 6,
  UDPTRANS_PMTU_CLIENT_RESULTS = 7,
  UDPTRANS_CONNECTED = 8,
  UDPTRANS_CLOSE_PENDING = 9,
  UDPTRANS_CLOSING = 10,
  UDPTRANS_CLOSE_WAIT = 11,
  UDPTRANS_TERMINATING = 12,
};

// Connection states.
enum {
  UDPTRANS_CONN_IDLE = 0,
  UDPTRANS_CONN_INITIALIZING = 1,
  UDPTRANS_CONN_LISTENING = 2,
  UDPTRANS_CONN_CONNECTING = 3,
  UDPTRANS_CONN_CONNECTED = 4,
  UDPTRANS_CONN_CLOSING = 5,
  UDPTRANS_CONN_CLOSE_WAIT = 6,
  UDPTRANS_CONN_CLOSED = 7,
};

// Host map entry (option 9): a name pattern and the address it stands for.
typedef struct udptrans_host_map_entry {
  char pattern[128];
  struct sockaddr_storage address;
} udptrans_host_map_entry;

typedef struct udptrans_stats {
  uint64_t packets_sent;
  uint64_t packets_resent;
  uint64_t packets_acked;
  uint64_t packets_received;
  uint64_t duplicates_received;
  uint64_t left_of_window;
  uint64_t right_of_window;
  uint64_t bytes_sent;
  uint64_t bytes_resent;
  uint64_t bytes_acked;
  uint64_t bytes_received;
  uint32_t send_window_full;
  uint32_t largest_receive_window;
  uint32_t largest_send_window;
  // Acks naming a packet never sent, naks naming one, or either with counts
  // or offsets outside the datagram: discarded.
  uint64_t acks_discarded;
  uint64_t naks_discarded;
  // The socket's receive buffer as the kernel counts it (the datagrams'
  // buffers and bookkeeping): what the largest receive window's datagrams
  // needed, and what the kernel granted. A socket granted less loses
  // datagrams whenever the session's thread falls behind.
  uint64_t recv_buffer_needed;
  uint64_t recv_buffer_granted;
} udptrans_stats;

// New idle session on a bound UDP socket (made non-blocking); capacity 1-32
// connection slots. On failure the socket is closed and NULL returned.
udptrans_session* udptrans_session_create(int sock, int capacity, udptrans_trace_fn trace_fn,
                                          void* trace_context, int close_socket_at_term);
// Connects to the peer; timeout_ms 0 returns -1 with EINPROGRESS at once,
// negative waits without limit. 0 when connected.
int udptrans_session_connect(udptrans_session* s, uint16_t peer_port, const char* peer_host,
                             const char* connect_tag, int timeout_ms);
// The accepting side: makes an idle session answer the transport connect
// `connect` (len bytes) that came from `from`, with connection 0 listening.
// The session's socket must reach that peer (a socket connected to it on the
// listening port). Waits until connected: 0; timeout_ms negative: no limit.
int udptrans_session_accept(udptrans_session* s, const uint8_t* connect, size_t len,
                            const struct sockaddr* from, socklen_t from_len, int timeout_ms);
// A listening socket's answer to a transport connect before any session is
// made for the peer, so that a spoofed connect costs no session: what an
// accepting session with default settings answers, with `initial_sq` (30
// bits the caller can tell again: random and kept, or a keyed hash of the
// connect when the peer's ack brings the connect back, see
// UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK) as its initial sequence. Its length in
// `out` (room for 2048 bytes), or 0 when a session would refuse the
// connect (answer it with a transport reset). `local_host`: the name the
// answer gives for this side (NULL: the local host name, looked up each call).
size_t udptrans_answer_connect(const uint8_t* connect, size_t len, uint32_t initial_sq,
                               const char* local_host, int local_port, uint8_t* out);
// 1 when `ack` is the handshake ack of a peer that got that answer: it names
// `initial_sq`, which a peer that never saw the answer cannot know.
int udptrans_ack_proves_answer(const uint8_t* connect, size_t len, uint32_t initial_sq,
                               const uint8_t* ack, size_t ack_len);
// udptrans_session_accept for a peer that proved so: the session takes the
// handshake up from the answer the listening socket sent and the peer's ack.
int udptrans_session_accept_answered(udptrans_session* s, const uint8_t* connect, size_t len,
                                     uint32_t initial_sq, const uint8_t* ack, size_t ack_len,
                                     const struct sockaddr* from, socklen_t from_len,
                                     int timeout_ms);
// The next connection the peer opened to connection 0 of an accepting
// session: its id, or -1 (ETIMEDOUT, or the session's error).
int udptrans_accept(udptrans_session* s, int timeout_ms);
// Ends a udptrans_session_accept or udptrans_accept waiting in another thread
// (ECONNABORTED), or one not begun yet; the session is of no further use.
void udptrans_session_abort_accept(udptrans_session* s);
// How often the transport connect is sent and how many times before the
// connect gives up with ETIMEDOUT (3000 ms and 11 unless set; at most 1024
// attempts). Idle sessions only.
int udptrans_set_connect_schedule(udptrans_session* s, int interval_ms, int attempts);
// Ends a connect still waiting for the peer's answer with ETIMEDOUT.
void udptrans_session_abort_connect(udptrans_session* s);
int udptrans_session_disconnect(udptrans_session* s, int linger_ms);
int udptrans_cntrl(udptrans_session* s, int option, int32_t* value);
int udptrans_create(udptrans_session* s);
int udptrans_connect(udptrans_session* s, int cid, int remote_cid);
int udptrans_recv(udptrans_session* s, int cid, void* buffer, int length);
int udptrans_send(udptrans_session* s, int cid, const void* bytes, int length);
int udptrans_select(udptrans_session* s, uint32_t* read_mask, uint32_t* write_mask,
                    int timeout_ms, int* abort_flag);
int udptrans_select_interrupt(udptrans_session* s, int* abort_flag);
int udptrans_set_connection_mode(udptrans_session* s, int cid, int mode);
int udptrans_get_connection_pending(udptrans_session* s, int cid);
int udptrans_get_connection_send_capacity(udptrans_session* s, int cid);
int udptrans_get_session_stats(udptrans_session* s, udptrans_stats* out);
int udptrans_destroy(udptrans_session* s, int cid);
void udptrans_term(udptrans_session* s);

// Observers for the binding and for tests.
int udptrans_session_state(udptrans_session* s);
int udptrans_session_error(udptrans_session* s);
// How long the peer of a running session has sent nothing, in ms (0 when
// not known).
int udptrans_session_silent_ms(udptrans_session* s);
int udptrans_connection_state(udptrans_session* s, int cid);
