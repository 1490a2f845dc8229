// Reliable UDP sessions: creation, connect, disconnect, reset, abort, options.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/fd.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

// Runs the life of a session over one UDP socket, from creation through connect, disconnect and
// reset to the final free. Public calls take the session lock and pass the work to helpers ending
// in _locked, which return 0 or an errno value that udptrans_api_exit turns into -1 and errno. A
// connect resolves the peer, sizes the socket buffers, starts two threads and waits on the session
// event. A disconnect sets a closing state and waits for the state to move on. The reset joins the
// threads before it clears queues and buffers, so a session can connect again afterwards.
static const int kDefaultSocketBuffer = 1048576;
static const int kMinSocketBuffer = 32768;
// Defaults that udptrans_set_connect_schedule replaces: eleven attempts three seconds apart put
// the last one 30 seconds after the first.
static const int64_t kConnectIntervalUs = 3000000;
static const int kConnectAttempts = 11;
static const int kDisconnectWaitMs = 10000;
static const int kResolveRetries = 10;
static const int kResolveWaitMs = 100;

void udptrans_api_enter(udptrans_session* s, int api, int64_t p2, int64_t p3) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_API_ENTRY, 0xFFFF, 0xFFFF, 255, api, p2, p3);
}

// Passes rv through, so a caller can return this call directly. The err value counts only when rv
// is negative; on success errno is left as it was.
int udptrans_api_exit(udptrans_session* s, int api, int rv, int err) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_API_EXIT, 0xFFFF, 0xFFFF, 255, api, rv, rv < 0 ? err : 0);
  if (rv < 0) errcode_set_errno((uint32_t)err, ERRCODE_KIND_SOCKET);
  return rv;
}

// Takes effect at once, so callers that share the session hold its lock. Leaving
// UDPTRANS_CONNECTING for another state also turns off the ICMP reports that connect_locked turned
// on, whichever way the attempt ended.
void udptrans_set_session_state(udptrans_session* s, int state) {
  int was = s->state;
  s->state = state;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SESSION_STATE, 0xFFFF, 0xFFFF, 0, state, 0, 0);
  if (was == UDPTRANS_CONNECTING && state != UDPTRANS_CONNECTING) udptrans_icmp_reports(s, 0);
  // However the session ends, a reader or writer waiting on it learns so.
  if (state == UDPTRANS_TERMINATING && was != state) udptrans_post_all_waiters(s);
}

// The error a failed session reports: its status, else the fallback.
static int session_error_or(udptrans_session* s, int fallback) {
  return s->error ? (int)ERRCODE_VALUE(s->error) : fallback;
}

// Ends the session without joining its threads: it sets the terminate flag, moves to
// UDPTRANS_TERMINATING and wakes waiters. An error of 0 ends it quietly, with no trace dump and no
// event set.
void udptrans_session_abort(udptrans_session* s, uint32_t error) {
  s->error = (int)error;
  s->terminate = 1;
  udptrans_set_session_state(s, UDPTRANS_TERMINATING);
  // The state change posts waiters only on the first move to UDPTRANS_TERMINATING; this call
  // covers a session that was already there.
  udptrans_post_all_waiters(s);
  for (int i = 0; i < s->conn_used; i++) {
    udptrans_connection* c = &s->conns[i];
    if (c->state == UDPTRANS_CONN_IDLE) continue;
    c->recv_pending = c->send_pending = c->shut_pending = 1;
  }
  if (error) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_ABORTED, 0xFFFF, 0xFFFF, 0, 0, error, 0);
    if (s->tracer.mask) udptrans_trace_dump(&s->tracer);
    event_set(s->event);
    udptrans_interrupt(s);
  }
}

// Turns the byte rates into a range for the microseconds between packets: the ceiling gives the
// shortest interval and the floor the longest. A rate of 0 means unset and leaves 1 or 200000. It
// depends on the payload size, so it has to run again when that changes.
void udptrans_update_rate_limits(udptrans_session* s) {
  int64_t min_iv = 1, max_iv = 200000;
  if (s->rate_ceiling > 0) {
    int64_t per_s = s->rate_ceiling / s->payload;
    // Rounds up so the rate stays at or below the ceiling. With a payload of 1400, a ceiling of
    // 1400000 bytes a second is 1000 packets, so 1000 us; 3 packets a second give 333334 us. A
    // ceiling below one payload a second gives one packet a second and avoids dividing by zero.
    min_iv = per_s > 0 ? (1000000 + per_s - 1) / per_s : 1000000;
  }
  if (s->rate_floor > 0) {
    int64_t per_s = s->rate_floor / s->payload;
    max_iv = per_s > 0 ? (1000000 + per_s - 1) / per_s : 1000000;
  }
  if (min_iv != s->min_send_interval_us)
    UDPTRANS_TRACE(s, UDPTRANS_TR_SETTING, 0xFFFF, 0xFFFF, UDPTRANS_SETTING_CEILING, min_iv,
                   s->rate_ceiling, s->payload);
  if (max_iv != s->max_send_interval_us)
    UDPTRANS_TRACE(s, UDPTRANS_TR_SETTING, 0xFFFF, 0xFFFF, UDPTRANS_SETTING_FLOOR, max_iv,
                   s->rate_floor, s->payload);
  s->min_send_interval_us = min_iv;
  s->max_send_interval_us = max_iv;
  int64_t before = s->send_interval_us;
  // The current interval is pulled into the new range at once; one already inside it stays
  // unchanged.
  if (s->send_interval_us < min_iv) s->send_interval_us = min_iv;
  if (s->send_interval_us > max_iv) s->send_interval_us = max_iv;
  UDPTRANS_TRACE(s, UDPTRANS_TR_RATE_CAPTURE, 0xFFFF, 0xFFFF, UDPTRANS_CAPTURE_INITIAL_RATE,
                 s->send_interval_us, before, 0);
  s->rate_unconfirmed = 1;
}

