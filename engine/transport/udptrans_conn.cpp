// Connections of a reliable UDP session, their events and select.
#include <errno.h>
#include <string.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

// post_event adds these values to UDPTRANS_TR_POST_RECEIVE to pick the trace code, so their order
// must match the order of those codes.
enum { EVENT_RECEIVE, EVENT_SEND, EVENT_SHUTDOWN };

void udptrans_set_connection_state(udptrans_session* s, udptrans_connection* c, int state) {
  // Setting the state it already has writes no trace, so the trace shows real transitions only.
  if (c->state == state) return;
  c->state = (int8_t)state;
  UDPTRANS_TRACE(s, UDPTRANS_TR_CONNECTION_STATE, c->local_id, c->remote_id, 0, state, 0, 0);
}

void udptrans_release_connection(udptrans_session* s, udptrans_connection* c) {
  // recv_held counts the packets held by the connections of the session together, so this queue's
  // share has to come off before rq_count is cleared.
  s->recv_held -= c->rq_count;
  udptrans_dgb_release_list(s, c->rq_head);
  c->rq_head = c->rq_tail = NULL;
  c->rq_count = 0;
  c->rq_bytes = 0;
  c->error = 0;
  // An idle slot may be handed out again by udptrans_take_connection_slot. The mode, the remote id
  // and the pending flags stay as they were until that call wipes them.
  udptrans_set_connection_state(s, c, UDPTRANS_CONN_IDLE);
  UDPTRANS_TRACE(s, UDPTRANS_TR_CONNECTION_RELEASED, c->local_id, 0xFFFF, 0, s->conn_used, 0, 0);
}

// Posts one event of a connection to every waiter that wants it; with no
// taker the connection keeps it pending.
static void post_event(udptrans_session* s, udptrans_connection* c, int kind) {
  // The local id is also the index in conns, so this bit is the one ready_masks and the waiters
  // use: connection 3 is bit 0x8.
  uint32_t bit = 1u << c->local_id;
  int taken = 0;
  UDPTRANS_TRACE(s, UDPTRANS_TR_POST_RECEIVE + kind, c->local_id, c->remote_id, 0, 0, 0, 0);
  for (udptrans_waiter* w = s->waiters; w; w = w->next) {
    uint32_t mask = kind == EVENT_RECEIVE ? w->recv_mask
                    : kind == EVENT_SEND  ? w->send_mask
                                          : w->shut_mask;
    // A waiter that was already posted is on its way to wake and cannot take a second event. If no
    // other waiter wants the event, it is kept as pending instead of being lost.
    if (w->posted || !(mask & bit)) continue;
    w->posted = 1;
    thread_alert(w->thread);
    taken = 1;
  }
  // A taken event leaves no pending flag: the woken thread looks at the connection itself.
  if (taken) return;
  if (kind == EVENT_RECEIVE) c->recv_pending = 1;
  if (kind == EVENT_SEND) c->send_pending = 1;
  if (kind == EVENT_SHUTDOWN) c->shut_pending = 1;
}

void udptrans_post_receive(udptrans_session* s, udptrans_connection* c) {
  post_event(s, c, EVENT_RECEIVE);
}
void udptrans_post_send(udptrans_session* s, udptrans_connection* c) {
  post_event(s, c, EVENT_SEND);
}
void udptrans_post_shutdown(udptrans_session* s, udptrans_connection* c) {
  post_event(s, c, EVENT_SHUTDOWN);
}

// Wakes waiters whatever their masks and marks nothing pending, so a woken thread has to find the
// reason in the session or connection state.
void udptrans_post_all_waiters(udptrans_session* s) {
  for (udptrans_waiter* w = s->waiters; w; w = w->next) {
    if (w->posted) continue;
    w->posted = 1;
    if (w->thread >= 0) thread_alert(w->thread);
  }
}

// Walks the links rather than the nodes, so the head of the list needs no case of its own.
static void unlink_waiter(udptrans_session* s, udptrans_waiter* waiter) {
  for (udptrans_waiter** p = &s->waiters; *p; p = &(*p)->next) {
    if (*p == waiter) {
      *p = waiter->next;
      return;
    }
  }
}

