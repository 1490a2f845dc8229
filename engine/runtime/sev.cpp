/*
 * Runs a poll-based event loop that calls back for timers, ready sockets and posted notifications.
 * Registrations go into lists in the context; each pass of sevMainloop runs a due timer, drains
 * the queue of ready sockets, then either makes the next timer due or blocks in poll and queues
 * what it reports. Notifications travel as ordinary read events on an internal socket pair, and
 * the same mechanism wakes the loop when another thread changes the context. The context lock
 * guards all of this state, and it is released around callbacks and poll, so state may change
 * across both.
 */
#include "engine/runtime/sev.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/freelist.h"
#include "engine/runtime/sev_record.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"

// kPollGrow counts pollfd entries, kNotifyReadMax counts bytes, and kNotifyBatch is the number of
// notify callbacks one read event may deliver.
enum {
  kInitialRegs = 256,
  kInitialTimers = 10,
  kInitialNotifies = 2,
  kGrowRecords = 16,
  kPollGrow = 256,
  kNotifyBatch = 11,
  kNotifyReadMax = 128,
};

// Both tables are indexed by registration kind, 0 to 2, so their order must stay in step.
// sevRegisterSocket rejects other kinds before they can index them.
static const char* const kKindName[3] = {"read", "write", "exception"};
static const short kKindEvents[3] = {POLLIN, POLLOUT, POLLPRI};

// ---- Small helpers ----

__attribute__((format(printf, 3, 4))) static void sev_trace(sevContext* c, int level,
                                                            const char* fmt, ...) {
  // A line appears when trace_level is at least its level: 1 for failures and aborts, 2 for
  // registrations, 3 for loop activity. Text beyond 255 characters is cut. The loop calls this
  // with the context lock held, so trace_fn runs under that lock.
  if (!c->trace_fn || c->trace_level < level) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  c->trace_fn(c->trace_ctx, line);
}

// One overload per callback type, because %p in a trace line needs a void pointer.
static void* fn_ptr(sevTimerFn f) { return (void*)f; }
static void* fn_ptr(sevSocketFn f) { return (void*)f; }
static void* fn_ptr(sevNotifyFn f) { return (void*)f; }

// A negative lock marks a context made without thread safety, for which locking does nothing.
// Calls nest: sevRegisterNotify holds the lock while sevRegisterSocket takes it again, so the lock
// must admit its own holder.
void sev_lock(sevContext* c) {
  if (c->lock >= 0) lock_acquire(c->lock, -1);
}

void sev_unlock(sevContext* c) {
  if (c->lock >= 0) lock_release(c->lock);
}

static sevTimer* timer_get(sevContext* c) {
  sevTimer* t = (sevTimer*)freelist_take(&c->free_timers);
  if (t) memset(t, 0, sizeof *t);
  return t;
}

static void timer_put(sevContext* c, sevTimer* t) {
  t->fn = NULL;
  freelist_put(&c->free_timers, t);
}

static sevSocketReg* reg_get(sevContext* c) {
  sevSocketReg* r = (sevSocketReg*)freelist_take(&c->free_regs);
  if (!r) return NULL;
  // The generation survives the wipe and grows by one on each reuse. A record last used as
  // generation 4 comes back as 5, which is how sevEnumSockets notices that its snapshot refers to
  // an older registration.
  uint32_t generation = r->generation + 1;
  memset(r, 0, sizeof *r);
  r->generation = generation;
  // -1 means no poll entry yet, so queue_poll_events skips a registration added while poll was
  // waiting.
  r->pfd_index = -1;
  r->in_use = 1;
  return r;
}

static void reg_put(sevContext* c, sevSocketReg* r) {
  // sevDeregisterSocketId and sevEnumSockets test this flag on pointers whose registration may
  // have ended.
  r->in_use = 0;
  r->fn = NULL;
  freelist_put(&c->free_regs, r);
}

// A thread other than the loop's changed the context: make a loop blocked in
// poll look again.
static void wake_if_foreign(sevContext* c) {
  // The posted values carry no meaning; only the byte that interrupts poll matters. Without a
  // wakeup, as in a context that is not thread safe or while the wakeup itself is being
  // registered, nothing is posted.
  if (c->wakeup && thread_self_seq() != c->owner) sevPostNotify(c, c->wakeup, 0, 0);
}


// ---- Timer list ----

static void timer_insert(sevContext* c, sevTimer* t) {
  // Keeps the list sorted by expiry, with equal expiries in order of registration: a new 20 in 10,
  // 20, 30 lands after the existing 20. Walking the links rather than the nodes covers the empty
  // list and a new head without special cases.
  sevTimer** link = &c->timers;
  while (*link && (*link)->expiry <= t->expiry) link = &(*link)->next;
  t->next = *link;
  *link = t;
}