static void set_defaults(udptrans_session* s) {
  s->rcvbuf = s->sndbuf = kDefaultSocketBuffer;
  s->payload = UDPTRANS_DEFAULT_PAYLOAD;
  s->tracer.payload = s->payload;
  s->pmtu_on = 1;
  s->aggressiveness = 1;
  s->burst_us = 1000;
  s->tickle_threshold = 5000;
  s->tickle_period = 16;
  s->send_queue_mb = 35;
  // The packet limit follows from the megabytes at 2040 bytes a packet: 35 MB gives 17156 packets,
  // and the 500 MB below give 245098. Options 21 and 23 repeat this sum, so the divisor has to
  // change in all of them together.
  s->send_queue_pkts = 35 * 1000000 / 2040;
  s->recv_queue_mb = 500;
  s->recv_queue_pkts = 500 * 1000000 / 2040;
  s->protocol_vers = UDPTRANS_PROTOCOL_VERSION;
  s->send_interval_us = 250;
  s->min_send_interval_us = 1;
  s->max_send_interval_us = 200000;
  s->srtt_us = s->peer_rtt_us = UDPTRANS_MIN_RTT_US;
  s->timer_interval_us = 10000;
  s->connect_interval_us = kConnectIntervalUs;
  s->connect_attempts = kConnectAttempts;
  int64_t now = udptrans_now_us(s);
  // Puts the first timer about 2147 seconds ahead, which in effect leaves it unarmed.
  s->next_timer_us = now + 2147483647LL;
  s->next_send_us = now;
  // A handle of 0 or more counts as a started thread, so the zeros from calloc would read as
  // running ones.
  s->udp_thread = s->timer_thread = -1;
}

// 30 random bits, never 0: a third host cannot guess where our sequence starts.
static uint32_t random_initial_sq(void) {
  uint32_t v = 0;
  // Tests only the bits that are kept: a draw whose set bits all lie outside the mask would come
  // out as 0, so it is drawn again.
  while ((v & UDPTRANS_SEQ_MASK) == 0) {
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) v = (uint32_t)time_mono_now_us() << 8;
  }
  return v & UDPTRANS_SEQ_MASK;
}

// The answer must echo the tag: without one of the caller's, a random one
// keeps a third host from forging the answer.
static void random_tag(char out[UDPTRANS_TAG_SIZE]) {
  // Sixteen bytes become 32 hex digits, so out needs room for 33 characters. If the random source
  // fails, both halves hold the same clock value.
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
    uint64_t t = (uint64_t)time_mono_now_us();
    memcpy(bytes, &t, sizeof t);
    memcpy(bytes + 8, &t, sizeof t);
  }
  // Each call writes two digits and a terminator, which the next call overwrites; the last one
  // ends the string.
  for (size_t i = 0; i < sizeof bytes; i++) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

