#pragma once
// This file is private to the reliable UDP transport (udptrans_*.cpp): the
// session and connection records and the calls its files share.
//
// One session lock guards everything below except the tracer, which has its
// own lock. The clock and the datagram socket are reached only through the
// session's udptrans_env, so that a simulator can run the protocol in
// virtual time.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "engine/runtime/freelist.h"
#include "engine/transport/udptrans.h"
#include "engine/transport/udptrans_trace.h"
#include "engine/wire/udptrans_packet.h"

enum {
  UDPTRANS_DGB_CHUNK = 64,        // buffers per allocation
  UDPTRANS_DGB_MAX = 724 * 1000,  // buffers per session
  UDPTRANS_ACK_RECORDS = 1024,
  UDPTRANS_RECV_CAPACITY = 100000,   // slots right of the next expected sequence
  UDPTRANS_SEND_CAPACITY = 100000,   // packets sent and not yet acknowledged
  UDPTRANS_MAX_TRANSMISSIONS = 500,  // of one packet before the session gives up
  UDPTRANS_LOSS_REPORTS = 1024,      // loss ranges waiting for their resend
  UDPTRANS_SEND_BATCH = 64,          // datagrams handed to the socket in one call
  UDPTRANS_RECV_BATCH = 32,          // datagrams taken from the socket in one call
  UDPTRANS_NAK_RECORDS = 256,        // naks sent and not yet repaired
  UDPTRANS_RATE_INTERVALS = 1000,
  UDPTRANS_QUICKSTART_BURST = 32,
  UDPTRANS_INITIAL_WINDOW = 128,
  UDPTRANS_MAX_WINDOW = 99999,
  UDPTRANS_DEFAULT_PAYLOAD = 1024,
  UDPTRANS_PMTU_PEER_PAYLOAD = 1430,
  UDPTRANS_BANDWIDTH_SENT = 4000,
};

static const int64_t UDPTRANS_MIN_RTT_US = 20000;
static const int64_t UDPTRANS_QUIET_US = 3000000;  // next send time when nothing is due
// Most a late send step makes up, and at most half the round trip:
// what is made up goes out above the rate and waits in the path's queue.
static const int64_t UDPTRANS_CATCH_UP_US = 20000;
static const int64_t UDPTRANS_ACK_PERIOD_US = 10000;
static const int64_t UDPTRANS_MAX_PEER_RTT_US = 30000000;  // a peer's claim beyond is not believed
static const int64_t UDPTRANS_CHALLENGE_GAP_US = 250000;
// A connect ends as refused once this many of its attempts were refused by
// the peer itself; after a refusal the next attempt follows this soon.
enum { UDPTRANS_REFUSALS_TO_END = 3 };
static const int64_t UDPTRANS_REFUSED_RETRY_US = 200000;
// Keep-alive: an idle peer still acks every 3 s, so one that sends nothing
// for UDPTRANS_KEEPALIVE_IDLE_US is probed with transport keepalives, one
// every few round trips (UDPTRANS_KEEPALIVE_MIN_INTERVAL_US at least), and
// the session ends with ETIMEDOUT when UDPTRANS_KEEPALIVE_PROBES go
// unanswered: a dead peer is noticed within seconds, not after minutes.
static const int64_t UDPTRANS_KEEPALIVE_IDLE_US = 4000000;
static const int64_t UDPTRANS_KEEPALIVE_MIN_INTERVAL_US = 500000;
enum { UDPTRANS_KEEPALIVE_PROBES = 6, UDPTRANS_KEEPALIVE_ROUND_TRIPS = 4 };

struct udptrans_dgb;

