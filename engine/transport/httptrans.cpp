/*
 * Carries out the calls that engine threads make on a tunnel session, while a private HTTP thread
 * does the socket work behind them. Both sides share the session record under its lock:
 * httptrans_send fills the outgoing buffer queue, httptrans_recv empties the incoming one, and
 * either may set the next request going. httptrans_init builds the record, httptrans_connect
 * starts the thread and opens the tunnel, and httptrans_term closes the tunnel, joins the thread
 * and frees the record. Connecting and closing wait on the session's wake event, whereas recv,
 * send and select wait through httptrans_wait_as. After each wait the session is tested again,
 * since a wake-up alone proves nothing.
 */
#include "engine/transport/httptrans.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/thread.h"
#include "engine/transport/httptrans_record.h"

// Callers use this last, after unlocking and the exit trace, since either of those could overwrite
// errno.
static int fail_errno(uint32_t error) {
  errcode_set_errno(error, ERRCODE_KIND_SOCKET);
  return -1;
}

// What calls on an ended tunnel fail with: the error that ended it, so that a
// time-out, a refusal or a dropped connection reads as such; ECONNABORTED
// when the tunnel was ended from this side.
static uint32_t ended_error(const httptrans_session* s) {
  uint32_t value = ERRCODE_VALUE(s->last_error);
  // EINPROGRESS is the mark httptrans_tcp_connect leaves while a connect runs, and EAGAIN would
  // tell a nonblocking caller to try again on a tunnel that is gone. Neither says why the tunnel
  // ended.
  if (value == 0 || value == EAGAIN || value == EINPROGRESS)
    return httptrans_socket_error(ECONNABORTED);
  return s->last_error;
}

// ---- API ----

static void free_session(httptrans_session* s) {
  // Also runs on a half-built session from httptrans_init: free takes NULL, and a negative handle
  // means there is nothing to release. The lock must not be held, and the HTTP thread must have
  // ended.
  free(s->out.data);
  free(s->in.data);
  free(s->request);
  free(s->content);
  if (s->socket >= 0) close(s->socket);
  if (s->wake >= 0) event_destroy(s->wake);
  if (s->lock >= 0) lock_destroy(s->lock);
  free(s);
}

// Copies at most HOST_MAX bytes and adds the terminator, so out needs room for HOST_MAX + 1. A
// longer name is cut there.
static void copy_host(char* out, const char* host) {
  size_t n = strnlen(host, HOST_MAX);
  memcpy(out, host, n);
  out[n] = '\0';
}

// Only stores the host names; the lookup is made by httptrans_connect. A failure at any step takes
// the same way out, with EINVAL for a missing trace and ENOMEM for the rest.
httptrans_session* httptrans_init(const char* server, int server_port, const char* proxy_host,
                                  int proxy_port, httptrans_trace_fn trace, void* trace_data) {
  int with_proxy = proxy_host != NULL && proxy_host[0] != '\0';
  if (trace != NULL)
    trace(trace_data, "httptrans_init API entry: server=%s, port=%d, proxy=%s, proxy_port=%d\n",
          server != NULL ? server : "", server_port, with_proxy ? proxy_host : "none", proxy_port);
  // calloc leaves flags, counts, pointers and last_error at zero, so the code below sets just what
  // must start otherwise. Without a trace nothing is allocated and s stays NULL.
  httptrans_session* s = trace != NULL ? (httptrans_session*)calloc(1, sizeof *s) : NULL;
  uint32_t error = httptrans_socket_error(trace == NULL ? EINVAL : ENOMEM);
  if (s != NULL) {
    // Zero is a valid descriptor, so -1 has to stand for "none" before any step can fail and reach
    // free_session.
    s->socket = -1;
    s->thread = -1;
    s->trace = trace;
    s->trace_data = trace_data;
    s->lock = lock_create(0);
    s->wake = event_create();
    s->max_burst = MAX_BURST;
    copy_host(s->server, server != NULL ? server : "");
    s->server_port = server_port;
    if (with_proxy) {
      copy_host(s->proxy, proxy_host);
      s->proxy_port = proxy_port;
      s->use_proxy = 1;
    }
    int ok = s->lock >= 0 && s->wake >= 0;
    if (ok) {
      s->request = (unsigned char*)malloc(REQUEST_BUFFER);
      s->content = (unsigned char*)malloc(HTTPTRANS_MAX_CONTENT);
      ok = s->request != NULL && s->content != NULL && httptrans_buffers_alloc(&s->out) &&
           httptrans_buffers_alloc(&s->in);
    }
    if (!ok) {
      free_session(s);
      s = NULL;
    }
  }
  if (s == NULL) {
    if (trace != NULL)
      trace(trace_data, "httptrans_init API exit: failure, errno=%d\n", (int)ERRCODE_VALUE(error));
    errcode_set_errno(error, ERRCODE_KIND_SOCKET);
    return NULL;
  }
  TRACE(s, "httptrans_init API exit: success\n");
  return s;
}