// Waits for this thread's alert with the lock released: the wait's result.
static int wait_on(udptrans_session* s, udptrans_waiter* waiter, int timeout_ms) {
  // The waiter is linked while the lock is still held: an event posted between the release and the
  // wait finds it in the list.
  waiter->thread = thread_self_handle();
  waiter->next = s->waiters;
  s->waiters = waiter;
  lock_release(s->lock);
  int rc = thread_wait_alert(timeout_ms);
  lock_acquire(s->lock, -1);
  // The waiter lives on the caller's stack, so it must leave the list, under the lock, before this
  // returns.
  unlink_waiter(s, waiter);
  return rc;
}

// Takes a kept event at once or waits for the next one without a time limit. A return tells only
// that something was posted, perhaps long ago, so callers check the state again afterwards.
static int wait_event(udptrans_session* s, udptrans_connection* c, int kind) {
  uint8_t* pending = kind == EVENT_RECEIVE ? &c->recv_pending : &c->send_pending;
  // The flag does not count: several events posted with nobody waiting end one wait, not several.
  if (*pending) {
    *pending = 0;
    return THREAD_WAIT_DONE;
  }
  UDPTRANS_TRACE(s, kind == EVENT_RECEIVE ? UDPTRANS_TR_RECEIVE_WAIT : UDPTRANS_TR_SEND_WAIT,
                 c->local_id, 0xFFFF, 0, 0, 0, 0);
  udptrans_waiter waiter;
  memset(&waiter, 0, sizeof waiter);
  if (kind == EVENT_RECEIVE)
    waiter.recv_mask = 1u << c->local_id;
  else
    waiter.send_mask = 1u << c->local_id;
  int rc = wait_on(s, &waiter, -1);
  UDPTRANS_TRACE(
      s, kind == EVENT_RECEIVE ? UDPTRANS_TR_RECEIVE_WAIT_ENDED : UDPTRANS_TR_SEND_WAIT_ENDED,
      c->local_id, 0xFFFF, 0, rc, 0, 0);
  *pending = 0;
  return rc;
}

// The connection of an id, or NULL (EINVAL).
static udptrans_connection* connection_of(udptrans_session* s, int cid) {
  // Ids below conn_used include idle slots, so callers still have to check the connection's state.
  return cid >= 0 && cid < s->conn_used ? &s->conns[cid] : NULL;
}

static int session_failed_error(udptrans_session* s, int fallback) {
  // The session's own failure goes before the caller's general code.
  return s->error ? (int)ERRCODE_VALUE(s->error) : fallback;
}

static int usable_session(udptrans_session* s) {
  // Relies on the order of the state values. A session still connecting counts as usable, one in
  // CLOSE_WAIT does not, which is why recv_locked tests that state separately.
  return s->state >= UDPTRANS_CONNECTING && s->state <= UDPTRANS_CONNECTED;
}

// Uses the lowest idle slot before it raises conn_used: with slots 0 and 2 busy and 1 idle it
// returns 1. The result is -1 once conn_cap slots are taken. The caller holds the lock and sets
// the new state before it lets go.
int udptrans_take_connection_slot(udptrans_session* s) {
  int slot = -1;
  for (int i = 0; i < s->conn_used && slot < 0; i++)
    if (s->conns[i].state == UDPTRANS_CONN_IDLE) slot = i;
  if (slot < 0 && s->conn_used < s->conn_cap) slot = s->conn_used++;
  if (slot < 0) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_CONNECTION_ALLOCATED, 0xFFFF, 0xFFFF, 0, s->conn_used, 0, 0);
    return -1;
  }
  udptrans_connection* c = &s->conns[slot];
  // Clears what the last user left behind, such as its mode, error and pending events.
  memset(c, 0, sizeof *c);
  c->local_id = (uint16_t)slot;
  // Cannot be mistaken for a peer's id: connect_locked accepts 0 to 255 only.
  c->remote_id = 0xFFFF;
  UDPTRANS_TRACE(s, UDPTRANS_TR_CONNECTION_ALLOCATED, slot, 0xFFFF, 0, s->conn_used, 0, 0);
  return slot;
}