// Clock and datagram socket of a session. The real one reads the monotonic
// clock and uses the UDP socket; a simulator supplies virtual ones.
typedef struct udptrans_env {
  int64_t (*now_us)(void* ctx);
  // As sendto(2) and recvfrom(2) on a non-blocking socket; recv also gives
  // when the datagram arrived, on now_us's clock, or 0 when it cannot tell.
  ssize_t (*send)(void* ctx, int sock, const void* bytes, size_t len, const struct sockaddr* to,
                  socklen_t to_len);
  ssize_t (*recv)(void* ctx, int sock, void* buf, size_t size, struct sockaddr* from,
                  socklen_t* from_len, int64_t* arrived_us);
  void* ctx;
  // Optional (NULL: one send each). The n datagrams to one address in one
  // call, as sendmmsg(2): how many went, or -1 with errno when none did.
  int (*send_many)(void* ctx, int sock, const struct iovec* datagrams, int n,
                   const struct sockaddr* to, socklen_t to_len);
  // Optional (NULL: not known). The calling thread's time so far, in us,
  // ready to run but off the processor: a busy machine's share, not work.
  int64_t (*waited_us)(void* ctx);
  // Optional (NULL: one recv each). Up to n datagrams into the buffers
  // without waiting, as recvmmsg(2): how many came, each one's len, from,
  // from_len and arrived_us filled in; 0 when none waits, -1 with errno.
  int (*recv_many)(void* ctx, int sock, struct udptrans_dgb** dgbs, int n);
} udptrans_env;
extern const udptrans_env udptrans_real_env;

// Discard reasons.
enum {
  UDPTRANS_DROP_MALFORMED = 0,
  UDPTRANS_DROP_LISTEN_FULL = 1,
  UDPTRANS_DROP_NO_CONNECTION = 2,
  UDPTRANS_DROP_STATE = 3,
  UDPTRANS_DROP_DUPLICATE = 4,
  UDPTRANS_DROP_LEFT = 5,
  UDPTRANS_DROP_RIGHT = 6,
  UDPTRANS_DROP_HEADER = 7,
  UDPTRANS_DROP_TARGET = 8,
  UDPTRANS_DROP_SOURCE_ADDRESS = 10,
  UDPTRANS_DROP_MEASUREMENT = 12,
  UDPTRANS_DROP_UNPROVEN = 13,  // a shutdown or reset without the session's proof
};

// API numbers of the trace entries 52 and 53.
enum {
  UDPTRANS_API_SESSION_CONNECT = 0,
  UDPTRANS_API_SESSION_DISCONNECT = 3,
  UDPTRANS_API_CNTRL = 4,
  UDPTRANS_API_CREATE = 5,
  UDPTRANS_API_CONNECT = 7,
  UDPTRANS_API_RECV = 9,
  UDPTRANS_API_SEND = 10,
  UDPTRANS_API_SELECT = 11,
  UDPTRANS_API_SELECT_INTERRUPT = 12,
  UDPTRANS_API_SET_MODE = 14,
  UDPTRANS_API_PENDING = 16,
  UDPTRANS_API_SEND_CAPACITY = 17,
  UDPTRANS_API_STATS = 18,
  UDPTRANS_API_DESTROY = 20,
  UDPTRANS_API_TERM = 21,
};

typedef struct udptrans_dgb {
  struct udptrans_dgb* next;  // first field: the free list links through it
  uint16_t len;
  uint16_t conn;      // owning connection index
  uint16_t read_off;  // payload bytes already read by udptrans_recv
  uint16_t sends;     // transmissions of a session packet so far
  int64_t recv_time;
  // When it reached the socket (recv_time when unknown): the receive rate is
  // measured on this, so that a late read does not look like a slow path.
  int64_t arrived_us;
  struct sockaddr_storage from;
  socklen_t from_len;
  uint8_t data[UDPTRANS_MAX_PACKET];
} udptrans_dgb;

typedef struct udptrans_connection {
  int kind;
  uint16_t local_id;
  uint16_t remote_id;  // 0xFFFF until set
  int8_t state;
  uint8_t mode;  // 0 blocking, 1 non-blocking
  uint8_t recv_pending, send_pending, shut_pending;
  uint8_t destroyed_in_close_wait;
  uint8_t unanswered;  // opened early: the peer's answer (and its own id) still to come
  udptrans_dgb* rq_head;
  udptrans_dgb* rq_tail;
  int rq_count;
  int64_t rq_bytes;
  int error;
  uint64_t packets_sent, bytes_sent;
} udptrans_connection;

