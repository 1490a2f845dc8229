// The tunnel session's state, the threads waiting on it and the fatal errors
// that end the HTTP thread's loop.

#include "engine/transport/httptrans_record.h"

#include "engine/runtime/thread.h"

// Indexed by the state value, so the order must match the state constants. The poll timer also
// depends on that order when it compares states with >=.
static const char* const kStateNames[] = {
    "idle",
    "peparing the HTTP request",
    "sending the HTTP request headers",
    "sending the HTTP request content",
    "waiting for the HTTP response",
    "processing the HTTP response headers",
    "processing the HTTP response content",
    "terminating",
};

void httptrans_set_state(httptrans_session* s, int state) {
  s->state = state;
  TRACE(s, "The HTTP transport session state is now: %s\n", kStateNames[state]);
}

// ---- Waiters ----

void httptrans_post_event(httptrans_session* s, int read) {
  // The event is first recorded as pending and the mark is removed once a waiter takes it. With no
  // matching waiter it stays set, so the event is not lost.
  if (read)
    s->recv_event_pending = 1;
  else
    s->send_event_pending = 1;
  for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
    // A waiter already signalled is passed over, so it gets one alert for each wait; the others
    // that match are all alerted.
    if (w->signalled || !(read ? w->wants_read : w->wants_write)) continue;
    TRACE(s, read ? "Http receive event posted\n" : "Http send event posted\n");
    w->signalled = 1;
    if (read)
      s->recv_event_pending = 0;
    else
      s->send_event_pending = 0;
    thread_alert(w->thread);
  }
}

void httptrans_wake_all(httptrans_session* s) {
  // Readers come first, then writers. A waiter that wants both is signalled in the first pass and
  // skipped in the second.
  for (int pass = 0; pass < 2; pass++) {
    for (httptrans_waiter* w = s->waiters; w != NULL; w = w->next) {
      if (w->signalled || !(pass == 0 ? w->wants_read : w->wants_write)) continue;
      TRACE(s, pass == 0 ? "Http receive event posted\n" : "Http send event posted\n");
      w->signalled = 1;
      thread_alert(w->thread);
    }
  }
}

// Waits for an alert with the lock released: the thread_wait_alert result.
int httptrans_wait_as(httptrans_session* s, int read, int write, int* interrupt, int timeout_ms) {
  // The entry lives on this stack and is linked into the shared list, so it must be unlinked
  // before returning.
  httptrans_waiter w = {thread_self_handle(), read, write, interrupt, 0, s->waiters};
  if (w.thread < 0) return THREAD_WAIT_FAILED;
  // Linked before the lock is released, so an event posted right afterwards finds this waiter.
  s->waiters = &w;
  lock_release(s->lock);
  int result = thread_wait_alert(timeout_ms);
  lock_acquire(s->lock, -1);
  // Searches the list because other threads may have put themselves in front meanwhile.
  for (httptrans_waiter** p = &s->waiters; *p != NULL; p = &(*p)->next) {
    if (*p == &w) {
      *p = w.next;
      break;
    }
  }
  return result;
}

// ---- Fatal errors (HTTP thread, lock held) ----

void httptrans_disable_outgoing(httptrans_session* s, const char* reason) {
  if (s->write_reg == NULL) return;
  TRACE(s, "Disabling HTTP outgoing callbacks: %s\n", reason);
  sevDeregisterSocket(s->events, &s->write_reg);
}

void httptrans_disable_incoming(httptrans_session* s, const char* reason) {
  if (s->read_reg == NULL) return;
  TRACE(s, "Disabling HTTP incoming callbacks: %s\n", reason);
  sevDeregisterSocket(s->events, &s->read_reg);
}

// Leaves the state alone: the abort ends the event loop, and httptrans_thread then sets the
// terminating state and wakes the waiters.
void httptrans_fatal(httptrans_session* s, uint32_t error, const char* reason) {
  s->last_error = error;
  httptrans_disable_outgoing(s, reason);
  httptrans_disable_incoming(s, reason);
  sevAbort(s->events);
}