int udptrans_create(udptrans_session* s) {
  udptrans_api_enter(s, UDPTRANS_API_CREATE, 0, 0);
  lock_acquire(s->lock, -1);
  int rv = -1, err = 0;
  if (!usable_session(s)) {
    err = session_failed_error(s, ENETDOWN);
  } else {
    int slot = udptrans_take_connection_slot(s);
    if (slot < 0) {
      err = ENOMEM;
    } else {
      udptrans_set_connection_state(s, &s->conns[slot], UDPTRANS_CONN_INITIALIZING);
      rv = slot;
    }
  }
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_CREATE, rv, err);
}

static int connect_locked(udptrans_session* s, int cid, int remote) {
  udptrans_connection* c = connection_of(s, cid);
  // Only a connection fresh from udptrans_create may connect, so a second connect on the same id
  // gets EINVAL.
  if (!c || remote < 0 || remote > 255 || c->state != UDPTRANS_CONN_INITIALIZING) return EINVAL;
  if (!usable_session(s)) return session_failed_error(s, ENETDOWN);
  c->remote_id = (uint16_t)remote;
  udptrans_set_connection_state(s, c, UDPTRANS_CONN_CONNECTING);
  if (udptrans_queue_control(s, c, UDPTRANS_DG_CONNECT, remote) != 0) {
    // The state stays CONNECTING, but with an error other than EINPROGRESS select reports the
    // connection writable, so the failure is noticed.
    c->error = ENOBUFS;
    return ENOBUFS;
  }
  if (s->early_open) {
    // The peer takes what follows the connect in order: no round trip to wait.
    c->unanswered = 1;
    c->error = 0;
    udptrans_set_connection_state(s, c, UDPTRANS_CONN_CONNECTED);
    return 0;
  }
  // EINPROGRESS stands for a connect not yet answered. While it is set, ready_masks and
  // send_capacity hold the connection back as not writable.
  c->error = EINPROGRESS;
  // In mode 1 the caller does not wait here; it can select for writing to learn the outcome.
  if (c->mode == 1) return EINPROGRESS;
  for (;;) {
    if (wait_event(s, c, EVENT_SEND) != THREAD_WAIT_DONE) {
      udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSING);
      return c->error ? c->error : ECONNABORTED;
    }
    // The order of these tests matters: an established connection counts even if the session has
    // begun to close since, then a failed session gives its own error. If the connect is still
    // open, the wake had another cause and the wait goes on.
    if (c->state == UDPTRANS_CONN_CONNECTED) {
      c->error = 0;
      return 0;
    }
    if (s->state >= UDPTRANS_CLOSE_PENDING) return session_failed_error(s, ECONNABORTED);
    if (c->error == EINPROGRESS) continue;
    udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSING);
    return c->error ? c->error : ECONNABORTED;
  }
}

int udptrans_connect(udptrans_session* s, int cid, int remote_cid) {
  udptrans_api_enter(s, UDPTRANS_API_CONNECT, cid, remote_cid);
  lock_acquire(s->lock, -1);
  int err = connect_locked(s, cid, remote_cid);
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_CONNECT, err ? -1 : 0, err);
}

// Room for a new packet: the send queue below half its limit and a buffer to be had.
static int send_room(udptrans_session* s) {
  // Writers see room only when the queue is below half: with a limit of 100 packets, at 49 or
  // fewer. queue_data itself fills up to the full limit, so a writer that had to stop can queue a
  // good number at once.
  if (s->sq_len >= s->send_queue_pkts / 2) return 0;
  return s->pool.head != NULL || s->dgb_count < UDPTRANS_DGB_MAX;
}