typedef struct udptrans_waiter {
  struct udptrans_waiter* next;
  int thread;  // -1 once posted by udptrans_select_interrupt
  int* abort_flag;
  uint32_t recv_mask, send_mask, shut_mask;
  int posted;
} udptrans_waiter;

typedef struct udptrans_ack_record {
  int64_t sent;
  int used;
} udptrans_ack_record;

// The accepting side's handshake and path MTU probing (udptrans_accept.cpp).
typedef struct udptrans_accept_state {
  int pending_cid;  // an accepted connection not yet taken by udptrans_accept, -1 none
  int answers;      // transport connect answers sent
  int answered_before;  // the listening socket sent the first answer
  int finals;       // path MTU finals sent
  uint16_t last_probe_sq;
  int probes_sent, echoes;
  int best_payload;  // largest echoed probe payload
  int64_t probe_bytes, start_us, last_echo_us;
} udptrans_accept_state;

// Slots of a ring indexed by sequence number; grows in powers of two.
typedef struct udptrans_slots {
  udptrans_dgb** at;
  uint32_t size;
} udptrans_slots;

typedef struct udptrans_range {
  uint32_t first, last;
  int64_t sent;  // naks only
} udptrans_range;

// One rate capture interval of the sending side.
enum {
  UDPTRANS_SR_ACTIVE = 1,
  UDPTRANS_SR_MEASURE = 2,
  UDPTRANS_SR_PROBE = 4,
  UDPTRANS_SR_SENT = 8,
};
typedef struct udptrans_rate_interval {
  int64_t start_us, end_us;
  // The sending thread's time off the processor (udptrans_env.waited_us)
  // when the interval opened (-1: not known), and within it once sent.
  int64_t waited_from_us, away_us;
  int64_t send_interval_us;
  int flags;
  uint32_t start_sq, end_sq;
  int resent, planned, losses, to_send, stalls, acks;
  int64_t bandwidth_sum;
  // The least round trip the receiver reported in the acks credited to the
  // interval (0: none): above the path's least, a queue grew.
  int64_t rtt_least_us;
} udptrans_rate_interval;

struct udptrans_session {
  int lock;
  int event;
  udptrans_waiter* waiters;

  int sock;
  int close_sock;
  int family;
  int local_port;
  char local_host[UDPTRANS_HOST_SIZE];
  char peer_host[UDPTRANS_HOST_SIZE];
  uint16_t peer_port;
  struct sockaddr_storage peer_addr;
  socklen_t peer_len;
  int mapped_peer;
  char connect_tag[UDPTRANS_TAG_SIZE];
  int intr[2];  // interrupt socket pair: [0] read by the UDP thread, [1] written by anyone

  int state;
  int terminate;
  // udptrans_session_abort_accept came, perhaps before the accept began:
  // every accept of the session ends at once.
  int accept_aborted;
  int error;
  int cancel;
  int accept_redirect;
  int early_open;  // both sides open connections without waiting for the answer
  // Both sides prove their transport shutdowns and resets: one that does not
  // is ignored, and a bare reset is answered with `challenge`, which a reset
  // must echo to end the session (at most one challenge every
  // UDPTRANS_CHALLENGE_GAP_US; challenged_us: when the last went, 0 none).
  int reset_proof;
  uint8_t challenge[UDPTRANS_PROOF_SIZE];
  int64_t challenged_us;
  int redirected;  // a redirect moved the peer: its answer may come from the new address
  // Connect in ack: as the connecting side, the answer echoed the flag and
  // the handshake acks carry `sent_connect`, the last connect sent; as the
  // accepting side, the connect asked for it and the answers echo the flag.
  int connect_in_ack;
  uint8_t sent_connect[UDPTRANS_CONNECT_SIZE];
  size_t sent_connect_len;

  udptrans_connection* conns;
  int conn_cap;
  int conn_used;