// Serves both the due queue, which has a tail, and the waiting list, which passes NULL for it. The
// timer is only compared until it is found, so an id that is on neither list is not read.
static int timer_unlink(sevTimer** head, sevTimer** tail, sevTimer* t) {
  sevTimer* prev = NULL;
  for (sevTimer* it = *head; it; prev = it, it = it->next) {
    if (it != t) continue;
    if (prev)
      prev->next = it->next;
    else
      *head = it->next;
    if (tail && *tail == it) *tail = prev;
    return 1;
  }
  return 0;
}

static void drop_cancelled_heads(sevContext* c) {
  // A timer is marked cancelled while it is the head, but an earlier one may be inserted before it
  // later. It then stays in the list until it reaches the head again.
  while (c->timers && c->timers->cancelled) {
    sevTimer* t = c->timers;
    c->timers = t->next;
    timer_put(c, t);
  }
}

// Looks without moving anything, so that a notify batch can stop early for a timer. The list is
// sorted, so the first timer not cancelled decides.
static int timer_due_waiting(sevContext* c, int64_t now) {
  if (c->due_head) return 1;
  for (sevTimer* t = c->timers; t; t = t->next)
    if (!t->cancelled) return t->expiry <= now;
  return 0;
}

static int register_timer(sevContext* c, int64_t delay_us, int64_t interval_us, sevTimerFn fn,
                          void* arg, sevTimer** out) {
  sevTimer* t = timer_get(c);
  if (!t) return 0;
  // Expiries are absolute microseconds on the context clock. A zero or negative delay is therefore
  // due on the next look, and an interval of 0 or less makes the timer fire once.
  t->expiry = c->clock() + delay_us;
  t->interval = interval_us;
  t->fn = fn;
  t->arg = arg;
  timer_insert(c, t);
  *out = t;
  return 1;
}

// ---- Socket lists and the pending queue ----

static void pending_push(sevContext* c, sevSocketReg* r) {
  // Callers check queued first: pushing a registration twice would reset its qnext and cut off
  // those behind it.
  r->queued = 1;
  r->qnext = NULL;
  if (c->pending_tail)
    c->pending_tail->qnext = r;
  else
    c->pending_head = r;
  c->pending_tail = r;
}

static sevSocketReg* pending_pop(sevContext* c) {
  sevSocketReg* r = c->pending_head;
  if (!r) return NULL;
  c->pending_head = r->qnext;
  if (!c->pending_head) c->pending_tail = NULL;
  r->qnext = NULL;
  // Cleared before the callback runs, so an event feigned from inside that callback can queue the
  // registration again.
  r->queued = 0;
  return r;
}

static void pending_remove(sevContext* c, sevSocketReg* r) {
  sevSocketReg* prev = NULL;
  for (sevSocketReg* it = c->pending_head; it; prev = it, it = it->qnext) {
    if (it != r) continue;
    if (prev)
      prev->qnext = it->qnext;
    else
      c->pending_head = it->qnext;
    if (c->pending_tail == it) c->pending_tail = prev;
    break;
  }
  r->queued = 0;
  r->qnext = NULL;
}

// sevRegisterSocket looks here before adding, which keeps at most one registration per socket and
// kind.
static sevSocketReg* list_find_socket(sevContext* c, int kind, int socket) {
  for (sevSocketReg* r = c->list_head[kind]; r; r = r->next)
    if (r->socket == socket) return r;
  return NULL;
}

static int list_unlink(sevContext* c, sevSocketReg* r) {
  int kind = r->kind;
  sevSocketReg* prev = NULL;
  for (sevSocketReg* it = c->list_head[kind]; it; prev = it, it = it->next) {
    if (it != r) continue;
    if (prev)
      prev->next = it->next;
    else
      c->list_head[kind] = it->next;
    if (c->list_tail[kind] == it) c->list_tail[kind] = prev;
    return 1;
  }
  return 0;
}

int sev_count_regs(sevContext* c, int kind) {
  int n = 0;
  for (sevSocketReg* r = c->list_head[kind]; r; r = r->next) n++;
  return n;
}

// ---- Contexts ----

static void sevNotifyNoop(void*, int32_t, int64_t, uint32_t, sevNotify*, sevContext*) {}