// Takes charge of sock from the start: each failure path closes it, even when close_socket_at_term
// is 0. That flag matters only to udptrans_term once creation has succeeded. Returns an idle
// session with no threads, or NULL with errno set.
udptrans_session* udptrans_session_create(int sock, int capacity, udptrans_trace_fn trace_fn,
                                          void* trace_context, int close_socket_at_term) {
  struct sockaddr_storage own;
  socklen_t own_len = sizeof own;
  if (capacity < 1 || capacity > UDPTRANS_MAX_CONNECTIONS) {
    fd_close_keep_errno(sock);
    errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
    return NULL;
  }
  if (getsockname(sock, (struct sockaddr*)&own, &own_len) != 0) {
    fd_close_keep_errno(sock);
    return NULL;
  }
  udptrans_session* s = (udptrans_session*)calloc(1, sizeof *s);
  if (!s) goto no_memory;
  // Marks what has not been made yet. The cleanup below releases each handle that is 0 or more, so
  // the zeros from calloc would make it close descriptor 0.
  s->lock = s->event = -1;
  s->intr[0] = s->intr[1] = -1;
  s->sock = sock;
  s->close_sock = close_socket_at_term;
  s->family = own.ss_family;
  s->local_port = sockaddr_get_port((struct sockaddr*)&own);
  s->env = &udptrans_real_env;
  if (udptrans_tracer_init(&s->tracer, trace_fn, trace_context) != 0) goto no_memory;
  // Runs after udptrans_tracer_init because it stores the payload size in the tracer.
  set_defaults(s);
  s->conn_cap = capacity;
  s->conns = (udptrans_connection*)calloc((size_t)capacity, sizeof *s->conns);
  s->ack_records = (udptrans_ack_record*)calloc(UDPTRANS_ACK_RECORDS, sizeof *s->ack_records);
  s->sr = (udptrans_rate_interval*)calloc(UDPTRANS_RATE_INTERVALS, sizeof *s->sr);
  if (!s->conns || !s->ack_records || !s->sr) goto no_memory;
  freelist_init(&s->pool, sizeof(udptrans_dgb), 0);
  get_local_host_name(s->local_host);
  // Adds the flag to those already set, so other modes of the caller's socket survive.
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) goto failed;
  {
    // Arrival stamps for the receive-rate measurement; without them the
    // read time serves.
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  if (sock_socketpair(s->intr) != 0) goto failed;
  // With both ends non-blocking, a full or an empty pair returns an error instead of stalling a
  // thread.
  if (sock_set_blocking(s->intr[0], 0) != 0 || sock_set_blocking(s->intr[1], 0) != 0) goto failed;
  s->lock = lock_create(0);
  s->event = event_create();
  if (s->lock < 0 || s->event < 0) goto no_memory;
  s->initial_sq = random_initial_sq();
  udptrans_reset_window_state(s);
  return s;

no_memory:
  errno = ENOMEM;
failed:
  // Saved first, because the cleanup calls may overwrite errno before it is reported.
  int err = errno;
  // NULL here means that the allocation of the session itself failed, which leaves only the socket
  // to close.
  if (s) {
    if (s->lock >= 0) lock_destroy(s->lock);
    if (s->event >= 0) event_destroy(s->event);
    if (s->intr[0] >= 0) close(s->intr[0]);
    if (s->intr[1] >= 0) close(s->intr[1]);
    udptrans_tracer_free(&s->tracer);
    free(s->conns);
    free(s->ack_records);
    free(s->rslots.at);
    free(s->sslots.at);
    free(s->sr);
    free(s);
  }
  close(sock);
  errcode_set_errno((uint32_t)err, ERRCODE_KIND_SOCKET);
  return NULL;
}

// Allowed only while the session is idle, so a connect under way keeps the schedule it started
// with. Returns -1 with EINVAL for a value out of range, or EISCONN in another state.
int udptrans_set_connect_schedule(udptrans_session* s, int interval_ms, int attempts) {
  // Each attempt keeps its send time in the ack record of its number.
  if (interval_ms < 1 || attempts < 1 || attempts > UDPTRANS_ACK_RECORDS) {
    errno = EINVAL;
    return -1;
  }
  lock_acquire(s->lock, -1);
  int ok = s->state == UDPTRANS_IDLE;
  if (ok) {
    s->connect_interval_us = (int64_t)interval_ms * 1000;
    s->connect_attempts = attempts;
  }
  lock_release(s->lock);
  // Set after the lock is released, so that the release cannot replace it.
  if (!ok) errno = EISCONN;
  return ok ? 0 : -1;
}

// The first host map entry whose pattern matches the name, or NULL.
static udptrans_host_map_entry* udptrans_host_lookup(udptrans_session* s, const char* name) {
  const char* dot = strchr(name, '.');
  size_t n = strlen(name);
  for (int i = 0; i < s->host_map_count; i++) {
    const char* pattern = s->host_map[i].pattern;
    if (strcmp(pattern, "*") == 0) return &s->host_map[i];
    if (pattern[0] == '*' && pattern[1] == '.') {
      if (dot && strcmp(pattern + 2, dot + 1) == 0) return &s->host_map[i];
      continue;
    }
    if (strncasecmp(pattern, name, n) == 0 && (pattern[n] == '\0' || pattern[n] == '.'))
      return &s->host_map[i];
  }
  return NULL;
}

// What the kernel reports for a socket buffer: twice the size asked for,
// the datagrams' buffers and bookkeeping counted against it.
static int granted_buffer(udptrans_session* s, int option) {
  int granted = 0;
  socklen_t len = sizeof granted;
  return getsockopt(s->sock, SOL_SOCKET, option, &granted, &len) == 0 ? granted : 0;
}

// Requests the configured size, halving on refusal; stores what was set.
// A privileged process gets it past the system's limit (net.core.rmem_max,
// wmem_max), which would otherwise cap it silently.
static void size_socket_buffer(udptrans_session* s, int option, int forced, int* configured) {
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(s->sock, SOL_SOCKET, option, &current, &len) != 0) {
    *configured = 0;
    return;
  }
  // A buffer that is already large enough is left alone, so a small setting never shrinks it.
  if (current < *configured &&
      setsockopt(s->sock, SOL_SOCKET, forced, configured, sizeof *configured) != 0) {
    // From 1048576 with a current size of 212992, refusals lead to 524288, then 262144, then
    // 131072, where the loop stops because the socket already has more than that.
    while (current < *configured && *configured > 0) {
      if (setsockopt(s->sock, SOL_SOCKET, option, configured, sizeof *configured) == 0) break;
      *configured /= 2;
    }
  }
  // Linux doubles the request and caps it; trace what the kernel granted.
  current = granted_buffer(s, option);
  UDPTRANS_TRACE(s, UDPTRANS_TR_SOCKET_BUFFER, 0xFFFF, 0xFFFF, 0, current, option == SO_SNDBUF, 0);
}