  udptrans_dgb* sq_head;  // session send queue
  udptrans_dgb* sq_tail;
  int sq_len;
  int recv_held;
  int send_queue_mb, send_queue_pkts;
  int recv_queue_mb, recv_queue_pkts;
  int send_queue_empty_traced;

  freelist pool;
  int dgb_count;

  udptrans_host_map_entry* host_map;
  int host_map_count;

  udptrans_tracer tracer;
  int aggressiveness;
  int rate_ceiling, rate_floor;
  int rcvbuf, sndbuf;
  // The receive buffer, as the kernel counts it, last asked for as the
  // receive window grew (udptrans_fit_recv_buffer).
  int64_t rcvbuf_asked;
  int payload;
  int pmtu_on;
  int burst_us;
  int loss_tolerance;
  int tickle_threshold, tickle_period;

  int protocol_vers;
  int64_t send_interval_us, min_send_interval_us, max_send_interval_us;
  int rate_unconfirmed;
  int64_t srtt_us, peer_rtt_us, handshake_rtt_us;

  uint32_t initial_sq;  // chosen once per session
  uint32_t next_send_sq, oldest_unacked;
  uint32_t next_expected, highest_recv, peer_initial_sq, last_acked, prev_highest;
  int recv_window, recv_window_max, send_window;
  udptrans_slots rslots;  // receive slots, right of the next expected sequence
  int recv_stored;

  uint16_t ack_counter;
  udptrans_ack_record* ack_records;
  uint32_t last_ack2_next_data_sq;
  int have_last_ack2;
  int cnct_sq;
  int64_t connect_interval_us;
  int connect_attempts;
  // Attempts of this connect the peer refused, the cnct_sq when it last
  // did (-1: none) and the error its reports gave.
  int refusals;
  int refused_attempt;
  int refusal_error;
  int shutdown_retries;
  uint16_t pmtu_sq;

  int64_t next_timer_us, timer_interval_us, next_send_us, last_data_recv_us;
  // Keep-alive: when the peer was last heard (0: not yet counted), the
  // probes sent since, and when the next one is due.
  int64_t last_heard_us;
  int keepalives_out;
  int64_t next_keepalive_us;

  // Sending side: packets in flight, loss reports, pacing.
  udptrans_slots sslots;
  uint32_t unacked;
  uint16_t last_ack_sq;
  int have_last_ack;
  int peer_window_filled;
  udptrans_range loss[UDPTRANS_LOSS_REPORTS];
  int loss_head, loss_len;
  uint32_t loss_walk;  // next number of the head report
  int have_failed_resend;
  uint32_t failed_resend_sq;
  int64_t resend_us;
  int stalled;
  int64_t stall_start_us, stalled_total_us;
  // Pacing below the microsecond: the part of a packet's gap not yet added
  // to next_send_us, and what a late wake-up still has to make up (sent at
  // twice the rate until it is, never in one burst).
  int64_t pace_rem_ns, owed_ns;
  // The pacer's own next send time: a wake-up never brings sending before it.
  int64_t paced_until_us;
  // Datagrams of the send step not yet handed to the socket: they go in one
  // call when the step ends or the batch is full (udptrans_flush_sends).
  struct iovec out[UDPTRANS_SEND_BATCH];
  int out_n;
  uint64_t app_queued;
  int64_t report_us;
  uint64_t report_sent, report_resent, report_queued;
  // Send rate, application rate (bytes/s) and loss rate (per 1000) of the
  // last 10 send statistics reports, for their running means.
  double report_ring[3][10];
  int report_count;
  int tickle_count;
  int64_t link_interval_us;  // the path's own rate estimate, the quickstart's bound without a ceiling

  // Rate capture.
  udptrans_rate_interval* sr;
  int sr_cur, sr_oldest;
  int64_t sr_length_us;
  int sr_probe_period, sr_suppress, sr_probe_out, sr_await, sr_quickstart;
  int sr_probe_streak;  // probes confirmed in a row: each doubles the next one's step
  int sr_away_repeats;  // measurements repeated because the sender was away during their burst
  double sr_loss_ring[10];
  int sr_loss_n;
  // The least round trip the receiver has reported (0: none yet), and the
  // share of packets the path loses at random, learnt from the intervals
  // without a queue (sr_random_n of them so far, up to the count it follows).
  int64_t sr_rtt_floor_us;
  double sr_random_loss;
  int sr_random_n;
  // Regular intervals that showed a queue, less those since that showed none.
  int sr_queued;