// Runs without the lock and with no loop active. The notify list is walked first because its
// records come from the free lists released below. Sockets registered by the caller are not
// closed, only the notify pairs.
static void ctx_destroy(sevContext* c) {
  for (sevNotify* n = c->notifies; n; n = n->next) {
    close(n->send_fd);
    close(n->recv_fd);
  }
  freelist_release(&c->free_timers);
  freelist_release(&c->free_regs);
  freelist_release(&c->free_notifies);
  freelist_release(&c->free_posts);
  free(c->pfds);
  if (c->lock >= 0) lock_destroy(c->lock);
  free(c);
}

// timer_thread and use_poll have no effect: timer callbacks run on the thread in sevMainloop, and
// waiting is done with poll. Gives NULL when memory or the lock cannot be had.
sevContext* sevCreate(int thread_safe, int timer_thread, int trace_level, void* trace_context,
                      sevTraceFn trace_fn, int use_poll) {
  (void)timer_thread;
  (void)use_poll;
  sevContext* c = (sevContext*)calloc(1, sizeof(sevContext));
  if (c) {
    freelist_init(&c->free_timers, sizeof(sevTimer), kGrowRecords);
    freelist_init(&c->free_regs, sizeof(sevSocketReg), kGrowRecords);
    freelist_init(&c->free_notifies, sizeof(sevNotify), 1);
    freelist_init(&c->free_posts, sizeof(sevNotifyPost), kGrowRecords);
  }
  int records = c && freelist_grow(&c->free_regs, kInitialRegs) &&
                freelist_grow(&c->free_timers, kInitialTimers) &&
                freelist_grow(&c->free_notifies, kInitialNotifies);
  if (!records) {
    if (trace_fn && trace_level > 0)
      trace_fn(trace_context,
               "insufficient memory available to initialize the socket event context\n");
    if (c) {
      // calloc left the lock at 0, which ctx_destroy would take for a real handle.
      c->lock = -1;
      ctx_destroy(c);
    }
    return NULL;
  }
  c->lock = -1;
  c->clock = time_mono_now_us;
  c->trace_level = trace_level;
  c->trace_ctx = trace_context;
  c->trace_fn = trace_fn;
  c->owner = thread_self_seq();
  if (thread_safe) {
    c->lock = lock_create(0);
    if (c->lock < 0) {
      sev_trace(c, 1, "unable to create the threadsafe lock for the socket event context\n");
      ctx_destroy(c);
      return NULL;
    }
    // This goes through the public registration path, so the lock, clock and owner must be set by
    // now. Failure is not fatal: the context then has no wakeup and wake_if_foreign does nothing.
    if (!sevRegisterNotify(c, sevNotifyNoop, NULL, &c->wakeup)) c->wakeup = NULL;
  }
  return c;
}

sevContext* sevCreateBasic(int thread_safe) { return sevCreate(thread_safe, 0, 0, NULL, NULL, 0); }

void sevSetTrace(sevContext* c, int level, void* trace_context, sevTraceFn trace_fn) {
  // A NULL function leaves the level and context unchanged too. Level 0 is the way to silence
  // tracing.
  if (!c || !trace_fn) return;
  sev_lock(c);
  c->trace_level = level;
  c->trace_ctx = trace_context;
  c->trace_fn = trace_fn;
  sev_unlock(c);
}

void sevSetClock(sevContext* c, sevClockFn clock) {
  if (!c) return;
  sev_lock(c);
  // NULL restores the monotonic clock. Timers already registered keep the expiries computed from
  // the previous clock.
  c->clock = clock ? clock : time_mono_now_us;
  sev_unlock(c);
}

// During sevMainloop, whether called from a callback or another thread, this only marks the
// context and asks the loop to stop; otherwise the context is destroyed before returning. In both
// cases the caller must not use the pointer afterwards.
void sevFree(sevContext* c) {
  if (!c) return;
  sev_lock(c);
  if (c->running) {
    // The loop frees the context as it returns, so it never runs on freed memory.
    c->free_req = 1;
    c->abort_req = 1;
    wake_if_foreign(c);
    sev_unlock(c);
    return;
  }
  sev_unlock(c);
  ctx_destroy(c);
}

void sevAbort(sevContext* c) {
  if (!c) return;
  sev_lock(c);
  // The loop reads this only after running the due timer and the queued sockets, so those
  // callbacks still happen. Set before the loop starts, it ends the next sevMainloop after its
  // first such pass, because only the loop's exit clears it.
  c->abort_req = 1;
  sev_trace(c, 1, "sevAbort called\n");
  wake_if_foreign(c);
  sev_unlock(c);
}

// ---- Main loop ----