// Appends to the tail packet when it is a short data packet of this connection.
static int coalesce(udptrans_session* s, udptrans_connection* c, const uint8_t* bytes, int length) {
  udptrans_dgb* tail = s->sq_tail;
  // Only the last packet of the queue may grow. Adding to an earlier one would put these bytes
  // ahead of data queued before them.
  if (!tail || tail->data[UDPTRANS_DG_TYPE_AT] != UDPTRANS_DG_DATA || tail->conn != c->local_id)
    return 0;
  // With a payload of 1000 and 400 data bytes in the tail, 600 more fit. The result is negative if
  // the tail was filled under a larger payload.
  int room = s->payload + UDPTRANS_HEADER_SIZE - tail->len;
  if (room <= 0) return 0;
  int n = length < room ? length : room;
  memcpy(tail->data + tail->len, bytes, (size_t)n);
  tail->len = (uint16_t)(tail->len + n);
  return n;
}

// Queues what fits of bytes; the number queued, or -1 with *err.
static int queue_data(udptrans_session* s, udptrans_connection* c, const uint8_t* bytes,
                      int length, int* err) {
  int done = coalesce(s, c, bytes, length);
  int remaining = length - done;
  if (remaining == 0) return done;
  // Kept in a local because the lock is released during the copy, and the packet count and the
  // copy must use the same size.
  int payload = s->payload;
  // Rounds up: 2500 bytes at a payload of 1000 want 3 packets. With space for 2, only 2000 bytes
  // are queued and the caller comes back for the rest.
  int want = (remaining + payload - 1) / payload;
  int space = s->send_queue_pkts - s->sq_len;
  if (want > space) want = space;
  if (want <= 0) return done;
  udptrans_dgb* chain = udptrans_dgb_alloc(s, want);
  // No buffer is no error: the bytes already added to the tail are reported and the caller waits
  // or returns.
  if (!chain) return done;
  udptrans_session_header h = {0, UDPTRANS_DG_DATA, 0, (uint8_t)c->local_id,
                               (uint8_t)c->remote_id};
  // The copy runs unlocked: the buffers are ours until they are queued.
  lock_release(s->lock);
  int count = 0, filled = 0;
  udptrans_dgb* last = NULL;
  for (udptrans_dgb* d = chain; d && filled < remaining; d = d->next) {
    int n = remaining - filled < payload ? remaining - filled : payload;
    udptrans_session_header_encode(&h, d->data);
    memcpy(d->data + UDPTRANS_HEADER_SIZE, bytes + done + filled, (size_t)n);
    d->len = (uint16_t)(UDPTRANS_HEADER_SIZE + n);
    d->conn = c->local_id;
    filled += n;
    count++;
    last = d;
  }
  lock_acquire(s->lock, -1);
  udptrans_dgb* unused = last ? last->next : chain;
  // Cuts the chain after the last filled packet, so the unused buffers just taken off are not
  // queued with it.
  if (last) last->next = NULL;
  udptrans_dgb_release_list(s, unused);
  // The session or the connection may have closed while the lock was released, so both are checked
  // again. The filled buffers then go back instead of into the queue.
  if (s->state != UDPTRANS_CONNECTED ||
      (c->state != UDPTRANS_CONN_CONNECTED && c->state != UDPTRANS_CONN_CLOSE_WAIT)) {
    udptrans_dgb_release_list(s, last ? chain : NULL);
    *err = ECONNABORTED;
    return -1;
  }
  if (last) udptrans_enqueue_session_send(s, chain, count);
  return done + filled;
}

