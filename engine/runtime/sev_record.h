#pragma once
// The inside of a socket event context, shared by sev.cpp (the loop, timers,
// sockets and notifies) and sev_close.cpp (the process-wide graceful-close
// thread). Other modules use sev.h only.

#include <poll.h>
#include <stdint.h>

#include "engine/runtime/freelist.h"
#include "engine/runtime/sev.h"

struct sevTimer {
  sevTimer* next;
  int64_t expiry;    // monotonic microseconds
  int64_t interval;  // microseconds; 0 or less: one-shot
  int cancelled;
  sevTimerFn fn;
  void* arg;
};

struct sevSocketReg {
  sevSocketReg* next;   // in its kind's list
  sevSocketReg* qnext;  // in the pending-event queue
  int socket;
  int kind;
  sevSocketFn fn;
  void* arg;
  int queued;
  int pfd_index;        // entry of the last poll set, -1 none
  int in_use;
  uint32_t generation;  // bumped on every reuse, so enumeration skips recycled records
};

struct sevNotifyPost {
  sevNotifyPost* next;
  int32_t code;
  int64_t value;
  uint32_t seq;
};

struct sevNotify {
  sevNotify* next;
  sevNotifyFn fn;
  void* user_data;
  int send_fd;
  int recv_fd;
  sevSocketReg* reg;
  uint32_t next_seq;
  sevNotifyPost* head;
  sevNotifyPost* tail;
};

// A thread blocked in sevDeregisterSocket until the loop leaves poll.
struct sevDeregWaiter {
  sevDeregWaiter* next;
  int thread;
  int released;
};

struct sevContext {
  sevTimer* timers;  // waiting, sorted by expiry
  sevTimer* due_head;
  sevTimer* due_tail;
  sevSocketReg* list_head[3];
  sevSocketReg* list_tail[3];
  sevSocketReg* pending_head;
  sevSocketReg* pending_tail;
  sevNotify* notifies;
  sevNotify* wakeup;

  // Records come from chunks that live as long as the context, so a recycled
  // record is always safe to look at.
  freelist free_timers;
  freelist free_regs;
  freelist free_notifies;
  freelist free_posts;

  int lock;  // -1: not thread-safe
  int owner;
  int running;
  int blocked;
  int abort_req;
  int free_req;
  sevTimer* running_timer;
  sevDeregWaiter* waiters;

  struct pollfd* pfds;
  int pfd_cap;

  sevClockFn clock;  // monotonic microseconds: timer expiries and waits

  int trace_level;
  void* trace_ctx;
  sevTraceFn trace_fn;
};

// The context lock, when the context has one.
void sev_lock(sevContext* ctx);
void sev_unlock(sevContext* ctx);
// Registrations of that kind (context lock held).
int sev_count_regs(sevContext* ctx, int kind);
// The read callback of every notify's receive end.
void sevNotifyReadCallback(void* arg, int socket, sevSocketReg* reg, sevContext* ctx);
