// The "UDP" thread (receipt, timers, sending, pauses) and the "timer" thread
// that kicks it when the next send time has passed.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

enum { WAKE_TIMED_OUT = 0, WAKE_POSTED = 1, WAKE_DATA = 2 };

static uint32_t sock_error(int err) { return errcode_make((unsigned long)err, ERRCODE_KIND_SOCKET); }

static int os_thread_id(void) { return (int)syscall(SYS_gettid); }

static void take_lock(udptrans_session* s) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_LOCK_WAIT, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  int rc = lock_acquire(s->lock, -1);
  UDPTRANS_TRACE(s, rc == THREAD_WAIT_DONE ? UDPTRANS_TR_LOCK_OBTAINED : UDPTRANS_TR_LOCK_FAILED,
                 0xFFFF, 0xFFFF, 0, rc, 0, 0);
}

static void drop_lock(udptrans_session* s) {
  UDPTRANS_TRACE(s, UDPTRANS_TR_LOCK_RELEASED, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
  lock_release(s->lock);
}

// Runs the ack timer when it is due.
static void check_timer(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  if (now < s->next_timer_us) return;
  switch (s->state) {
    case UDPTRANS_IDLE:
    case UDPTRANS_CONNECTING:
    case UDPTRANS_ACCEPTING:
    case UDPTRANS_PMTU_SERVER:
    case UDPTRANS_TERMINATING: s->next_timer_us = now + s->timer_interval_us; break;
    default: udptrans_deliver_and_ack(s); break;
  }
  udptrans_keepalive_step(s, now);
}

// Drains the socket: 1 when the send time came while datagrams kept arriving,
// 0 when the socket ran empty, -1 when the round must end.
static int receive_step(udptrans_session* s) {
  int count = 0;
  for (;;) {
    udptrans_dgb* dgb = NULL;
    int n = udptrans_next_datagram(s, &dgb);
    if (n > 0) {
      dgb->recv_time = udptrans_now_us(s);
      if (dgb->arrived_us <= 0 || dgb->arrived_us > dgb->recv_time) dgb->arrived_us = dgb->recv_time;
      dgb->next = NULL;
      count++;
      s->empty_traced = 0;
      udptrans_dgb* reusable = udptrans_process_datagram(s, dgb);
      if (reusable && s->spare)
        udptrans_dgb_release_list(s, reusable);
      else if (reusable)
        s->spare = reusable;
      check_timer(s);
      if (s->terminate) return -1;
      // A batch is processed whole (a few tens of us): its datagrams are
      // out of the socket and would otherwise wait for the next wake-up.
      if (udptrans_batch_waiting(s) || udptrans_now_us(s) < s->next_send_us) continue;
      UDPTRANS_TRACE(s, UDPTRANS_TR_RECEIVE_LOOP_EXIT, 0xFFFF, 0xFFFF, 0,
                     (int64_t)s->data_received_total, count, 0);
      return 1;
    }
    if (n < 0) {
      int err = errno;
      if (err == ECONNRESET) {
        UDPTRANS_TRACE(s, UDPTRANS_TR_CONNECTION_RESET, 0xFFFF, 0xFFFF, 0, s->peer_port,
                       ntohl(sockaddr_get_ipv4((struct sockaddr*)&s->peer_addr)), 0);
      } else {
        UDPTRANS_TRACE(s, UDPTRANS_TR_READ_ERROR, 0xFFFF, 0xFFFF, 0, 0, sock_error(err), 0);
      }
      udptrans_session_abort(s, sock_error(err));
      return -1;
    }
    if (!s->empty_traced) {
      UDPTRANS_TRACE(s, UDPTRANS_TR_SOCKET_EMPTY, 0xFFFF, 0xFFFF, 0,
                     (int64_t)s->data_received_total, count, 0);
      s->empty_traced = 1;
    }
    check_timer(s);
    return 0;
  }
}

// Starts or repeats the transport shutdown of a closing session.
static void udptrans_shutdown_step(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  if (s->state == UDPTRANS_CLOSE_PENDING) {
    if (!s->cancel && (s->sq_head || s->unacked > 0)) return;
    udptrans_set_session_state(s, UDPTRANS_CLOSING);
  } else if (s->state == UDPTRANS_CLOSING && s->shutdown_retries <= 0) {
    s->error = ETIMEDOUT;
    udptrans_set_session_state(s, UDPTRANS_TERMINATING);
    event_set(s->event);
    s->next_send_us = now + s->peer_rtt_us + 20000;
    return;
  } else if (s->state != UDPTRANS_CLOSING) {
    return;
  }
  udptrans_send_ending(s, UDPTRANS_TP_SHUTDOWN);
  s->shutdown_retries--;
  s->next_send_us = now + s->peer_rtt_us + 20000;
}

static void send_connect_attempt(udptrans_session* s) {
  if (s->cnct_sq >= s->connect_attempts) {
    // Refused by the peer, if not as often as would end it sooner: a refusal.
    udptrans_session_abort(s, sock_error(s->refusals > 0 ? s->refusal_error : ETIMEDOUT));
    return;
  }
  int64_t now = udptrans_now_us(s);
  s->ack_counter = 0;
  s->ack_records[0].sent = now;
  s->ack_records[0].used = 1;
  s->ack_records[s->cnct_sq].sent = now;
  s->ack_records[s->cnct_sq].used = 1;
  udptrans_send_connect(s);
  s->cnct_sq++;
  s->next_send_us = now + s->connect_interval_us;
}

void udptrans_send_phase(udptrans_session* s) {
  int st = s->state;
  int64_t now = udptrans_now_us(s);
  if (st == UDPTRANS_CONNECTING) {
    send_connect_attempt(s);
  } else if (st == UDPTRANS_WAIT_ACCEPT_COMPLETE || st == UDPTRANS_PMTU_SERVER) {
    udptrans_accept_send_phase(s);
  } else if (st == UDPTRANS_WAIT_CONNECT_COMPLETE) {
    if (now >= s->next_timer_us) udptrans_deliver_and_ack(s);
    s->next_send_us = now + UDPTRANS_QUIET_US;
  } else if ((st == UDPTRANS_CONNECTED || st == UDPTRANS_CLOSE_PENDING || st == UDPTRANS_CLOSING) &&
             !s->cancel) {
    udptrans_send_step(s);
    if (!s->terminate && !s->sq_head && s->unacked == 0) udptrans_shutdown_step(s);
  } else if (st == UDPTRANS_CLOSE_PENDING || st == UDPTRANS_CLOSING) {
    udptrans_shutdown_step(s);
  } else {
    s->next_send_us = now + UDPTRANS_QUIET_US;
  }
}

// Drains the interrupt socket: 1 when anything was there.
static int drain_interrupt(udptrans_session* s) {
  char buf[256];
  int any = 0;
  while (read(s->intr[0], buf, sizeof buf) > 0) any = 1;
  return any;
}

// Between the packets of a measurement burst the thread stays awake: the
// receiver times the burst, and a sleep of some tens of microseconds ends as
// late again, so it would measure this thread's wake-ups instead of the path.
enum { BURST_SPIN_MAX_US = 200 };

static int in_measurement_burst(udptrans_session* s) {
  const udptrans_rate_interval* iv = &s->sr[s->sr_cur];
  return (iv->flags & UDPTRANS_SR_MEASURE) && iv->to_send > 0 && s->sq_head != NULL;
}

// Waits, unlocked, until the next timer or send time, a wake-up or a datagram.
static void pause_step(udptrans_session* s) {
  int64_t now = udptrans_now_us(s);
  int64_t until = s->next_timer_us < s->next_send_us ? s->next_timer_us : s->next_send_us;
  int64_t pause = until - now;
  int64_t send_in = s->next_send_us - now, timer_in = s->next_timer_us - now;
  int64_t sent_total = (int64_t)s->data_sent_total;
  int queued = s->sq_len;
  int spin = pause > 0 && pause <= BURST_SPIN_MAX_US && in_measurement_burst(s);
  drop_lock(s);
  UDPTRANS_TRACE(s, UDPTRANS_TR_UDP_PAUSE, 0xFFFF, 0xFFFF, 0, pause, send_in, timer_in);
  int reason = WAKE_TIMED_OUT;
  if (spin) {
    while (udptrans_now_us(s) < until) {
    }
  } else if (pause > 0) {
    struct pollfd fds[2] = {{s->sock, POLLIN, 0}, {s->intr[0], POLLIN, 0}};
    struct timespec ts = {(time_t)(pause / 1000000), (long)(pause % 1000000) * 1000};
    int rc = ppoll(fds, 2, &ts, NULL);
    if (rc < 0 && errno != EINTR) {
      int err = errno;
      UDPTRANS_TRACE(s, UDPTRANS_TR_SELECT_ERROR, 0xFFFF, 0xFFFF, 0, sock_error(err), 0, 0);
      take_lock(s);
      udptrans_session_abort(s, sock_error(err));
      return;
    }
    if (rc > 0 && (fds[1].revents & POLLIN))
      reason = drain_interrupt(s) ? WAKE_POSTED : WAKE_DATA;
    else if (rc > 0)
      reason = WAKE_DATA;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_UDP_RESUME, 0xFFFF, 0xFFFF, reason, sent_total,
                 udptrans_now_us(s) - now, queued);
  take_lock(s);
}

int udptrans_run_round(udptrans_session* s) {
  if (s->terminate) return -1;
  int received = receive_step(s);
  if (received < 0 || s->terminate) return -1;
  if (udptrans_now_us(s) >= s->next_send_us) udptrans_send_phase(s);
  return s->terminate ? -1 : 0;
}

int udptrans_thread(void* arg) {
  udptrans_session* s = (udptrans_session*)arg;
  UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_STARTS_ENDS, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_UDP, 1,
                 os_thread_id(), 0);
  // The pacer sleeps until the next send time, tens of us away at high rates;
  // the default 50 us timer slack would stretch every such sleep.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  take_lock(s);
  while (udptrans_run_round(s) == 0) pause_step(s);
  udptrans_dgb_release_list(s, s->spare);
  s->spare = NULL;
  udptrans_batch_release(s);
  drop_lock(s);
  UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_STARTS_ENDS, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_UDP, 0,
                 os_thread_id(), 0);
  return 0;
}

// The UDP thread's own wait ends at its next send time; this thread only
// kicks one that overslept, so it need not wake each millisecond: on a busy
// or virtual machine those wake-ups cost more than the sending.
enum { WATCHDOG_PERIOD_US = 10000 };

int udptrans_wakeup_thread(void* arg) {
  udptrans_session* s = (udptrans_session*)arg;
  UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_STARTS_ENDS, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_TIMER, 1,
                 os_thread_id(), 0);
  take_lock(s);
  while (!s->terminate) {
    drop_lock(s);
    thread_sleep_us(WATCHDOG_PERIOD_US);
    take_lock(s);
    if (s->next_send_us < udptrans_now_us(s)) udptrans_interrupt(s);
  }
  drop_lock(s);
  UDPTRANS_TRACE(s, UDPTRANS_TR_THREAD_STARTS_ENDS, 0xFFFF, 0xFFFF, UDPTRANS_THREAD_TIMER, 0,
                 os_thread_id(), 0);
  return 0;
}