static void run_due_timer(sevContext* c) {
  sevTimer* t = c->due_head;
  c->due_head = t->next;
  if (!c->due_head) c->due_tail = NULL;
  t->next = NULL;
  // The timer is on no list while its callback runs. This pointer lets sevDeregisterTimer
  // recognise it and leave the freeing to the code below.
  c->running_timer = t;
  sevTimerFn fn = t->fn;
  void* arg = t->arg;
  sev_trace(c, 3, "invoking the timer event callback, id=%p\n", (void*)t);
  sev_unlock(c);
  fn(arg, t, c);
  sev_lock(c);
  sev_trace(c, 3, "the timer event callback has returned, id=%p\n", (void*)t);
  c->running_timer = NULL;
  // The interval is read again because the callback, or another thread meanwhile, may have
  // deregistered the timer by zeroing it.
  if (t->interval <= 0) {
    timer_put(c, t);
  } else {
    // Fixed rate: the next expiry counts from the last one, not from now.
    t->expiry += t->interval;
    // With expiry 1000, interval 500 and a callback that ends at 1700, the next expiry is 1500 and
    // already due, so missed runs are made up one by one.
    timer_insert(c, t);
  }
}

static void run_pending_sockets(sevContext* c) {
  sevSocketReg* r;
  // Runs until the queue is empty, including events queued by the callbacks themselves. Everything
  // needed is copied before unlocking, since the callback may deregister its own registration;
  // afterwards r is only printed.
  while ((r = pending_pop(c))) {
    sevSocketFn fn = r->fn;
    void* arg = r->arg;
    int socket = r->socket;
    int kind = r->kind;
    sev_trace(c, 3, "invoking the socket %s event callback, id=%p, socket=%d\n", kKindName[kind],
              (void*)r, socket);
    sev_unlock(c);
    fn(arg, socket, r, c);
    sev_lock(c);
    sev_trace(c, 3, "the socket %s event callback has returned, id=%p, socket=%d\n",
              kKindName[kind], (void*)r, socket);
  }
}

// Moves a due head timer to the due queue (1), or gives the poll time-out in ms
// (-1 without timers).
static int next_timeout_ms(sevContext* c, int* timeout_ms) {
  // Done first so that a cancelled head neither fires nor shortens the wait.
  drop_cancelled_heads(c);
  sevTimer* head = c->timers;
  if (!head) {
    *timeout_ms = -1;
    return 0;
  }
  // A difference of 1500 us becomes (1500 + 999) / 1000 = 2 ms. Waits too long for an int are
  // capped; the loop simply computes the rest when poll returns.
  int64_t diff = head->expiry - c->clock();
  if (diff <= 0) {
    c->timers = head->next;
    head->next = NULL;
    if (c->due_tail)
      c->due_tail->next = head;
    else
      c->due_head = head;
    c->due_tail = head;
    return 1;
  }
  // Rounded up, so that the wait never ends before the timer is due.
  int64_t ms = (diff + 999) / 1000;
  *timeout_ms = ms > INT_MAX ? INT_MAX : (int)ms;
  sev_trace(c, 3, "'poll' timer set for %d ms\n", *timeout_ms);
  return 0;
}

static int build_poll_set(sevContext* c, int* count) {
  int n = 0;
  for (int kind = 0; kind < 3; kind++) {
    // A socket registered for both reading and writing gets two entries, one per kind. The set is
    // rebuilt before each wait, so pfd_index refers only to the latest one.
    for (sevSocketReg* r = c->list_head[kind]; r; r = r->next) {
      if (n == c->pfd_cap) {
        struct pollfd* grown = (struct pollfd*)realloc(
            c->pfds, sizeof(struct pollfd) * (size_t)(c->pfd_cap + kPollGrow));
        // The old array is still held by the context here and is freed with it.
        if (!grown) {
          sev_trace(c, 1, "Insufficient memory for 'poll' event list allocation\n");
          return 0;
        }
        c->pfds = grown;
        c->pfd_cap += kPollGrow;
      }
      c->pfds[n].fd = r->socket;
      c->pfds[n].events = kKindEvents[kind];
      c->pfds[n].revents = 0;
      r->pfd_index = n++;
      sev_trace(c, 3, "'poll' socket %d (for %s event)\n", r->socket, kKindName[kind]);
    }
  }
  *count = n;
  return 1;
}

static void release_dereg_waiters(sevContext* c) {
  while (c->waiters) {
    sevDeregWaiter* w = c->waiters;
    // The node lives on the waiting thread's stack, so its fields are read before released is set.
    c->waiters = w->next;
    int thread = w->thread;
    w->released = 1;  // the waiter reads it under the context lock, which is held here
    thread_alert(thread);
  }
}