void udptrans_size_socket_buffers(udptrans_session* s) {
  size_socket_buffer(s, SO_RCVBUF, SO_RCVBUFFORCE, &s->rcvbuf);
  size_socket_buffer(s, SO_SNDBUF, SO_SNDBUFFORCE, &s->sndbuf);
  // Doubled to match the unit the kernel reports, since udptrans_fit_recv_buffer compares this
  // value with sizes in that unit.
  s->rcvbuf_asked = 2 * (int64_t)s->rcvbuf;
  s->stats.recv_buffer_granted = (uint64_t)granted_buffer(s, SO_RCVBUF);
}

// What the kernel counts for a queued datagram: its buffer (the bytes with
// their IP and UDP headers, headroom and the buffer's shared record) comes
// from a power-of-two allocation, and the buffer's own record comes on top:
// 2304 bytes for a datagram of 1472 on Linux 6.
static int64_t queued_charge(int datagram) {
  // For 1472 bytes the sum is 1884, which rounds up to a block of 2048; the 256 on top make 2304.
  int64_t needed = datagram + 28 + 64 + 320, block = 512;
  while (block < needed) block *= 2;
  return block + 256;
}
// The most a session's receive buffer grows to: a window of 99,999 full
// packets would ask for a quarter of a GB.
static const int64_t kMostRecvBuffer = (int64_t)128 << 20;

// Grows the receive buffer to hold a window of full packets and never shrinks it. With datagrams
// of 1472 bytes, a window of 1000 needs 2304000; it asks for 2880000 and so passes 1440000 to the
// kernel.
void udptrans_fit_recv_buffer(udptrans_session* s, int window) {
  int64_t needed = (int64_t)window * queued_charge(s->payload + UDPTRANS_HEADER_SIZE);
  if (needed > kMostRecvBuffer) needed = kMostRecvBuffer;
  // Records the highest need before the early return, so the statistic also shows a need that the
  // system did not meet.
  if ((uint64_t)needed > s->stats.recv_buffer_needed)
    s->stats.recv_buffer_needed = (uint64_t)needed;
  // The window moves every 10 ms: a quarter more is asked for than it needs,
  // and a system that granted less is asked again only for more than that.
  if (s->sock < 0 || needed <= (int64_t)s->stats.recv_buffer_granted || needed <= s->rcvbuf_asked)
    return;
  int64_t ask = needed + needed / 4;
  if (ask > kMostRecvBuffer) ask = kMostRecvBuffer;
  // Stored before the result is known, so a refused or capped request is not repeated for each
  // small move of the window.
  s->rcvbuf_asked = ask;
  int size = (int)(ask / 2);  // the kernel doubles it
  if (setsockopt(s->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int granted = granted_buffer(s, SO_RCVBUF);
  if ((uint64_t)granted > s->stats.recv_buffer_granted)
    s->stats.recv_buffer_granted = (uint64_t)granted;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SOCKET_BUFFER, 0xFFFF, 0xFFFF, 0, granted, 0, 0);
}

// Forgets the peer and what was learned while connecting to it. It also clears mapped_peer, so
// anything that tests that flag must run earlier.
static void clear_peer(udptrans_session* s) {
  s->peer_host[0] = '\0';
  s->peer_port = 0;
  memset(&s->peer_addr, 0, sizeof s->peer_addr);
  s->peer_len = 0;
  s->connect_tag[0] = '\0';
  s->mapped_peer = 0;
  s->redirected = 0;
  s->early_open = 0;
  s->connect_in_ack = 0;
  s->sent_connect_len = 0;
}

// Stops both threads; called with the lock held, releases it around the joins.
static void stop_threads(udptrans_session* s) {
  // Set before the threads are woken, so that they find it when they look.
  s->terminate = 1;
  if (s->udp_thread >= 0) {
    udptrans_interrupt(s);
    UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_JOIN, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_UDP, 0, 0, 0);
    // The join happens without the lock, because a thread that still needs the lock could
    // otherwise never finish. The handle stays set meanwhile, which makes connect_locked refuse a
    // new connect until the thread is gone.
    int t = s->udp_thread;
    lock_release(s->lock);
    thread_join(t, NULL, -1);
    lock_acquire(s->lock, -1);
    s->udp_thread = -1;
    UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_JOINED, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_UDP, 0, 0, 0);
  }
  if (s->timer_thread >= 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_JOIN, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_TIMER, 0, 0, 0);
    int t = s->timer_thread;
    thread_wake(t);
    lock_release(s->lock);
    thread_join(t, NULL, -1);
    lock_acquire(s->lock, -1);
    s->timer_thread = -1;
    UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_JOINED, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_TIMER, 0, 0, 0);
  }
  // Cleared once both are gone, so threads started by a later connect do not stop at once.
  s->terminate = 0;
}