// The way out of httptrans_connect for success and failure once its entry is traced. Call it with
// the lock released.
static int connect_exit(httptrans_session* s, int rc, uint32_t error) {
  TRACE(s, "httptrans_connect API exit: return_value=%d, errno=%d\n", rc,
        (int)ERRCODE_VALUE(error));
  if (rc < 0) return fail_errno(error);
  return 0;
}

// Waits for the HTTP thread's word with the lock released, never past the
// connect's deadline nor longer than a poll interval, so that every loop
// looks at the session again even when a word went to another waiter.
static void wait_for_word(httptrans_session* s) {
  int wait_ms = POLL_MS;
  if (s->deadline >= 0) {
    int64_t left = s->deadline - time_mono_now_us();
    // Rounded up, so that the wait does not end just short of the deadline and loop for nothing:
    // 1500 us left gives 2 ms. A deadline already past gives 0, which only looks at the event.
    if (left < (int64_t)wait_ms * 1000) wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
  }
  // The connect callbacks take this lock to record their outcome, so holding it here would block
  // the very change being waited for. Callers must test the session again afterwards.
  lock_release(s->lock);
  event_wait(s->wake, wait_ms);
  lock_acquire(s->lock, -1);
}

// Enter with the lock held; it is released here. Callers pass last_error by value, so it is read
// while the lock still protects it.
static int connect_fail(httptrans_session* s, uint32_t error) {
  lock_release(s->lock);
  return connect_exit(s, -1, error);
}