static int send_locked(udptrans_session* s, int cid, const uint8_t* bytes, int length, int* err) {
  udptrans_connection* c = connection_of(s, cid);
  if (!c || length < 0 || (length > 0 && !bytes)) return *err = EINVAL, -1;
  if (!usable_session(s)) return *err = session_failed_error(s, ECONNABORTED), -1;
  if (c->state == UDPTRANS_CONN_CONNECTING) {
    if (c->mode == 1) return *err = EAGAIN, -1;
    if (wait_event(s, c, EVENT_SEND) != THREAD_WAIT_DONE) return *err = ECONNABORTED, -1;
    if (c->state != UDPTRANS_CONN_CONNECTED) return *err = c->error ? c->error : ECONNABORTED, -1;
  } else if (c->state != UDPTRANS_CONN_CONNECTED && c->state != UDPTRANS_CONN_CLOSE_WAIT) {
    return *err = EINVAL, -1;
  }
  // Comes after the state checks, so an empty send still reports an unusable connection.
  if (length == 0) return 0;
  int sent = 0;
  for (;;) {
    int n = queue_data(s, c, bytes + sent, length - sent, err);
    if (n < 0) return -1;
    sent += n;
    if (sent == length) return sent;
    // Mode 1 returns a partial count; EAGAIN is given only when not a single byte was queued.
    if (c->mode == 1) return sent > 0 ? sent : (*err = EAGAIN, -1);
    // In mode 0 the call returns the full length or -1. Bytes queued before a failure stay queued,
    // and their number is not reported.
    if (wait_event(s, c, EVENT_SEND) != THREAD_WAIT_DONE) return *err = ECONNABORTED, -1;
    if (!usable_session(s)) return *err = session_failed_error(s, ECONNABORTED), -1;
  }
}

int udptrans_send(udptrans_session* s, int cid, const void* bytes, int length) {
  udptrans_api_enter(s, UDPTRANS_API_SEND, cid, length);
  lock_acquire(s->lock, -1);
  int err = 0;
  int rv = send_locked(s, cid, (const uint8_t*)bytes, length, &err);
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_SEND, rv, err);
}

// Copies from the head of the receive queue; fully read buffers go back.
static int copy_out(udptrans_session* s, udptrans_connection* c, uint8_t* out, int length) {
  int copied = 0;
  udptrans_dgb* done = NULL;
  // Packet boundaries do not show to the reader. With packets of 1000 and 500 bytes, a read of
  // 1200 uses up the first and leaves read_off at 200 in the second; the next read gets the other
  // 300.
  while (c->rq_head && copied < length) {
    udptrans_dgb* d = c->rq_head;
    int avail = d->len - UDPTRANS_HEADER_SIZE - d->read_off;
    int n = length - copied < avail ? length - copied : avail;
    memcpy(out + copied, d->data + UDPTRANS_HEADER_SIZE + d->read_off, (size_t)n);
    d->read_off = (uint16_t)(d->read_off + n);
    copied += n;
    c->rq_bytes -= n;
    if (n == avail) {
      // d->next must be read before the packet is linked into the done list below, which
      // overwrites it.
      c->rq_head = d->next;
      // Without this the tail would still point at a buffer that is about to be released.
      if (!c->rq_head) c->rq_tail = NULL;
      c->rq_count--;
      s->recv_held--;
      d->next = done;
      done = d;
    }
  }
  udptrans_dgb_release_list(s, done);
  return copied;
}

static int recv_locked(udptrans_session* s, int cid, uint8_t* out, int length, int* err) {
  udptrans_connection* c = connection_of(s, cid);
  if (!c || length < 0 || (length > 0 && !out)) return *err = EINVAL, -1;
  for (;;) {
    // In CLOSE_WAIT the data that has already arrived can still be read.
    if (!usable_session(s) && s->state != UDPTRANS_CLOSE_WAIT)
      return *err = session_failed_error(s, ECONNABORTED), -1;
    switch (c->state) {
      case UDPTRANS_CONN_CONNECTED:
      case UDPTRANS_CONN_CLOSE_WAIT: break;
      case UDPTRANS_CONN_CLOSING:
      case UDPTRANS_CONN_CLOSED:
        // The slot outlives its destroy here, so the flag makes the id refuse reads as if it were
        // gone.
        if (c->destroyed_in_close_wait) return *err = EINVAL, -1;
        break;
      default: return *err = EINVAL, -1;
    }
    // Queued data is handed out before the end of the stream or EAGAIN is reported, so a close
    // does not cut off what arrived earlier.
    int copied = copy_out(s, c, out, length);
    if (copied > 0 || length == 0) return copied;
    if (c->state == UDPTRANS_CONN_CLOSE_WAIT || c->state == UDPTRANS_CONN_CLOSED) return 0;
    // A peer that shut the session down sends no more.
    if (s->state != UDPTRANS_CONNECTED) return 0;
    if (c->mode == 1) return *err = EAGAIN, -1;
    // Woken readers look again: a failed session reports its error however
    // the reset and the read were ordered.
    wait_event(s, c, EVENT_RECEIVE);
  }
}