// Returns the session to idle with its socket, settings and host map kept. The caller holds the
// lock, which is dropped during the joins, so state read earlier may be stale afterwards. It must
// not run on either session thread, because it joins both.
void udptrans_session_reset(udptrans_session* s) {
  stop_threads(s);
  s->error = 0;
  // Has to come before clear_peer, which wipes both the flag and the peer address.
  if (s->mapped_peer) udptrans_send_ending(s, UDPTRANS_TP_RESET);
  s->reset_proof = 0;
  s->challenged_us = 0;
  clear_peer(s);
  for (int i = 0; i < s->conn_used; i++)
    if (s->conns[i].state != UDPTRANS_CONN_IDLE) udptrans_release_connection(s, &s->conns[i]);
  // Buffers still queued or held belong to the pool that goes now.
  s->sq_head = s->sq_tail = NULL;
  s->sq_len = 0;
  s->spare = NULL;
  s->batch_at = s->batch_n = s->batch_held = 0;
  s->recv_held = 0;
  // Only the pointers are cleared; the arrays keep their size for the next connect.
  if (s->rslots.at) memset(s->rslots.at, 0, sizeof(udptrans_dgb*) * s->rslots.size);
  if (s->sslots.at) memset(s->sslots.at, 0, sizeof(udptrans_dgb*) * s->sslots.size);
  s->have_failed_resend = 0;
  freelist_release(&s->pool);
  freelist_init(&s->pool, sizeof(udptrans_dgb), 0);
  s->dgb_count = 0;
  s->timer_interval_us = 10000;
  udptrans_reset_window_state(s);
  // Comes last, so a connect is not accepted before the old state is gone.
  udptrans_set_session_state(s, UDPTRANS_IDLE);
}

// Fills in the peer address and returns 0 or an errno value. A host map entry supplies the whole
// address, so the port argument plays no part then, and the lock stays held throughout.
static int resolve_peer(udptrans_session* s, const char* host, uint16_t port) {
  udptrans_host_map_entry* hit = udptrans_host_lookup(s, host);
  if (hit) {
    memcpy(&s->peer_addr, &hit->address, sizeof s->peer_addr);
    s->peer_len = (socklen_t)sockaddr_len((struct sockaddr*)&s->peer_addr);
    s->mapped_peer = 1;
    return 0;
  }
  struct sockaddr_storage slot;
  // Resolution may take a while: the session stays idle and unlocked meanwhile.
  lock_release(s->lock);
  int n = resolve_host_addresses(host, s->family, port, SOCK_DGRAM, kResolveRetries,
                                 kResolveWaitMs, &slot, 1);
  // Saved before the lock is taken again, which may change errno. If the resolver left it at 0,
  // the caller still gets EHOSTUNREACH rather than a false success.
  int err = errno;
  lock_acquire(s->lock, -1);
  if (n < 1) return err ? err : EHOSTUNREACH;
  memcpy(&s->peer_addr, &slot, sizeof slot);
  s->peer_len = (socklen_t)sockaddr_len((struct sockaddr*)&slot);
  return 0;
}

// Called and left with the lock held, though it drops the lock while it resolves and waits. A
// timeout of 0 returns EINPROGRESS with the threads running, a negative one waits without limit,
// and a positive one is in milliseconds. A failure while starting the threads or waiting resets
// the session to idle.
static int connect_locked(udptrans_session* s, uint16_t peer_port, const char* peer_host,
                          const char* connect_tag, int timeout_ms) {
  if (s->state != UDPTRANS_IDLE || s->udp_thread >= 0) return EISCONN;
  if (!peer_host || strlen(peer_host) >= UDPTRANS_HOST_SIZE ||
      (connect_tag && strlen(connect_tag) >= UDPTRANS_TAG_SIZE))
    return EINVAL;
  // Marks the session busy while it is unlocked for the resolver.
  udptrans_set_session_state(s, UDPTRANS_CONNECTING);
  // Stands for "no outcome yet". The wait loop takes any other value during UDPTRANS_CONNECTING as
  // a failure, which is how udptrans_session_abort_connect ends the wait.
  s->error = EINPROGRESS;
  snprintf(s->peer_host, sizeof s->peer_host, "%s", peer_host);
  s->peer_port = peer_port;
  int err = resolve_peer(s, peer_host, peer_port);
  if (err) {
    clear_peer(s);
    s->error = 0;
    udptrans_set_session_state(s, UDPTRANS_IDLE);
    return err;
  }
  udptrans_size_socket_buffers(s);
  udptrans_icmp_reports(s, 1);
  if (connect_tag && connect_tag[0])
    snprintf(s->connect_tag, sizeof s->connect_tag, "%s", connect_tag);
  else
    random_tag(s->connect_tag);
  s->cnct_sq = 0;
  s->refusals = 0;
  s->refused_attempt = -1;
  s->refusal_error = 0;
  s->terminate = 0;
  s->reset_proof = 0;
  s->connect_in_ack = 0;
  s->challenged_us = 0;
  udptrans_reset_window_state(s);
  // Path MTU discovery starts again from the default size; a size fixed through option 13 turns
  // pmtu_on off and so is kept.
  if (s->pmtu_on) s->payload = UDPTRANS_DEFAULT_PAYLOAD;
  s->tracer.payload = s->payload;
  s->udp_thread = thread_create(udptrans_thread, s);
  if (s->udp_thread >= 0) s->timer_thread = thread_create(udptrans_wakeup_thread, s);
  // The reset copes with one thread started and the other not, since it joins only those with a
  // handle of 0 or more.
  if (s->udp_thread < 0 || s->timer_thread < 0) {
    udptrans_session_reset(s);
    return ENOMEM;
  }
  udptrans_wake_now(s);
  if (timeout_ms == 0) return EINPROGRESS;
  // Drops a post left from earlier, which would otherwise end the first wait early.
  event_reset(s->event);
  int64_t deadline = timeout_ms > 0 ? udptrans_now_us(s) + (int64_t)timeout_ms * 1000 : -1;
  for (;;) {
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - udptrans_now_us(s);
      // Rounds up, so 1500 us left waits 2 ms and the wait does not end before the deadline.
      wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
    }
    lock_release(s->lock);
    int rc = event_wait(s->event, wait_ms);
    lock_acquire(s->lock, -1);
    // Checked before the wait result, so a connection completed just as the time ran out counts as
    // a success.
    if (s->state == UDPTRANS_CONNECTED) return 0;
    if (rc == THREAD_WAIT_TIMEOUT) {
      err = ETIMEDOUT;
    } else if (rc != THREAD_WAIT_DONE) {
      err = ECONNABORTED;
    } else if (s->state == UDPTRANS_TERMINATING || s->state == UDPTRANS_IDLE ||
               (s->state == UDPTRANS_CONNECTING && s->error != EINPROGRESS)) {
      err = session_error_or(s, ECONNABORTED);
    } else {
      continue;  // posted on the way through a path MTU state
    }
    // The error was read above because this clears it.
    udptrans_session_reset(s);
    return err;
  }
}