  // Receiving side: round trips, rates, loss reports. rtt_last_us: the
  // latest round trip measured, as the acks report it.
  int64_t rtt_low_us, rtt_blk_sum, rtt_avg_sum, rtt_last_us;
  int rtt_blk_n, rtt_avg_n;
  int32_t recv_bandwidth;
  int64_t rr_start_us;
  uint64_t rr_start_count, data_counted;
  int qs_active, qs_have_start, qs_have_stop;
  uint32_t qs_stop_sq;
  // The burst's packets timed so far and when the last of them came.
  uint64_t qs_timed;
  int64_t qs_last_us;
  uint32_t advanced;  // sequences the highest received moved since the previous ack
  int last_ack_answered;
  udptrans_range naks[UDPTRANS_NAK_RECORDS];
  int nak_head, nak_len;
  int delivery_blocked;
  int64_t recv_report_us;
  udptrans_dgb* spare;
  // Buffers of the last read from the socket: [batch_at, batch_n) hold
  // datagrams not processed yet, [batch_n, batch_held) are empty and wait
  // for the next read.
  udptrans_dgb* batch[UDPTRANS_RECV_BATCH];
  int batch_at, batch_n, batch_held;
  int empty_traced;
  uint64_t data_received_total, data_sent_total;

  udptrans_stats stats;
  int udp_thread, timer_thread;
  const udptrans_env* env;
  udptrans_accept_state accept;
};

// ---- Clock and datagram I/O (udptrans_io.cpp) ----
int64_t udptrans_now_us(udptrans_session* s);
// Replaces the clock and socket access of an idle session without threads.
void udptrans_session_set_env(udptrans_session* s, const udptrans_env* env);
// Sends one datagram: its length, 0 when the socket was full (nothing sent),
// -1 after a send error (the session is aborted unless EMSGSIZE).
int udptrans_sendto(udptrans_session* s, const uint8_t* bytes, size_t len,
                    const struct sockaddr* to, socklen_t to_len);
int udptrans_send_to_peer(udptrans_session* s, const uint8_t* bytes, size_t len);
// A datagram to the peer, batched with the rest of the send step: its
// length, 0 when the socket was full (nothing taken), -1 after an error.
// The bytes must stay as they are until udptrans_flush_sends.
int udptrans_send_batched(udptrans_session* s, const uint8_t* bytes, size_t len);
// Hands the batch to the socket; what a full socket refused is dropped, as
// a path drops it: the peer reports it missing and it is sent again.
void udptrans_flush_sends(udptrans_session* s);
// The sending thread's time off the processor so far (us), -1 when not known.
int64_t udptrans_waited_us(udptrans_session* s);
// One datagram into the buffer: its length, 0 when the socket is empty, -1 on an error (errno).
int udptrans_recvfrom(udptrans_session* s, udptrans_dgb* dgb);
// The next datagram that arrived, from the last batch read or a new one:
// its length (*out set), 0 when the socket is empty, -1 on an error (errno).
int udptrans_next_datagram(udptrans_session* s, udptrans_dgb** out);
// Whether datagrams of the last batch still wait to be processed.
int udptrans_batch_waiting(const udptrans_session* s);
// Gives the batch's buffers back to the pool, processed or not.
void udptrans_batch_release(udptrans_session* s);
// A report that the peer refused attempt cnct_sq - 1 of the connect: -1
// (errno err) once UDPTRANS_REFUSALS_TO_END attempts were refused, else 0
// with the next attempt brought forward.
int udptrans_connect_refused(udptrans_session* s, int err);
// While connecting, the kernel's ICMP errors about what the session sends
// (a port with nothing behind it) are reported instead of dropped, so a
// connect to nowhere ends within a few attempts rather than at its time-out;
// only those the peer itself sent count. Only then: later a forged or stale
// message must not end a running session, whose own timers judge the peer.
void udptrans_icmp_reports(udptrans_session* s, int on);
void udptrans_wake_now(udptrans_session* s);
void udptrans_interrupt(udptrans_session* s);

