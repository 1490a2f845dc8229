// The process-wide event thread: one context that closes sockets gracefully
// after their last write, so that a transport never waits for its peer's end
// of file.

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/resolver.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/sev_record.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static int g_lock = -1;  // guards g_ctx: the global thread frees its context only after clearing it
static sevContext* g_ctx;
static int g_thread = -1;
static int g_start_event = -1;

enum {
  kShutdownRead = 1,   // the socket became readable
  kShutdownClose = 2,  // the global thread stops: close now
  kShutdownWaitMs = 500,
  kDrainCheckMs = 250,
  kDrainChecks = 20,  // 5 s
  kJoinMs = 5000,
  kDiscardPiece = 256,
};

static void global_lock_init(void) { g_lock = lock_create(0); }

static int global_lock(void) {
  pthread_once(&g_once, global_lock_init);
  return g_lock >= 0 && lock_acquire(g_lock, -1) == THREAD_WAIT_DONE;
}

static void sockShutRtns(void* arg, int socket, sevSocketReg* reg, sevContext* c) {
  intptr_t what = (intptr_t)arg;
  if (what == kShutdownRead) {
    int pending = sock_bytes_pending(socket);
    if (pending > 0) {
      char buf[kDiscardPiece];
      int left = pending;
      while (left > 0) {
        ssize_t got = recv(socket, buf, left < kDiscardPiece ? (size_t)left : sizeof buf,
                           MSG_DONTWAIT);
        if (got <= 0) break;
        left -= (int)got;
      }
      if (left == 0) return;  // all discarded: wait for the peer's end of file
    }
  } else if (what != kShutdownClose) {
    return;
  }
  sevDeregisterSocketId(c, reg);
  close(socket);
}

// Closes the sockets still in graceful shutdown; the notify ends are the
// context's own and are closed when it is freed.
static void global_close_leftover(void*, int socket, sevSocketReg* reg, sevContext* c) {
  if (reg->fn == sevNotifyReadCallback) return;
  sockShutRtns((void*)(intptr_t)kShutdownClose, socket, reg, c);
}

static int sevGlobalThread(void*) {
  sevContext* c = sevCreate(1, 0, 0, NULL, NULL, 1);
  if (global_lock()) {
    g_ctx = c;
    lock_release(g_lock);
  }
  event_set(g_start_event);
  if (!c) return 0;
  sevMainloop(c);
  if (global_lock()) {
    g_ctx = NULL;
    lock_release(g_lock);
  }
  sevEnumSockets(c, SEV_READ, global_close_leftover, NULL);
  sevFree(c);
  return 0;
}

// Stops the global thread and forgets the start event.
static void global_thread_end(void) {
  if (global_lock()) {
    if (g_ctx) sevAbort(g_ctx);
    lock_release(g_lock);
  }
  if (g_thread >= 0) thread_join(g_thread, NULL, kJoinMs);
  g_thread = -1;
  if (g_start_event >= 0) event_destroy(g_start_event);
  g_start_event = -1;
}

int sevGlobalStart(void) {
  if (!global_lock()) return 0;
  int running = g_ctx != NULL;
  lock_release(g_lock);
  if (running) return 1;

  g_start_event = event_create();
  if (g_start_event < 0) return 0;
  g_thread = thread_create(sevGlobalThread, NULL);
  if (g_thread < 0) {
    event_destroy(g_start_event);
    g_start_event = -1;
    return 0;
  }
  event_wait(g_start_event, -1);
  if (!global_lock()) {
    global_thread_end();
    return 0;
  }
  int started = g_ctx != NULL;
  lock_release(g_lock);
  if (!started || !resolver_init()) {
    global_thread_end();
    return 0;
  }
  return 1;
}

static int global_read_registrations(void) {
  int count = 0;
  if (!global_lock()) return 0;
  if (g_ctx) {
    sev_lock(g_ctx);
    count = sev_count_regs(g_ctx, SEV_READ);
    sev_unlock(g_ctx);
  }
  lock_release(g_lock);
  return count;
}

void sevGlobalStop(void) {
  if (g_thread >= 0) {
    // Give sockets in graceful shutdown time to finish; the wake-up notify is
    // the context's own read registration.
    for (int i = 0; i < kDrainChecks && global_read_registrations() > 1; i++)
      thread_sleep_ms(kDrainCheckMs);
    global_thread_end();
  }
  resolver_cleanup();
}

void SockShutdown(int socket) {
  if (socket < 0) return;
  shutdown(socket, SHUT_WR);
  if (global_lock()) {
    sevSocketReg* reg = NULL;
    int registered = g_ctx && sevRegisterSocket(g_ctx, socket, SEV_READ, sockShutRtns,
                                                (void*)(intptr_t)kShutdownRead, &reg);
    lock_release(g_lock);
    if (registered) return;
  }
  sock_wait_readable(socket, kShutdownWaitMs);
  close(socket);
}