int udptrans_recv(udptrans_session* s, int cid, void* buffer, int length) {
  udptrans_api_enter(s, UDPTRANS_API_RECV, cid, length);
  lock_acquire(s->lock, -1);
  int err = 0;
  int rv = recv_locked(s, cid, (uint8_t*)buffer, length, &err);
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_RECV, rv, err);
}

// Ready masks of the connections in use; returns the invalid mask.
static uint32_t ready_masks(udptrans_session* s, uint32_t* readable, uint32_t* writable) {
  // Starts with every id invalid and clears the bits of the connections in use. With two open
  // connections the result is 0xFFFFFFFC, so ids that were never handed out count as invalid too.
  uint32_t invalid = 0xFFFFFFFFu;
  *readable = *writable = 0;
  for (int i = 0; i < s->conn_used; i++) {
    udptrans_connection* c = &s->conns[i];
    uint32_t bit = 1u << i;
    if (c->state >= UDPTRANS_CONN_LISTENING && c->state <= UDPTRANS_CONN_CLOSED) invalid &= ~bit;
    switch (c->state) {
      case UDPTRANS_CONN_CONNECTING:
        // A connect that has failed is reported writable, so that a select waiting for it ends.
        if (c->error != EINPROGRESS) *writable |= bit;
        break;
      case UDPTRANS_CONN_CONNECTED:
      case UDPTRANS_CONN_CLOSE_WAIT:
        // Readable whenever a read would not wait: once the peer has shut
        // the session down, reads return the end of the data.
        if (c->rq_head || c->state == UDPTRANS_CONN_CLOSE_WAIT || s->state != UDPTRANS_CONNECTED)
          *readable |= bit;
        // With no room, a kept send event is out of date. It is dropped so that the next wait for
        // room does not end on it at once.
        if (send_room(s))
          *writable |= bit;
        else
          c->send_pending = 0;
        break;
      case UDPTRANS_CONN_CLOSING:
        if (c->rq_head) *readable |= bit;
        break;
      // Neither call would wait on a closed connection: a read returns what is left or 0, a send
      // fails.
      case UDPTRANS_CONN_CLOSED: *readable |= bit, *writable |= bit; break;
      default: break;
    }
  }
  return invalid;
}

// Returns 0 with the masks cut down to the ready connections, 1 after a timeout or an abort, -1
// with *err set. An abort clears the masks, a timeout leaves them as passed.
static int select_locked(udptrans_session* s, uint32_t* rmask, uint32_t* wmask, int timeout_ms,
                         int* abort_flag, int* err) {
  uint32_t want_r = rmask ? *rmask : 0, want_w = wmask ? *wmask : 0;
  // A fixed end time, so repeated wakes do not stretch the wait. A timeout of zero or less sets
  // none.
  int64_t deadline = timeout_ms > 0 ? udptrans_now_us(s) + (int64_t)timeout_ms * 1000 : -1;
  UDPTRANS_TRACE(s, UDPTRANS_TR_SELECT_TIMEOUT, 0xFFFF, 0xFFFF, 0, 0, timeout_ms, 0);
  for (;;) {
    // Tested before readiness and on every round, so an interrupt made before this select began to
    // wait also ends it. The flag is used up by that.
    if (*abort_flag) {
      *abort_flag = 0;
      if (rmask) *rmask = 0;
      if (wmask) *wmask = 0;
      return 1;
    }
    if (s->state == UDPTRANS_TERMINATING) return *err = session_failed_error(s, ECONNABORTED), -1;
    uint32_t readable, writable;
    uint32_t invalid = ready_masks(s, &readable, &writable);
    // One invalid id fails the whole call, even when other connections are ready.
    if (invalid & (want_r | want_w)) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_SELECT_INVALID, 0xFFFF, 0xFFFF, 0, invalid, want_r, want_w);
      return *err = EBADF, -1;
    }
    readable &= want_r;
    writable &= want_w;
    if (readable | writable) {
      if (rmask) *rmask = readable;
      if (wmask) *wmask = writable;
      UDPTRANS_TRACE(s, UDPTRANS_TR_SELECT_MASKS, 0xFFFF, 0xFFFF, 0, 0, readable, writable);
      return 0;
    }
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - udptrans_now_us(s);
      // The wait takes whole milliseconds, so less than one left counts as expired; 2500 us left
      // gives a wait of 2 ms.
      if (left < 1000) return 1;
      wait_ms = (int)(left / 1000);
    }
    udptrans_waiter waiter;
    memset(&waiter, 0, sizeof waiter);
    waiter.abort_flag = abort_flag;
    waiter.recv_mask = want_r;
    waiter.send_mask = want_w;
    int rc = wait_on(s, &waiter, wait_ms);
    // If an interrupt came together with the timeout, another round is made so that the flag is
    // consumed. Any other wake also goes round, to work out the masks afresh.
    if (rc == THREAD_WAIT_TIMEOUT && !*abort_flag) return 1;
    if (rc == THREAD_WAIT_FAILED) return *err = ECONNABORTED, -1;
  }
}