// ---- Sessions (udptrans_session.cpp) ----
void udptrans_set_session_state(udptrans_session* s, int state);
void udptrans_session_abort(udptrans_session* s, uint32_t error);
void udptrans_session_reset(udptrans_session* s);
void udptrans_update_rate_limits(udptrans_session* s);
void udptrans_api_enter(udptrans_session* s, int api, int64_t p2, int64_t p3);
// Records the exit and, on failure, stores err in errno; returns rv.
int udptrans_api_exit(udptrans_session* s, int api, int rv, int err);
#define UDPTRANS_TRACE(s, ...) udptrans_trace(&(s)->tracer, __VA_ARGS__)

// ---- Datagram buffers and the send queue (udptrans_io.cpp) ----
// Chain of up to n buffers (fewer when the session's cap is reached), or NULL.
udptrans_dgb* udptrans_dgb_alloc(udptrans_session* s, int n);
void udptrans_dgb_release_list(udptrans_session* s, udptrans_dgb* chain);
void udptrans_enqueue_session_send(udptrans_session* s, udptrans_dgb* chain, int count);
// Queues an 8-byte session packet of type for the connection: 0, or -1 without a buffer.
int udptrans_queue_control(udptrans_session* s, udptrans_connection* c, int dg_type, int remote);

// ---- Connections and waiters (udptrans_conn.cpp) ----
void udptrans_set_connection_state(udptrans_session* s, udptrans_connection* c, int state);
// A free connection slot (the first idle one, else a new one), zeroed with its
// local id set: its index, or -1 when the table is full (both traced).
int udptrans_take_connection_slot(udptrans_session* s);
void udptrans_release_connection(udptrans_session* s, udptrans_connection* c);
void udptrans_post_receive(udptrans_session* s, udptrans_connection* c);
void udptrans_post_send(udptrans_session* s, udptrans_connection* c);
void udptrans_post_shutdown(udptrans_session* s, udptrans_connection* c);
void udptrans_post_all_waiters(udptrans_session* s);

// ---- Receipt (udptrans_receive.cpp) ----
// Returns the buffer when the caller may reuse it, NULL when it was kept.
udptrans_dgb* udptrans_process_datagram(udptrans_session* s, udptrans_dgb* dgb);
void udptrans_deliver_and_ack(udptrans_session* s);
// Probes a silent peer of a running session and ends the session when it
// stays silent; keeps next_timer_us no later than the next probe.
void udptrans_keepalive_step(udptrans_session* s, int64_t now);
// State connected, error cleared, waiters and the thread woken.
void udptrans_become_connected(udptrans_session* s);
// Hands the in-order packets to their connections; returns how many went.
int udptrans_deliver(udptrans_session* s);
// A peer's transport connect, read and checked: 1 with p filled; 0 after a
// reset for a version too old, or a drop of a malformed packet.
int udptrans_read_connect(udptrans_session* s, udptrans_dgb* dgb, udptrans_connect_packet* p);
void udptrans_send_connect(udptrans_session* s);
int udptrans_send_reset(udptrans_session* s, const struct sockaddr* to, socklen_t to_len);
// A transport shutdown or reset to the peer, with its proof when agreed.
void udptrans_send_ending(udptrans_session* s, uint8_t type);
void udptrans_send_ack2(udptrans_session* s, uint16_t ack_sq);
// Sizes the socket's receive and send buffers to the configured sizes
// (options 15 and 17), forced past the system's limit when privileged.
void udptrans_size_socket_buffers(udptrans_session* s);
// Grows the socket's receive buffer to hold a receive window of that many
// packets (within what the system allows): the peer may have them all on
// the way while this thread is off the processor.
void udptrans_fit_recv_buffer(udptrans_session* s, int window);
int udptrans_apply_connect_params(udptrans_session* s, int protocol_vers, int payload,
                                  uint32_t win_size, uint32_t initial_sq);
