// The HTTP thread: its event loop, the poll timer that keeps a request
// outstanding, and the probe after a request with data.

#include "engine/transport/httptrans_record.h"

#include <errno.h>

#include "engine/runtime/thread.h"

// ---- Timers (HTTP thread) ----

static void httptrans_poll_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP poll timer callback is invoked\n");
  lock_acquire(s->lock, -1);
  // The timer that fired is used up; the handle is cleared here and set again by the registration
  // at the end.
  s->poll_timer = NULL;
  int again = 1;
  if (s->state == HTTPTRANS_IDLE) {
    httptrans_prepare_next(s);
  } else if (s->state == HTTPTRANS_TERMINATING) {
    again = 0;
  } else {
    TRACE(s, "Poll probe skipped: The session state is not idle\n");
    // Counted in ticks of this timer: with reconnect_ticks at 2, two ticks pass and the third
    // gives -1 and ends the session.
    if (s->reconnecting && --s->reconnect_ticks < 0) {
      TRACE(s, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n",
            s->use_proxy ? s->proxy : s->server, s->use_proxy ? s->proxy_port : s->server_port);
      httptrans_fatal(s, httptrans_socket_error(ETIMEDOUT), "Connection timed out");
      // Terminating was ruled out above, so this covers waiting for the response and reading its
      // header or content.
      again = 0;
    } else if (s->state >= HTTPTRANS_WAITING_RESPONSE) {
      // c is the count before the decrement. From 1 the wait goes to 0 and continues; the next
      // tick finds 0 and times out.
      int c = s->response_wait--;
      if (c < 1) {
        TRACE(s, "The response wait has timed out\n");
        httptrans_fatal(s, httptrans_socket_error(ETIMEDOUT), "The response wait has timed out");
        again = 0;
      } else {
        TRACE(s, "The response wait count decremented to %d\n", s->response_wait);
        // Zero means the countdown is off, so the burst limit is looked at once, on the step from
        // 1 to 0, and is only ever lowered.
        if (s->excessive_countdown > 0 && --s->excessive_countdown == 0) {
          TRACE(s, "Excessive response time detected\n");
          if (s->max_burst > LOWERED_BURST) {
            TRACE(s, "Reducing MAX burst segments due to long send response time\n");
            s->max_burst = LOWERED_BURST;
          }
        }
      }
    }
  }
  // Armed afresh on each tick, except after a timeout or when terminating.
  if (again) sevRegisterTimer(s->events, POLL_MS, 0, httptrans_poll_timer, s, &s->poll_timer);
  lock_release(s->lock);
  TRACE(s, "The HTTP poll timer callback completes\n");
}

void httptrans_probe_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP probe remote response timer callback is invoked\n");
  lock_acquire(s->lock, -1);
  // This timer is not armed again here; if the session is busy the probe is simply skipped.
  s->probe_timer = NULL;
  if (s->state == HTTPTRANS_IDLE)
    httptrans_prepare_next(s);
  else
    TRACE(s, "Probe for remote response skipped: The session state is not idle\n");
  lock_release(s->lock);
  TRACE(s, "The HTTP probe remote response timer callback completes\n");
}

// ---- HTTP thread ----

int httptrans_thread(void* arg) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP thread starts\n");
  lock_acquire(s->lock, -1);
  // The context is created with the lock held, and the wake event is set on success and failure
  // alike, so the starting thread is not left waiting.
  s->events = sevCreateBasic(1);
  if (s->events == NULL) {
    TRACE(s, "The HTTP thread failed to initialize its thread context\n");
    s->last_error = httptrans_socket_error(ENOMEM);
    s->context_failed = 1;
    event_set(s->wake);
    lock_release(s->lock);
    TRACE(s, "The HTTP thread terminates\n");
    return 0;
  }
  sevRegisterTimer(s->events, POLL_MS, 0, httptrans_poll_timer, s, &s->poll_timer);
  TRACE(s, "The HTTP thread is signalling its start up\n");
  event_set(s->wake);
  TRACE(s, "The HTTP thread is entering the event loop\n");
  // The callbacks take this lock without a time limit, so entering the loop with it held would
  // block them.
  lock_release(s->lock);
  sevMainloop(s->events);
  lock_acquire(s->lock, -1);
  TRACE(s, "The HTTP thread has exited the event loop\n");
  // Set before the wake-ups, so that the threads they release find the session terminating.
  httptrans_set_state(s, HTTPTRANS_TERMINATING);
  event_set(s->wake);
  httptrans_wake_all(s);
  sevContext* events = s->events;
  // Pointers into the context are cleared under the lock before others can take it, as the
  // registrations and timers do not outlive the context.
  s->events = NULL;
  s->read_reg = s->write_reg = NULL;
  s->poll_timer = s->probe_timer = s->check_timer = NULL;
  sevFree(events);
  lock_release(s->lock);
  TRACE(s, "The HTTP thread terminates\n");
  return 0;
}