int udptrans_session_connect(udptrans_session* s, uint16_t peer_port, const char* peer_host,
                             const char* connect_tag, int timeout_ms) {
  udptrans_api_enter(s, UDPTRANS_API_SESSION_CONNECT, 0, 0);
  lock_acquire(s->lock, -1);
  int err = connect_locked(s, peer_port, peer_host, connect_tag, timeout_ms);
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_SESSION_CONNECT, err ? -1 : 0, err);
}

// Ends a blocked connect from another thread. It only sets the error and posts the event; the
// waiting thread does the reset itself and returns ETIMEDOUT. In other states it does nothing.
void udptrans_session_abort_connect(udptrans_session* s) {
  lock_acquire(s->lock, -1);
  if (s->state == UDPTRANS_CONNECTING) {
    s->error = ETIMEDOUT;
    event_set(s->event);
  }
  lock_release(s->lock);
}

// An established session is only asked to close here, and the call then waits for the state to
// change. Its threads are not joined, which is left to udptrans_session_reset. A session still
// connecting or accepting is reset at once.
static int disconnect_locked(udptrans_session* s, int linger_ms) {
  int retries = 10;
  if (linger_ms >= 0) {
    // Fits the retries into the linger time at one round trip plus 20 ms each, held between 2 and
    // 10. With a round trip of 30 ms, 200 ms gives 4, 1000 ms gives 20 and so 10, and 0 gives 2. A
    // negative linger keeps 10.
    int64_t r = (int64_t)linger_ms * 1000 / (s->srtt_us + 20000);
    retries = r < 2 ? 2 : r > 10 ? 10 : (int)r;
  }
  s->shutdown_retries = retries;
  switch (s->state) {
    case UDPTRANS_CONNECTING: {
      uint8_t reset = UDPTRANS_TP_RESET;
      udptrans_sendto(s, &reset, 1, (struct sockaddr*)&s->peer_addr, s->peer_len);
      // The reset packet has just gone out; clearing the flag keeps udptrans_session_reset from
      // sending another ending.
      s->mapped_peer = 0;
      udptrans_session_reset(s);
      break;
    }
    case UDPTRANS_ACCEPTING: udptrans_session_reset(s); break;
    case UDPTRANS_CLOSE_WAIT: udptrans_set_session_state(s, UDPTRANS_TERMINATING); break;
    case UDPTRANS_WAIT_CONNECT_COMPLETE:
    case UDPTRANS_WAIT_ACCEPT_COMPLETE:
    case UDPTRANS_CONNECTED:
      udptrans_set_session_state(s, UDPTRANS_CLOSE_PENDING);
      udptrans_wake_now(s);
      break;
    case UDPTRANS_IDLE: return ENOTCONN;
    default: return EINVAL;
  }
  // Drops an older error, so the result reflects only this close.
  s->error = 0;
  while (s->state == UDPTRANS_CLOSE_PENDING || s->state == UDPTRANS_CLOSING) {
    lock_release(s->lock);
    // The limit applies to each wait, not to the whole close: a wake that leaves the session
    // closing starts a fresh ten seconds.
    int rc = event_wait(s->event, kDisconnectWaitMs);
    lock_acquire(s->lock, -1);
    if (rc == THREAD_WAIT_DONE) continue;
    s->error = rc == THREAD_WAIT_TIMEOUT ? ETIMEDOUT : ECONNABORTED;
    break;
  }
  return s->error ? (int)ERRCODE_VALUE(s->error) : 0;
}