// Receive-window state for a new connect (sizes, slots emptied).
void udptrans_reset_window_state(udptrans_session* s);

// ---- The accepting side (udptrans_accept.cpp) ----
// Connection 0 listening, the window emptied, state accepting: ready for a transport connect.
void udptrans_accept_listen(udptrans_session* s);
// A transport connect in states accepting, waiting accept complete and path MTU (server).
void udptrans_accept_on_connect(udptrans_session* s, udptrans_dgb* dgb);
// The handshake ack in waiting accept complete.
void udptrans_accept_on_ack(udptrans_session* s, const udptrans_ack_packet* p);
// A pmtu packet in path MTU (server).
void udptrans_accept_on_pmtu(udptrans_session* s, const udptrans_pmtu_packet* p, int64_t recv_time);
// A session connect for a listening connection.
void udptrans_accept_connection(udptrans_session* s, udptrans_connection* listener,
                                const udptrans_session_header* h);
// Send phase of waiting accept complete and path MTU (server).
void udptrans_accept_send_phase(udptrans_session* s);

// ---- Slot rings (udptrans_io.cpp) ----
// Room for sequence base + offset: 0, or -1 when memory is short.
int udptrans_slots_reserve(udptrans_slots* r, uint32_t offset);
udptrans_dgb** udptrans_slots_at(udptrans_slots* r, uint32_t sq);
void udptrans_slots_free(udptrans_session* s, udptrans_slots* r);

// ---- Acknowledgements, loss reports, receive window (udptrans_ack.cpp) ----
enum {
  UDPTRANS_WIN_CONNECT = 0,
  UDPTRANS_WIN_PMTU_DONE = 1,
  UDPTRANS_WIN_QS_BEGIN = 2,
  UDPTRANS_WIN_QS_DONE = 3,
  UDPTRANS_WIN_NORMAL = 4,
  UDPTRANS_WIN_IDLE = 5,
};
int udptrans_size_recv_window(udptrans_session* s, int reason);
// What the window becomes at the end of path MTU determination, not applied.
int udptrans_window_after_pmtu(udptrans_session* s);
void udptrans_send_nak(udptrans_session* s);
void udptrans_measure_recv_rate(udptrans_session* s, int flags, int64_t when, uint32_t sq);
void udptrans_rtt_sample(udptrans_session* s, int64_t sample);
void udptrans_rtt_restart(udptrans_session* s, int64_t sample);
void udptrans_recv_reset(udptrans_session* s);

// ---- Sending, retransmission, rate control (udptrans_send.cpp, udptrans_rate.cpp) ----
// Bytes sent, 0 when the socket was full, -1 after aborting the session.
int udptrans_send_dgb(udptrans_session* s, udptrans_dgb* d);
int udptrans_resend_last(udptrans_session* s);
void udptrans_send_step(udptrans_session* s);
// A transport ack or nak from the peer in a running state.
void udptrans_take_ack(udptrans_session* s, const udptrans_ack_packet* p);
void udptrans_take_nak(udptrans_session* s, const udptrans_nak_packet* p);
void udptrans_send_reset_state(udptrans_session* s);
void udptrans_sr_start_interval(udptrans_session* s);
void udptrans_sr_evaluate(udptrans_session* s, int index);
void udptrans_sr_credit_ack(udptrans_session* s, uint32_t data_sq, uint32_t bandwidth,
                            int64_t rtt_us);
void udptrans_sr_note_loss(udptrans_session* s, uint32_t sq);
// With each send statistics report; send_rate in bytes per second.
void udptrans_tickle_check(udptrans_session* s, int64_t send_rate);

// ---- Threads (udptrans_thread.cpp) ----
int udptrans_thread(void* arg);
int udptrans_wakeup_thread(void* arg);
void udptrans_send_phase(udptrans_session* s);
// One round of the UDP thread without its pause: 0 to go on, -1 when the session ends.
int udptrans_run_round(udptrans_session* s);