// Queues every registration whose socket reported an event: read list first,
// then write, then exception. Registrations added during the wait have no entry.
static void queue_poll_events(sevContext* c, int count) {
  for (int kind = 0; kind < 3; kind++) {
    for (sevSocketReg* r = c->list_head[kind]; r; r = r->next) {
      int i = r->pfd_index;
      // Any reported bit counts, not just the requested one: poll also reports errors and hang-ups
      // unasked, and these reach the callback of every kind registered for that socket.
      if (i < 0 || i >= count || c->pfds[i].fd != r->socket || !c->pfds[i].revents) continue;
      if (r->queued) {
        sev_trace(c, 3, "socket %s event, id=%p, socket=%d, found already enqueued\n",
                  kKindName[kind], (void*)r, r->socket);
        continue;
      }
      pending_push(c, r);
      sev_trace(c, 3, "socket %s event, id=%p, socket=%d, enqueued\n", kKindName[kind], (void*)r,
                r->socket);
    }
  }
}

int sevMainloop(sevContext* c) {
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  int result = 0;
  int saved_errno = 0;
  sev_lock(c);
  c->owner = thread_self_seq();
  c->running = 1;
  for (;;) {
    // next_timeout_ms makes one timer due at a time, so queued sockets get a turn between two
    // overdue timers.
    if (c->due_head) {
      run_due_timer(c);
      continue;
    }
    run_pending_sockets(c);
    if (c->abort_req) break;

    int timeout_ms;
    if (next_timeout_ms(c, &timeout_ms)) continue;
    int count;
    if (!build_poll_set(c, &count)) {
      result = -1;
      saved_errno = ENOMEM;
      break;
    }

    // Set before the lock is released, so a thread that deregisters a socket knows poll is still
    // using it and must wait.
    c->blocked = 1;
    sev_unlock(c);
    // The array is used without the lock, which works because only the loop thread builds or
    // resizes it.
    int rc = poll(c->pfds, (nfds_t)count, timeout_ms);
    // Saved at once, since taking the lock may change errno.
    int poll_errno = errno;
    sev_lock(c);
    c->blocked = 0;
    // Comes before the checks of the result, so waiting threads are released even after a
    // time-out, an interruption or an error.
    release_dereg_waiters(c);

    if (rc < 0) {
      if (poll_errno == EINTR) continue;
      sev_trace(c, 1, "'poll' error: %s\n", strerror(poll_errno));
      result = -1;
      saved_errno = poll_errno;
      break;
    }
    if (rc == 0) {
      sev_trace(c, 3, "'poll' timed out without socket events\n");
      continue;
    }
    queue_poll_events(c, count);
  }
  c->abort_req = 0;
  c->running = 0;
  // Copied while the lock is held; the destruction must follow the unlock because it destroys the
  // lock as well. errno is set last so that the cleanup cannot overwrite it.
  int free_now = c->free_req;
  sev_unlock(c);
  if (free_now) ctx_destroy(c);
  if (result < 0) errno = saved_errno;
  return result;
}

// ---- Timers ----

int sevRegisterTimer(sevContext* c, uint32_t delay_ms, uint32_t interval_ms, sevTimerFn callback,
                     void* arg, sevTimer** timer_out) {
  if (!c || !callback || !timer_out) return 0;
  sev_lock(c);
  // Widening before multiplying matters: 5,000,000 ms is 5,000,000,000 us, which no longer fits in
  // 32 bits.
  int ok = register_timer(c, (int64_t)delay_ms * 1000, (int64_t)interval_ms * 1000, callback, arg,
                          timer_out);
  if (ok) {
    if (interval_ms)
      sev_trace(c, 2,
                "timer event registration, id=%p, rtn=%p, expires in %d ms, repeats every %d ms\n",
                (void*)*timer_out, fn_ptr(callback), (int)delay_ms, (int)interval_ms);
    else
      sev_trace(c, 2, "timer event registration, id=%p, rtn=%p, expires in %d ms\n",
                (void*)*timer_out, fn_ptr(callback), (int)delay_ms);
    wake_if_foreign(c);
  }
  sev_unlock(c);
  return ok;
}

int sevRegisterTimerUs(sevContext* c, int64_t delay_us, int64_t interval_us, sevTimerFn callback,
                       void* arg, sevTimer** timer_out) {
  if (!c || !callback || !timer_out) return 0;
  sev_lock(c);
  int ok = register_timer(c, delay_us, interval_us, callback, arg, timer_out);
  if (ok) {
    if (interval_us > 0)
      sev_trace(c, 2,
                "timer event registration, id=%p, rtn=%p, expires in %lld us, repeats every %lld "
                "us\n",
                (void*)*timer_out, fn_ptr(callback), (long long)delay_us, (long long)interval_us);
    else
      sev_trace(c, 2, "timer event registration, id=%p, rtn=%p, expires in %lld us\n",
                (void*)*timer_out, fn_ptr(callback), (long long)delay_us);
    wake_if_foreign(c);
  }
  sev_unlock(c);
  return ok;
}