// Goes through four phases: resolve the target, start the HTTP thread, make the TCP connection,
// then send the request segment and wait for s->open. A failure after the thread has started does
// not join it; httptrans_term does that.
int httptrans_connect(httptrans_session* s, int timeout_ms) {
  if (s == NULL) return fail_errno(httptrans_socket_error(EINVAL));
  TRACE(s, "httptrans_connect API entry: timeout=%d\n", timeout_ms);
  // Resolved first, unlocked, so that a name that is not found ends the
  // connect at once and says so; a temporary failure is tried again here.
  struct sockaddr_storage target;
  int n = resolve_host_addresses(httptrans_target_host(s), AF_INET, httptrans_target_port(s),
                                 SOCK_STREAM, 10, 100, &target, 1);
  // Kept at once, before later calls can change errno, but reported only after the test for an
  // open or started session. Connecting such a session to an unknown name therefore gives EINVAL,
  // not the resolver's error.
  uint32_t resolve_error = n == 1   ? 0
                           : n == 0 ? errcode_from_errno(ERRCODE_KIND_SOCKET)
                                    : httptrans_socket_error(EINVAL);
  lock_acquire(s->lock, -1);
  if (s->open || s->thread >= 0) return connect_fail(s, httptrans_socket_error(EINVAL));
  if (resolve_error != 0) return connect_fail(s, resolve_error);
  // open_and_connect uses this address, also when httptrans_reopen_connection replaces the
  // connection later.
  s->target = target;
  s->thread = thread_create(httptrans_thread, s);
  if (s->thread < 0) return connect_fail(s, httptrans_socket_error(ENOMEM));
  TRACE(s, "Waiting for the HTTP thread (%d) to signal its start up\n", s->thread);
  lock_release(s->lock);
  // No time limit applies yet: s->deadline is set by httptrans_tcp_connect, so neither the name
  // lookup nor the thread's start counts against timeout_ms.
  event_wait(s->wake, -1);
  TRACE(s, "The HTTP thread has signalled its start up\n");
  lock_acquire(s->lock, -1);
  if (s->context_failed) {
    TRACE(s, "Failed to create context, error: %d\n", (int)ERRCODE_VALUE(s->last_error));
    return connect_fail(s, s->last_error);
  }
  // The state may have changed while the lock was free, and a terminating session must not get a
  // new socket. last_error can still be 0 in that case, hence the ECONNABORTED below.
  if (s->state == HTTPTRANS_TERMINATING || !httptrans_tcp_connect(s, timeout_ms)) {
    TRACE(s, "Failed to connect, error: %d\n", (int)ERRCODE_VALUE(s->last_error));
    return connect_fail(s,
                        s->last_error != 0 ? s->last_error : httptrans_socket_error(ECONNABORTED));
  }
  // Ended by the completion callback or the check timer (deadline, abort).
  while (s->last_error == httptrans_socket_error(EINPROGRESS) && !s->connect_failed &&
         s->state != HTTPTRANS_TERMINATING)
    wait_for_word(s);
  // A connect that succeeded at once left last_error at 0 and skipped the loop. Termination can
  // leave EINPROGRESS behind, so any nonzero error counts as a failure here.
  if (s->connect_failed || s->socket < 0 || s->last_error != 0)
    return connect_fail(s,
                        s->last_error != 0 ? s->last_error : httptrans_socket_error(ECONNABORTED));
  // Set before the tunnel is asked for and not taken back when that fails, so that a caller can
  // tell an unreachable proxy from a tunnel that would not open.
  s->target_reached = 1;
  socklen_t length = sizeof s->local;
  // httptrans_cntrl hands out this copy; until now it holds the zeros from calloc.
  getsockname(s->socket, (struct sockaddr*)&s->local, &length);
  httptrans_rewind_request(s);
  httptrans_set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel connect request\n");
  unsigned char protocol = HTTPTRANS_PROTOCOL_VALUE;
  size_t at = httptrans_append_segment(s, HTTPTRANS_SEG_REQUEST, &protocol, 1);
  TRACE(s, "Appended a tunnel request segment at offset %d, seq=%d length=%d\n", (int)at,
        (int)(s->seq - 1), 1);
  httptrans_enable_outgoing(s);
  TRACE(s, "Waiting for the HTTP connection process to complete\n");
  // Woken by the open segment, a fatal error (the thread ends) or an abort.
  while (!s->open && s->state != HTTPTRANS_TERMINATING && !s->connect_failed) {
    wait_for_word(s);
    // One deadline covers both the TCP connect and the opening: of 5000 ms, a TCP connect that
    // took 3000 leaves 2000 here. A tunnel that opens just at the deadline still counts as open,
    // and an error already recorded is kept over ETIMEDOUT.
    if (s->deadline >= 0 && time_mono_now_us() >= s->deadline && !s->open) {
      if (s->last_error == 0) s->last_error = httptrans_socket_error(ETIMEDOUT);
      break;
    }
  }
  TRACE(s, "The wait for the HTTP connection process has completed, lastError=%d , cnctFlag=%d\n",
        (int)ERRCODE_VALUE(s->last_error), s->open);
  if (!s->open)
    return connect_fail(s,
                        s->last_error != 0 ? s->last_error : httptrans_socket_error(ECONNABORTED));
  lock_release(s->lock);
  return connect_exit(s, 0, 0);
}

int httptrans_target_reached(httptrans_session* s) {
  if (s == NULL || lock_acquire(s->lock, -1) != THREAD_WAIT_DONE) return 0;
  int reached = s->target_reached;
  lock_release(s->lock);
  return reached;
}

void httptrans_abort_connect(httptrans_session* s) {
  if (s == NULL || lock_acquire(s->lock, -1) != THREAD_WAIT_DONE) return;
  if (!s->open) {
    // The expired deadline is the signal. The wait for the tunnel to open gives up on it, and the
    // check timer uses it to fail a TCP connect in progress. In that second case last_error stays
    // EINPROGRESS, which keeps httptrans_connect waiting until the timer has closed the socket.
    s->deadline = time_mono_now_us();
    if (s->last_error == 0) s->last_error = httptrans_socket_error(ETIMEDOUT);
    event_set(s->wake);
  } else if (s->closing) {
    // close_tunnel looks at this flag after each wake-up. An open tunnel that is not being closed
    // is left alone.
    s->close_cut = 1;
    event_set(s->wake);
  }
  lock_release(s->lock);
}