int udptrans_select(udptrans_session* s, uint32_t* read_mask, uint32_t* write_mask,
                    int timeout_ms, int* abort_flag) {
  udptrans_api_enter(s, UDPTRANS_API_SELECT, read_mask ? *read_mask : 0,
                     write_mask ? *write_mask : 0);
  // These values stand when both masks or the abort flag are missing; the lock is not taken then.
  int err = EINVAL, rv = -1;
  if ((read_mask || write_mask) && abort_flag) {
    lock_acquire(s->lock, -1);
    rv = select_locked(s, read_mask, write_mask, timeout_ms, abort_flag, &err);
    lock_release(s->lock);
  }
  return udptrans_api_exit(s, UDPTRANS_API_SELECT, rv, err);
}

// The flag's address tells which select is meant. Returns 1 if a waiting one was woken, else 0;
// the flag then stays set and ends the next select that is given it.
int udptrans_select_interrupt(udptrans_session* s, int* abort_flag) {
  udptrans_api_enter(s, UDPTRANS_API_SELECT_INTERRUPT, (int64_t)(uintptr_t)abort_flag & 0xFFFFFFFF,
                     0);
  if (!abort_flag) return udptrans_api_exit(s, UDPTRANS_API_SELECT_INTERRUPT, -1, EINVAL);
  lock_acquire(s->lock, -1);
  *abort_flag = 1;
  int found = 0;
  for (udptrans_waiter* w = s->waiters; w && !found; w = w->next) {
    if (w->posted || w->abort_flag != abort_flag) continue;
    w->posted = 1;
    thread_alert(w->thread);
    w->thread = -1;
    found = 1;
  }
  lock_release(s->lock);
  return udptrans_api_exit(s, UDPTRANS_API_SELECT_INTERRUPT, found, 0);
}

// Runs fn on a connection id under the lock with the API trace around it.
static int on_connection(udptrans_session* s, int api, int cid, int p3,
                         int (*fn)(udptrans_session*, udptrans_connection*, int, int*)) {
  udptrans_api_enter(s, api, cid, p3);
  lock_acquire(s->lock, -1);
  int err = 0, rv = -1;
  // fn may be given an idle slot, so each of the functions passed here checks the state itself.
  udptrans_connection* c = connection_of(s, cid);
  if (!c)
    err = EINVAL;
  else
    rv = fn(s, c, p3, &err);
  lock_release(s->lock);
  return udptrans_api_exit(s, api, rv, err);
}