// Gives the microseconds left, 0 for a timer that is due or running, or -1 for one not found. The
// caller's pointer is cleared in each of these cases, and the id is looked up by comparison before
// it is read.
int64_t sevDeregisterTimer(sevContext* c, sevTimer** timer_inout) {
  if (!c || !timer_inout) return -1;
  sevTimer* t = *timer_inout;
  *timer_inout = NULL;
  if (!t) return -1;
  sev_lock(c);
  int64_t result = -1;
  if (t == c->running_timer) {
    // Its callback is running: it is freed when the callback returns.
    t->interval = 0;
    result = 0;
    sev_trace(c, 2,
              "timer event deregistration, id=%p, rtn=%p, *callback active*, remtime=%lld us\n",
              (void*)t, fn_ptr(t->fn), 0LL);
  } else if (timer_unlink(&c->due_head, &c->due_tail, t)) {
    result = 0;
    sev_trace(c, 2, "timer event deregistration, id=%p, rtn=%p, remtime=*timer expired*\n",
              (void*)t, fn_ptr(t->fn));
    timer_put(c, t);
  } else {
    sevTimer* found = NULL;
    for (sevTimer* it = c->timers; it; it = it->next)
      if (it == t && !it->cancelled) found = it;
    if (found) {
      int64_t remaining = t->expiry - c->clock();
      result = remaining > 0 ? remaining : 0;
      sev_trace(c, 2, "timer event deregistration, id=%p, rtn=%p, remtime=%lld us\n", (void*)t,
                fn_ptr(t->fn), (long long)result);
      if (c->timers == t) {
        // The loop may be waiting for this one; it drops it when it looks at the head.
        t->cancelled = 1;
      } else {
        timer_unlink(&c->timers, NULL, t);
        timer_put(c, t);
      }
    }
  }
  sev_unlock(c);
  return result;
}

// ---- Sockets ----

int sevRegisterSocket(sevContext* c, int socket, int kind, sevSocketFn callback, void* arg,
                      sevSocketReg** reg_out) {
  if (!c || socket < 0 || !callback || !reg_out || kind < 0 || kind > 2) return 0;
  sev_lock(c);
  sevSocketReg* r = list_find_socket(c, kind, socket);
  if (r) {
    // Re-registering keeps the id, the list position and any queued event. Such an event goes to
    // the new callback, because the function is read when the event is taken from the queue.
    r->fn = callback;
    r->arg = arg;
    sev_trace(c, 2, "socket %s event re-registration, id=%p, rtn=%p, socket=%d\n",
              kKindName[kind], (void*)r, fn_ptr(callback), socket);
  } else {
    r = reg_get(c);
    if (!r) {
      sev_unlock(c);
      return 0;
    }
    r->socket = socket;
    r->kind = kind;
    r->fn = callback;
    r->arg = arg;
    if (c->list_tail[kind])
      c->list_tail[kind]->next = r;
    else
      c->list_head[kind] = r;
    c->list_tail[kind] = r;
    sev_trace(c, 2, "socket %s event registration, id=%p, rtn=%p, socket=%d\n", kKindName[kind],
              (void*)r, fn_ptr(callback), socket);
  }
  *reg_out = r;
  wake_if_foreign(c);
  sev_unlock(c);
  return 1;
}

sevSocketReg* sevRegisterSocketId(sevContext* c, int socket, int kind, sevSocketFn callback,
                                  void* arg) {
  sevSocketReg* r = NULL;
  return sevRegisterSocket(c, socket, kind, callback, arg, &r) ? r : NULL;
}