int udptrans_session_disconnect(udptrans_session* s, int linger_ms) {
  udptrans_api_enter(s, UDPTRANS_API_SESSION_DISCONNECT, 0, 0);
  lock_acquire(s->lock, -1);
  int err = disconnect_locked(s, linger_ms);
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_SESSION_DISCONNECT, err ? -1 : 0, err);
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

static int add_host_map(udptrans_session* s, const udptrans_host_map_entry* entry) {
  udptrans_host_map_entry copy = *entry;
  // Ends the pattern inside its array whatever the caller passed, because the lookup uses string
  // functions on it.
  copy.pattern[sizeof copy.pattern - 1] = '\0';
  udptrans_host_map_entry* hit = udptrans_host_lookup(s, copy.pattern);
  if (hit) {
    *hit = copy;
    return 0;
  }
  udptrans_host_map_entry* grown = (udptrans_host_map_entry*)realloc(
      s->host_map, sizeof *grown * (size_t)(s->host_map_count + 1));
  if (!grown) return ENOMEM;
  s->host_map = grown;
  s->host_map[s->host_map_count++] = copy;
  return 0;
}

// Reads or changes one setting, with the lock held. The same value pointer carries input and
// result, and it must be readable even for options that ignore it. Options 13, 15 and 17 return
// EISCONN unless the session is idle; out-of-range numbers are mostly clamped rather than refused.
static int cntrl_locked(udptrans_session* s, int option, int32_t* value) {
  int v = *value;
  int idle = s->state == UDPTRANS_IDLE;
  switch (option) {
    // Stored atomically because tracing also runs without the lock, as in udptrans_api_enter.
    case 1: __atomic_store_n(&s->tracer.mask, (uint32_t)v, __ATOMIC_RELAXED); break;
    case 2: *value = (int32_t)s->tracer.mask; break;
    case 3: *value = s->local_port; break;
    case 4: udptrans_trace_dump(&s->tracer); break;
    case 5:
      s->rate_ceiling = v < 1 ? 0 : clamp(v, UDPTRANS_RATE_LEAST, UDPTRANS_RATE_MOST);
      // The rate set last wins: a ceiling below the floor pulls the floor down, and option 7
      // raises the ceiling in the same way.
      if (s->rate_ceiling && s->rate_floor > s->rate_ceiling) s->rate_floor = s->rate_ceiling;
      udptrans_update_rate_limits(s);
      break;
    // With no ceiling set, reports one payload per microsecond, the rate of the shortest interval.
    case 6: *value = s->rate_ceiling ? s->rate_ceiling : s->payload * 1000000; break;
    case 7:
      s->rate_floor = v < 1 ? 0 : clamp(v, UDPTRANS_RATE_LEAST, UDPTRANS_RATE_MOST);
      if (s->rate_floor && s->rate_ceiling && s->rate_ceiling < s->rate_floor)
        s->rate_ceiling = s->rate_floor;
      udptrans_update_rate_limits(s);
      break;
    // With no floor set, reports the rate of the longest default interval, five payloads a second:
    // 7000 for a payload of 1400.
    case 8: *value = s->rate_floor ? s->rate_floor : s->payload * 1000000 / 200000; break;
    // For this option value points to a whole host map entry, not to a single number.
    case 9: return add_host_map(s, (const udptrans_host_map_entry*)value);
    case 10:
      s->aggressiveness = clamp(v, 0, 2);
      UDPTRANS_TRACE(s, UDPTRANS_TR_SETTING, 0xFFFF, 0xFFFF, UDPTRANS_SETTING_AGGRESSIVENESS,
                     s->aggressiveness, 0, 0);
      break;
    case 11: *value = s->aggressiveness; break;
    case 12: *value = s->payload + UDPTRANS_HEADER_SIZE; break;
    case 13:
      if (!idle) return EISCONN;
      // Takes a packet size and stores the payload, 8 bytes less: 1000 gives 992, and anything
      // under 344 gives 336.
      s->payload = v < 344 ? 336 : v < UDPTRANS_MAX_PACKET ? v - 8 : UDPTRANS_MAX_PAYLOAD;
      s->tracer.payload = s->payload;
      s->pmtu_on = 0;
      UDPTRANS_TRACE(s, UDPTRANS_TR_PAYLOAD_SIZE, 0xFFFF, 0xFFFF, 0, s->payload, 0, 0);
      udptrans_update_rate_limits(s);
      break;
    case 14: *value = s->rcvbuf; break;
    case 15:
      if (!idle) return EISCONN;
      // Only stored here; udptrans_size_socket_buffers applies it to the socket at the next
      // connect.
      s->rcvbuf = v < kMinSocketBuffer ? kMinSocketBuffer : v;
      break;
    case 16: *value = s->sndbuf; break;
    case 17:
      if (!idle) return EISCONN;
      s->sndbuf = v < kMinSocketBuffer ? kMinSocketBuffer : v;
      break;
    case 18: *value = s->burst_us / 1000; break;
    case 19:
      // Given in milliseconds and kept in microseconds, so option 18 divides again.
      s->burst_us = clamp(v, 0, 10) * 1000;
      UDPTRANS_TRACE(s, UDPTRANS_TR_SETTING, 0xFFFF, 0xFFFF, UDPTRANS_SETTING_BURST,
                     s->burst_us / 1000, 0, 0);
      break;
    case 20: *value = s->recv_queue_mb; break;
    case 21:
      s->recv_queue_mb = clamp(v, 10, 500);
      s->recv_queue_pkts = s->recv_queue_mb * 1000000 / 2040;
      break;
    case 22: *value = s->send_queue_mb; break;
    case 23:
      s->send_queue_mb = clamp(v, 1, 35);
      s->send_queue_pkts = s->send_queue_mb * 1000000 / 2040;
      break;
    case 24: *value = s->accept_redirect; break;
    case 25: s->accept_redirect = v != 0; break;
    // A stored 0 means it follows the aggressiveness: levels 0, 1 and 2 report 10, 20 and 30.
    case 26: *value = s->loss_tolerance ? s->loss_tolerance : 10 * (s->aggressiveness + 1); break;
    case 27:
      s->loss_tolerance = clamp(v, 0, UDPTRANS_LOSS_TOLERANCE_MOST);
      UDPTRANS_TRACE(s, UDPTRANS_TR_SETTING, 0xFFFF, 0xFFFF, UDPTRANS_SETTING_LOSS_TOLERANCE,
                     s->loss_tolerance, 0, 0);
      break;
    case 28: *value = s->tickle_threshold; break;
    case 29: s->tickle_threshold = clamp(v, 1, 10000); break;
    case 30: *value = s->tickle_period; break;
    case 31: s->tickle_period = clamp(v, 5, 60); break;
    case 32: s->cancel = 1; break;
    default: return EINVAL;
  }
  return 0;
}