// Mode 0 waits, mode 1 returns EAGAIN or EINPROGRESS instead. It can be set before the connect. A
// thread already waiting is not woken by the change.
static int set_mode(udptrans_session* s, udptrans_connection* c, int mode, int* err) {
  if (mode < 0 || mode > 1 || c->state < UDPTRANS_CONN_INITIALIZING ||
      c->state > UDPTRANS_CONN_CLOSE_WAIT)
    return *err = EINVAL, -1;
  c->mode = (uint8_t)mode;
  return 0;
}

static int pending(udptrans_session* s, udptrans_connection* c, int unused, int* err) {
  if (c->state < UDPTRANS_CONN_CONNECTED) return *err = EINVAL, -1;
  // Unread bytes over all queued packets, capped to what an int can hold.
  return c->rq_bytes > 0x7FFFFFFF ? 0x7FFFFFFF : (int)c->rq_bytes;
}

// Answers yes or no, not a number of bytes, by the same rules as the writable mask in ready_masks.
static int send_capacity(udptrans_session* s, udptrans_connection* c, int unused, int* err) {
  switch (c->state) {
    case UDPTRANS_CONN_CONNECTING: return c->error != EINPROGRESS;
    case UDPTRANS_CONN_CONNECTED:
    case UDPTRANS_CONN_CLOSE_WAIT: return send_room(s);
    case UDPTRANS_CONN_CLOSED: return 1;
    default: return *err = EINVAL, -1;
  }
}

// Queues the shutdown where one is due: 1 when the caller must release the
// connection at once (nothing could be queued).
static int udptrans_close_connection(udptrans_session* s, udptrans_connection* c, int destroying) {
  switch (c->state) {
    case UDPTRANS_CONN_CONNECTING:
    case UDPTRANS_CONN_CONNECTED:
      if (udptrans_queue_control(s, c, UDPTRANS_DG_SHUTDOWN, c->remote_id) != 0) return 1;
      udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSING);
      return 0;
    case UDPTRANS_CONN_CLOSING:
    // No second shutdown is queued from these states; a destroy only has the slot released.
    case UDPTRANS_CONN_CLOSED: return destroying;
    case UDPTRANS_CONN_CLOSE_WAIT:
      if (udptrans_queue_control(s, c, UDPTRANS_DG_SHUTDOWN, c->remote_id) != 0) return 1;
      if (destroying) c->destroyed_in_close_wait = 1;
      udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSED);
      return 0;
    default:
      if (destroying) return 1;
      udptrans_set_connection_state(s, c, UDPTRANS_CONN_CLOSED);
      return 0;
  }
}

static int destroy(udptrans_session* s, udptrans_connection* c, int unused, int* err) {
  if (c->state == UDPTRANS_CONN_IDLE) return *err = EINVAL, -1;
  // In a closing or idle session no shutdown is queued and the slot is freed at once. Otherwise a
  // queued shutdown keeps the slot in CLOSING or CLOSED after this returns 0, and it cannot be
  // reused until it is released.
  if (s->state >= UDPTRANS_CLOSE_PENDING || s->state == UDPTRANS_IDLE || udptrans_close_connection(s, c, 1))
    udptrans_release_connection(s, c);
  return 0;
}

int udptrans_set_connection_mode(udptrans_session* s, int cid, int mode) {
  return on_connection(s, UDPTRANS_API_SET_MODE, cid, mode, set_mode);
}
int udptrans_get_connection_pending(udptrans_session* s, int cid) {
  return on_connection(s, UDPTRANS_API_PENDING, cid, 0, pending);
}
int udptrans_get_connection_send_capacity(udptrans_session* s, int cid) {
  return on_connection(s, UDPTRANS_API_SEND_CAPACITY, cid, 0, send_capacity);
}
int udptrans_destroy(udptrans_session* s, int cid) {
  return on_connection(s, UDPTRANS_API_DESTROY, cid, 0, destroy);
}

// Gives -1 for an unknown id. The state may already have changed when the caller looks at it, as
// the lock is released by then.
int udptrans_connection_state(udptrans_session* s, int cid) {
  lock_acquire(s->lock, -1);
  udptrans_connection* c = connection_of(s, cid);
  int state = c ? c->state : -1;
  lock_release(s->lock);
  return state;
}