void sevDeregisterSocketId(sevContext* c, sevSocketReg* r) {
  if (!c || !r) return;
  sev_lock(c);
  // Unlinking also proves that the registration belongs to this context, so a second
  // deregistration ends here.
  if (!r->in_use || r->kind < 0 || r->kind > 2 || !list_unlink(c, r)) {
    sev_unlock(c);
    return;
  }
  // Without this, an event already queued would reach the callback after deregistration.
  if (r->queued) pending_remove(c, r);
  int kind = r->kind;
  int socket = r->socket;
  sev_trace(c, 2, "socket %s event deregistration, id=%p, socket=%d\n", kKindName[kind], (void*)r,
            socket);
  reg_put(c, r);
  // True only while the loop thread is inside poll, so a callback deregistering a socket on that
  // thread never waits for itself. The record has already gone back to the free list; below, r is
  // only printed.
  if (c->blocked) {
    // The loop still watches the socket in poll: wake it and wait until it has
    // let go, so that the caller may close the socket.
    sevDeregWaiter w = {c->waiters, thread_self_handle(), 0};
    // Linked under the lock and before the wake-up. The loop needs this lock to get past poll, so
    // it cannot miss the waiter.
    c->waiters = &w;
    if (c->wakeup) sevPostNotify(c, c->wakeup, 0, 0);
    sev_trace(c, 2,
              "waiting for the mainloop thread to process the socket %s event deregistration, "
              "id=%p, socket=%d\n",
              kKindName[kind], (void*)r, socket);
    // Each release alerts exactly once, so no alert is left over for a later
    // wait of this thread; an alert meant for something else only loops once more.
    while (!w.released) {
      // The loop can only set released once it gets the lock, so the lock must be given up while
      // waiting.
      sev_unlock(c);
      thread_wait_alert(-1);
      sev_lock(c);
    }
    sev_trace(c, 2,
              "the mainloop thread has processed the socket %s event deregistration, id=%p, "
              "socket=%d\n",
              kKindName[kind], (void*)r, socket);
  }
  sev_unlock(c);
}

void sevDeregisterSocket(sevContext* c, sevSocketReg** reg_inout) {
  if (!reg_inout) return;
  sevSocketReg* r = *reg_inout;
  *reg_inout = NULL;
  sevDeregisterSocketId(c, r);
}

int sevFeignReadEvent(sevContext* c, sevSocketReg* reg, int socket) {
  if (!c || !reg) return 0;
  sev_lock(c);
  // The given registration is only compared, so one that is no longer the read registration of
  // this socket gives 0. An event already queued still gives 1 and is not queued twice.
  int ok = list_find_socket(c, SEV_READ, socket) == reg;
  if (ok) {
    sev_trace(c, 3, "feigned socket read event, id=%p, socket=%d\n", (void*)reg, socket);
    if (!reg->queued) pending_push(c, reg);
    wake_if_foreign(c);
  }
  sev_unlock(c);
  return ok;
}

void sevEnumSockets(sevContext* c, int kind, sevSocketFn fn, void* arg) {
  if (!c || !fn || kind < 0 || kind > 2) return;
  struct Entry {
    sevSocketReg* reg;
    uint32_t generation;
  };
  sev_lock(c);
  // Counted and copied under one hold of the lock, so the array fits exactly. The callbacks then
  // work from the snapshot and may change the list; sockets added meanwhile are not visited. With
  // no memory for the snapshot, no callback is made.
  int count = sev_count_regs(c, kind);
  Entry* entries = count ? (Entry*)malloc(sizeof(Entry) * (size_t)count) : NULL;
  if (!entries) {
    sev_unlock(c);
    return;
  }
  int n = 0;
  for (sevSocketReg* r = c->list_head[kind]; r; r = r->next) entries[n++] = {r, r->generation};
  for (int i = 0; i < n; i++) {
    sevSocketReg* r = entries[i].reg;
    // Skips registrations that an earlier callback or another thread removed, even if the record
    // has since been reused.
    if (!r->in_use || r->kind != kind || r->generation != entries[i].generation) continue;
    int socket = r->socket;
    sev_trace(c, 3, "socket enum callback, id=%p, socket=%d, rtn=%p\n", (void*)r, socket,
              fn_ptr(fn));
    sev_unlock(c);
    fn(arg, socket, r, c);
    sev_lock(c);
  }
  sev_unlock(c);
  free(entries);
}

// ---- Notify events ----

int sevRegisterNotify(sevContext* c, sevNotifyFn callback, void* user_data,
                      sevNotify** notify_out) {
  if (!c || !callback || !notify_out) return 0;
  sev_lock(c);
  sevNotify* n = (sevNotify*)freelist_take(&c->free_notifies);
  if (!n) {
    sev_unlock(c);
    return 0;
  }
  int fds[2];
  if (sock_socketpair(fds) != 0) {
    sev_trace(c, 1, "unable to create socket pair for notify event registration: %s\n",
              strerror(errno));
    freelist_put(&c->free_notifies, n);
    sev_unlock(c);
    return 0;
  }
  memset(n, 0, sizeof *n);
  n->fn = callback;
  n->user_data = user_data;
  n->send_fd = fds[0];
  n->recv_fd = fds[1];
  if (!sevRegisterSocket(c, n->recv_fd, SEV_READ, sevNotifyReadCallback, n, &n->reg)) {
    close(fds[0]);
    close(fds[1]);
    freelist_put(&c->free_notifies, n);
    sev_unlock(c);
    return 0;
  }
  // Linked only when the sockets and the read registration exist, so sevPostNotify accepts no
  // half-built notify.
  n->next = c->notifies;
  c->notifies = n;
  sev_trace(c, 2, "notify event registration, id=%p, rtn=%p\n", (void*)n, fn_ptr(callback));
  *notify_out = n;
  sev_unlock(c);
  return 1;
}