// A null value is refused with EINVAL before the lock is taken.
int udptrans_cntrl(udptrans_session* s, int option, int32_t* value) {
  udptrans_api_enter(s, UDPTRANS_API_CNTRL, option, (int64_t)(uintptr_t)value & 0xFFFFFFFF);
  int err = EINVAL;
  if (value) {
    lock_acquire(s->lock, -1);
    err = cntrl_locked(s, option, value);
    lock_release(s->lock);
  }
  return udptrans_api_exit(s, UDPTRANS_API_CNTRL, err ? -1 : 0, err);
}

int udptrans_get_session_stats(udptrans_session* s, udptrans_stats* out) {
  udptrans_api_enter(s, UDPTRANS_API_STATS, 0, 0);
  lock_acquire(s->lock, -1);
  *out = s->stats;
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_STATS, 0, 0);
}

// Frees the session, so no other thread may be inside a call on it or use the pointer afterwards.
// NULL is accepted.
void udptrans_term(udptrans_session* s) {
  if (!s) return;
  udptrans_api_enter(s, UDPTRANS_API_TERM, 0, 0);
  lock_acquire(s->lock, -1);
  // The threads must be joined before anything is freed, since they work on this session.
  if (s->udp_thread >= 0 || s->timer_thread >= 0) udptrans_session_reset(s);
  udptrans_session_abort(s, errcode_make(ECONNABORTED, ERRCODE_KIND_SOCKET));
  lock_release(s->lock);
  // Traces through the session, so it has to come before the tracer is freed.
  udptrans_api_exit(s, UDPTRANS_API_TERM, 0, 0);
  close(s->intr[0]);
  close(s->intr[1]);
  lock_destroy(s->lock);
  event_destroy(s->event);
  // A socket the caller chose to keep stays open, still in the non-blocking mode set at creation.
  if (s->close_sock) close(s->sock);
  freelist_release(&s->pool);
  udptrans_tracer_free(&s->tracer);
  free(s->conns);
  free(s->ack_records);
  free(s->rslots.at);
  free(s->sslots.at);
  free(s->sr);
  free(s->host_map);
  free(s);
}

int udptrans_session_state(udptrans_session* s) {
  lock_acquire(s->lock, -1);
  int state = s->state;
  lock_release(s->lock);
  return state;
}

int udptrans_session_error(udptrans_session* s) {
  lock_acquire(s->lock, -1);
  // The field may hold a plain errno, as connect_locked stores, or a code made with a kind, as
  // udptrans_term passes; the macro reduces both to the value.
  int err = (int)ERRCODE_VALUE(s->error);
  lock_release(s->lock);
  return err;
}

// Whole milliseconds since the peer was last heard, rounded down, so 1999 us gives 1. Returns 0
// when nothing has been heard yet, which looks the same as having heard just now.
int udptrans_session_silent_ms(udptrans_session* s) {
  lock_acquire(s->lock, -1);
  int64_t silent = s->last_heard_us > 0 ? udptrans_now_us(s) - s->last_heard_us : 0;
  lock_release(s->lock);
  return silent > 0 ? (int)(silent / 1000) : 0;
}