int httptrans_cntrl(httptrans_session* s, int command, void* arg) {
  TRACE(s, "httptrans_cntrl API entry: cmd=%d argAddr=%p\n", command, arg);
  int rc = -1;
  uint32_t error = httptrans_socket_error(EINVAL);
  if (command == HTTPTRANS_CNTRL_LOCAL_ADDRESS && arg != NULL) {
    lock_acquire(s->lock, -1);
    // Copies the whole sockaddr_storage whatever the address family, so a buffer the size of a
    // sockaddr_in is too small.
    memcpy(arg, &s->local, sizeof s->local);
    lock_release(s->lock);
    rc = 0;
    error = 0;
  }
  TRACE(s, "httptrans_cntrl API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : 0;
}

// A buffer freed by the caller may let parsing or polling go on (lock held).
static void resume_after_free(httptrans_session* s) {
  // Parsing of a response stopped for want of a buffer. The feigned event runs
  // httptrans_process_response without waiting for further bytes on the socket, as none may be
  // coming.
  if (s->stalled && s->events != NULL && s->state == HTTPTRANS_RESPONSE_CONTENT) {
    s->stalled = 0;
    if (sevRegisterSocket(s->events, s->socket, SEV_READ, httptrans_process_response, s,
                          &s->read_reg))
      sevFeignReadEvent(s->events, s->read_reg, s->socket);
  }
  // An idle tunnel that held back its poll goes on only once more than POLL_FREE_MIN incoming
  // buffers are free, so that the answer has somewhere to go.
  if (s->state == HTTPTRANS_IDLE && s->poll_suppressed && s->in.free_count > POLL_FREE_MIN)
    httptrans_prepare_next(s);
}

// Copies from the head of the queue until the caller's buffer is full or the queue is empty, and
// waits only while nothing has been copied. Short counts are normal: 1500 bytes queued and a size
// of 4096 return 1500. A size of 0 or less returns 0 at once.
int httptrans_recv(httptrans_session* s, void* buffer, int size) {
  TRACE(s, "httptrans_recv API entry: buffer_size=%d\n", size);
  lock_acquire(s->lock, -1);
  int copied = 0;
  uint32_t error = 0;
  while (size > 0 && copied < size) {
    if (s->in.count == 0) {
      // Tested only when the queue is empty, so bytes that arrived before the tunnel ended are
      // still delivered; the error follows on the next call.
      if (s->state == HTTPTRANS_TERMINATING) {
        if (copied == 0) error = ended_error(s);
        break;
      }
      if (s->nonblocking) {
        if (copied == 0) error = httptrans_socket_error(EAGAIN);
        break;
      }
      if (copied > 0) break;
      // A pending event skips the wait once. The flag is cleared below on either path, so if the
      // queue is still empty the next round does wait.
      if (!s->recv_event_pending) {
        TRACE(s, "Waiting for an HTTP recv event\n");
        int r = httptrans_wait_as(s, 1, 0, NULL, -1);
        TRACE(s, "The wait for an HTTP recv event is complete\n");
        if (r == THREAD_WAIT_FAILED) {
          error = httptrans_socket_error(ECONNABORTED);
          break;
        }
      }
      s->recv_event_pending = 0;
      continue;
    }
    int index = s->in.queue[s->in.head];
    // in.offset counts what was already taken from the head buffer. With length 2000, offset 500
    // and room for 1000, left is 1500 and take 1000; the buffer stays queued with 500 bytes for
    // the next call.
    int left = s->in.length[index] - s->in.offset;
    int take = left < size - copied ? left : size - copied;
    memcpy((unsigned char*)buffer + copied, httptrans_buffer_bytes(&s->in, index) + s->in.offset,
           (size_t)take);
    copied += take;
    s->in.offset += take;
    s->pending -= take;
    if (s->in.offset == s->in.length[index]) {
      httptrans_buffer_dequeue(&s->in);
      httptrans_buffer_give(&s->in, index);
      TRACE(s, "Deallocated incoming data buffer %d\n", index);
      // Must follow the return of the buffer, since resume_after_free tests free_count.
      resume_after_free(s);
    }
  }
  int rc = error != 0 ? -1 : copied;
  lock_release(s->lock);
  TRACE(s, "httptrans_recv API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : rc;
}

// Returns when the bytes are copied into outgoing buffers, not when they are sent. Blocking mode
// waits until all are accepted; nonblocking mode stops when no buffer is free and returns the
// count so far, or EAGAIN if that is 0.
int httptrans_send(httptrans_session* s, const void* data, int length) {
  TRACE(s, "httptrans_send API entry: data_length=%d\n", length);
  lock_acquire(s->lock, -1);
  int accepted = 0;
  uint32_t error = 0;
  while (accepted < length) {
    if (s->state == HTTPTRANS_TERMINATING) {
      // Fails the call even when part of the data was accepted, unlike httptrans_recv, which
      // returns its partial count first.
      error = ended_error(s);
      break;
    }
    // Small writes fill the last queued buffer first: a request carries at
    // most max_burst segments, so full segments move the most per round trip.
    if (s->out.count > 0) {
      // The queue wraps round its array: in a ring of 8, head 6 and count 3 put the last entry at
      // (6 + 3 - 1) % 8 = 0.
      int last = s->out.queue[(s->out.head + s->out.count - 1) % BUFFER_COUNT];
      int room = HTTPTRANS_MAX_PAYLOAD - s->out.length[last];
      if (room > 0) {
        // With room for 100 and 250 bytes left, 100 go here; the next round finds no room and
        // takes a new buffer for the other 150.
        int take = length - accepted < room ? length - accepted : room;
        memcpy(httptrans_buffer_bytes(&s->out, last) + s->out.length[last],
               (const unsigned char*)data + accepted, (size_t)take);
        s->out.length[last] += take;
        TRACE(s, "Appended %d bytes to the outgoing data buffer %d, length %d\n", take, last,
              s->out.length[last]);
        accepted += take;
        continue;
      }
    }
    int index = httptrans_buffer_take(&s->out);
    if (index < 0) {
      if (s->nonblocking) {
        if (accepted == 0) error = httptrans_socket_error(EAGAIN);
        break;
      }
      // Works as in httptrans_recv: a pending event replaces one wait, and the free buffers are
      // then tested again.
      if (!s->send_event_pending) {
        TRACE(s, "Waiting for an HTTP send event\n");
        int r = httptrans_wait_as(s, 0, 1, NULL, -1);
        TRACE(s, "The wait for an HTTP send event is complete\n");
        if (r == THREAD_WAIT_FAILED) {
          error = httptrans_socket_error(ECONNABORTED);
          break;
        }
      }
      s->send_event_pending = 0;
      continue;
    }
    TRACE(s, "Allocated outgoing data buffer %d\n", index);
    int take =
        length - accepted < HTTPTRANS_MAX_PAYLOAD ? length - accepted : HTTPTRANS_MAX_PAYLOAD;
    memcpy(httptrans_buffer_bytes(&s->out, index), (const unsigned char*)data + accepted,
           (size_t)take);
    s->out.length[index] = take;
    httptrans_buffer_enqueue(&s->out, index);
    TRACE(s, "Enqueuing an outgoing data buffer %d, length %d\n", index, take);
    accepted += take;
    // An idle tunnel has no request under way that would pick the data up afterwards, so one is
    // started now instead of at the next poll. In other states the buffer just stays queued.
    if (s->state == HTTPTRANS_IDLE && s->events != NULL) httptrans_prepare_data(s);
  }
  int rc = error != 0 ? -1 : accepted;
  lock_release(s->lock);
  TRACE(s, "httptrans_send API exit: return_value=%d, errno=%d\n", rc, (int)ERRCODE_VALUE(error));
  return rc < 0 ? fail_errno(error) : rc;
}

int httptrans_get_pending(httptrans_session* s) {
  TRACE(s, "httptrans_get_pending API entry:\n");
  lock_acquire(s->lock, -1);
  // Includes the unread rest of a partly read head buffer, as httptrans_recv lowers the figure
  // with each copy.
  int pending = s->pending;
  lock_release(s->lock);
  TRACE(s, "httptrans_get_pending API exit: pending=%d\n", pending);
  return pending;
}

// recv and send read the flag when they would have to wait; changing it does not wake a call that
// is already waiting.
int httptrans_set_session_mode(httptrans_session* s, int mode) {
  TRACE(s, "httptrans_set_session_mode API entry: mode=%d\n", mode);
  lock_acquire(s->lock, -1);
  int rc = 0;
  if (mode == 1) {
    s->nonblocking = 1;
    TRACE(s, "The HTTP session has been set to nonblocking mode\n");
  } else if (mode == 0) {
    s->nonblocking = 0;
    TRACE(s, "The HTTP session has been set to blocking mode\n");
  } else {
    TRACE(s, "Invalid mode specified when attemptin to set the session mode; the mode remains %s\n",
          s->nonblocking ? "nonblocking" : "blocking");
    rc = -1;
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_set_session_mode API entry: return_value=%d\n", rc);
  return rc;
}

static const char* mask_text(const int* mask) {
  return mask == NULL ? "null" : *mask ? "true" : "false";
}

static void clear_masks(int* read, int* write) {
  if (read != NULL) *read = 0;
  if (write != NULL) *write = 0;
}

// Each round tests, under the lock, the interrupt flag, the end of the tunnel and then the queues,
// and waits only if none applies. Interrupt and end both leave the loop with rc 0 and get their
// result in the block after it.
int httptrans_select(httptrans_session* s, int* read, int* write, int timeout_ms, int* interrupt) {
  TRACE(s, "httptrans_select API entry: readMask=%s, writeMask=%s, timeout=%d, interuptCtrl=%p\n",
        mask_text(read), mask_text(write), timeout_ms, (void*)interrupt);
  lock_acquire(s->lock, -1);
  int rc = 0;
  uint32_t error = 0;
  int want_read = read != NULL && *read;
  int want_write = write != NULL && *write;
  if ((read != NULL || write != NULL) && interrupt != NULL) {
    // Fixed once, so that wake-ups without a result do not stretch the time-out: of 1000 ms, a
    // wake-up after 400 leaves a wait of 600.
    int64_t deadline = timeout_ms >= 0 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
    for (;;) {
      // Tested before the first wait, because httptrans_select_interrupt leaves the flag set when
      // it finds no waiter; an interrupt that came before this call is thus not lost.
      if (*interrupt) {
        clear_masks(read, write);
        break;
      }
      if (s->state == HTTPTRANS_TERMINATING) break;
      int readable = want_read && s->in.count > 0;
      // Reported only from WRITABLE_FREE free buffers on, though httptrans_send may still find
      // room in the last queued buffer with fewer.
      int writable = want_write && s->out.free_count >= WRITABLE_FREE;
      TRACE(s, "httptrans_select API test masks: read=%d, write=%d  (free: %d)\n", readable,
            writable, s->out.free_count);
      if (readable || writable) {
        if (read != NULL) *read = readable;
        if (write != NULL) *write = writable;
        break;
      }
      int wait_ms = -1;
      if (deadline >= 0) {
        int64_t left = deadline - time_mono_now_us();
        wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
      }
      int r = httptrans_wait_as(s, want_read, want_write, interrupt, wait_ms);
      // A wake-up after the deadline counts as a time-out only if nothing came with it. An
      // interrupt, the end of the tunnel or a ready queue gets another round and is reported as
      // what it is.
      if (r == THREAD_WAIT_TIMEOUT ||
          (r == THREAD_WAIT_DONE && deadline >= 0 && time_mono_now_us() >= deadline &&
           !*interrupt && s->state != HTTPTRANS_TERMINATING && !(want_read && s->in.count > 0) &&
           !(want_write && s->out.free_count >= WRITABLE_FREE))) {
        clear_masks(read, write);
        rc = 1;
        break;
      }
      if (r == THREAD_WAIT_FAILED) {
        clear_masks(read, write);
        rc = -1;
        error = httptrans_socket_error(ECONNABORTED);
        break;
      }
    }
  }
  if (rc == 0) {
    // The end of the tunnel outranks queued data and an interrupt. Bytes that arrived before it
    // can still be fetched with httptrans_recv.
    if (s->state == HTTPTRANS_TERMINATING) {
      clear_masks(read, write);
      rc = -1;
      error = ended_error(s);
    } else if (interrupt != NULL && *interrupt) {
      *interrupt = 0;
      rc = 1;
    }
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_select API exit: return_value=%d, errno=%d, readMask=%s, writeMask=%s\n", rc,
        (int)ERRCODE_VALUE(error), mask_text(read), mask_text(write));
  return rc < 0 ? fail_errno(error) : rc;
}

int httptrans_select_interrupt(httptrans_session* s, int* interrupt) {
  TRACE(s, "httptrans_select_interrupt API entry: interuptCtrl=%p\n", (void*)interrupt);
  if (interrupt == NULL) {
    TRACE(s, "httptrans_select_interrupt API exit: return_value=%d, errno=%d\n", -1, EINVAL);
    return fail_errno(httptrans_socket_error(EINVAL));
  }
  // httptrans_select tests the flag under the same lock, so setting it here cannot fall between
  // that test and the decision to wait.
  lock_acquire(s->lock, -1);
  *interrupt = 1;
  int rc = 0;
  for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
    // A waiter already signalled is passed over, so that it is not alerted twice; the search goes
    // on to the next one with the same flag.
    if (w->interrupt == interrupt && !w->signalled) {
      w->signalled = 1;
      thread_alert(w->thread);
      rc = 1;
      break;
    }
  }
  lock_release(s->lock);
  TRACE(s, "httptrans_select_interrupt API exit: return_value=%d, errno=%d\n", rc, 0);
  return rc;
}

// An open tunnel is closed before it goes: its last request carries the
// data still queued and a close segment, so that the server frees the
// tunnel then rather than when it idles out. Directly it is done once that
// request is sent, through a proxy once it is answered; CLOSE_WAIT_MS at
// most, or until httptrans_abort_connect (lock held).
static void close_tunnel(httptrans_session* s) {
  // Without an open tunnel and a running thread there is nobody to carry a last request, and a
  // close already begun is not begun again.
  if (!s->open || s->thread < 0 || s->events == NULL || s->state == HTTPTRANS_TERMINATING ||
      s->closing)
    return;
  TRACE(s, "Closing the tunnel\n");
  // From here on httptrans_abort_connect can end the wait below through close_cut.
  s->closing = 1;
  // A response held for want of incoming buffers goes on: its data is dropped now.
  resume_after_free(s);
  httptrans_prepare_close(s);
  const int64_t until = time_mono_now_us() + (int64_t)CLOSE_WAIT_MS * 1000;
  while (!s->closed && !s->close_cut && s->state != HTTPTRANS_TERMINATING) {
    int64_t left = until - time_mono_now_us();
    if (left <= 0) {
      TRACE(s, "The tunnel close was not answered within %d ms\n", CLOSE_WAIT_MS);
      break;
    }
    // The HTTP thread's callbacks need the lock while this call waits. The time left is worked out
    // anew each round, so repeated wake-ups do not extend CLOSE_WAIT_MS.
    lock_release(s->lock);
    event_wait(s->wake, (int)((left + 999) / 1000));
    lock_acquire(s->lock, -1);
  }
}

// The order matters: the tunnel is closed while the thread still runs, then the state turns to
// TERMINATING so that callbacks start nothing new, and memory goes only after the join. The caller
// must see to it that no other call still uses s.
void httptrans_term(httptrans_session* s) {
  if (s == NULL) return;
  TRACE(s, "httptrans_term API entry:\n");
  lock_acquire(s->lock, -1);
  close_tunnel(s);
  httptrans_set_state(s, HTTPTRANS_TERMINATING);
  // A connect still waiting wakes up and fails.
  event_set(s->wake);
  if (s->thread >= 0) {
    if (s->events != NULL) {
      sevDeregisterTimer(s->events, &s->probe_timer);
      sevDeregisterTimer(s->events, &s->poll_timer);
      // The join below has no time limit, so the event loop has to be told to stop first.
      sevAbort(s->events);
    }
    int thread = s->thread;
    // A callback waiting for the lock could never finish if it were held across the join, and both
    // threads would hang.
    lock_release(s->lock);
    thread_join(thread, NULL, -1);
    lock_acquire(s->lock, -1);
  }
  lock_release(s->lock);
  free_session(s);
}

// A snapshot: the lock is dropped before the return, so the state may have moved on by the time
// the caller looks at it.
int httptrans_get_state(httptrans_session* s) {
  lock_acquire(s->lock, -1);
  int state = s->state;
  lock_release(s->lock);
  return state;
}

int httptrans_get_max_burst(httptrans_session* s) {
  lock_acquire(s->lock, -1);
  int burst = s->max_burst;
  lock_release(s->lock);
  return burst;
}