static int notify_known(sevContext* c, sevNotify* notify) {
  for (sevNotify* n = c->notifies; n; n = n->next)
    if (n == notify) return 1;
  return 0;
}

int64_t sevPostNotify(sevContext* c, sevNotify* n, int32_t code, int64_t value) {
  if (!c || !n) return -1;
  sev_lock(c);
  // An unknown notify and a lack of memory both give -1. Otherwise the result is the sequence
  // number, which starts at 0 for each notify.
  sevNotifyPost* p = notify_known(c, n) ? (sevNotifyPost*)freelist_take(&c->free_posts) : NULL;
  if (!p) {
    sev_unlock(c);
    return -1;
  }
  p->code = code;
  p->value = value;
  p->seq = n->next_seq++;
  // Posts 0, 1 and 2 made before the loop reads send a single byte, with the first.
  int was_empty = n->head == NULL;
  if (n->tail)
    n->tail->next = p;
  else
    n->head = p;
  n->tail = p;
  if (was_empty) {
    // One byte wakes the loop however many posts follow; a full socket buffer
    // means a wake-up is already pending.
    char byte = 0;
    if (send(n->send_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
      sev_trace(c, 1, "notify event posting failure - id=%p socket send fails: %s\n", (void*)n,
                strerror(errno));
    sev_trace(c, 3, "notify event posted, id=%p, code=%d seq=%d (send on socket)\n", (void*)n,
              code, (int)p->seq);
  } else {
    sev_trace(c, 3, "notify event posted, id=%p, code=%d seq=%d (no send)\n", (void*)n, code,
              (int)p->seq);
  }
  // Copied before unlocking, because the loop may then deliver the post and recycle its record.
  uint32_t seq = p->seq;
  sev_unlock(c);
  return seq;
}

void sevNotifyReadCallback(void* arg, int socket, sevSocketReg* reg, sevContext* c) {
  sevNotify* n = (sevNotify*)arg;
  char buf[kNotifyReadMax];
  // The bytes are only wake-ups and the queue holds the real content, so the amount read affects
  // nothing but the trace. Not waiting keeps the loop from blocking when no byte is there.
  ssize_t got = recv(socket, buf, sizeof buf, MSG_DONTWAIT);
  sev_lock(c);
  sev_trace(c, 3, "notify event callback read, id=%p, len=%d\n", (void*)n, (int)got);
  // With 25 posts and no timer due, three read events deliver 11, 11 and 3. A timer already due at
  // the start means none are delivered in this round.
  int delivered = 0;
  // A batch is bounded so that timers and other sockets get their turn.
  while (n->head && delivered < kNotifyBatch && !timer_due_waiting(c, c->clock())) {
    sevNotifyPost* p = n->head;
    n->head = p->next;
    if (!n->head) n->tail = NULL;
    int32_t code = p->code;
    int64_t value = p->value;
    uint32_t seq = p->seq;
    // Recycled before the callback, which may post again and get the same record; the values were
    // copied for that reason.
    freelist_put(&c->free_posts, p);
    sevNotifyFn fn = n->fn;
    void* user_data = n->user_data;
    sev_trace(c, 3, "notify event callback, id=%p, rtn=%p, code=%d, seq=%d\n", (void*)n,
              fn_ptr(fn), code, (int)seq);
    sev_unlock(c);
    fn(user_data, code, value, seq, n, c);
    sev_lock(c);
    delivered++;
  }
  sev_trace(c, 3,
            "notify event callback loop exit, id=%p, timerExpired=%s, notifyQueue=%p, "
            "callbackCount=%d\n",
            (void*)n, timer_due_waiting(c, c->clock()) ? "yes" : "no", (void*)n->head, delivered);
  // The remaining posts need a fresh byte: sevPostNotify sends one only when the queue is empty,
  // so without it they and all later posts could wait forever.
  if (n->head) {
    char byte = 0;
    if (send(n->send_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
      sev_trace(c, 1, "notify event callback failure - id=%p socket send fails: %s\n", (void*)n,
                strerror(errno));
  }
  sev_unlock(c);
}
