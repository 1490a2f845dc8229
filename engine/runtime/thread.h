#pragma once
// Engine threads, recursive locks and auto-reset events.
//
// Every thread, lock and event is an integer handle into a fixed pool
// (256 threads, 8192 locks, 1024 events) guarded by one process-wide mutex.
// Each thread waits on its own condition variable, so a waiter needs a thread
// record: engine threads get one from thread_create, other threads get one
// with thread_attach_current or, failing that, automatically on first use
// (released again when the operating-system thread ends).
//
// Time-outs are in milliseconds: -1 waits without limit, any other negative
// value counts as 0 (try once without waiting). Deadlines use CLOCK_MONOTONIC.

#include <pthread.h>

// Results of every wait (lock_acquire, event_wait, thread_join, thread_wait_alert).
enum {
  THREAD_WAIT_DONE = 0,
  THREAD_WAIT_TIMEOUT = 1,
  THREAD_WAIT_FAILED = 3,
};

// Extra result of thread_sleep_us / thread_sleep_ms: woken by thread_wake.
enum { THREAD_SLEEP_WOKEN = 2 };

enum {
  THREAD_MAX = 256,
  LOCK_MAX = 8192,
  EVENT_MAX = 1024,
};

typedef int (*thread_fn)(void* arg);

// ---- Threads ----

// Starts fn(arg) on a new engine thread; its result becomes the exit value.
// Returns the handle, or -1 when no record, join lock or alert event is free or
// the system refuses the thread.
int thread_create(thread_fn fn, void* arg);
// 0 joined (exit value stored when exit_value is not NULL), 1 timed out (also
// when the thread is detached while waiting), 3 bad handle, detached thread or
// the caller's own thread.
int thread_join(int handle, int* exit_value, int timeout_ms);
// 1 (also for a handle not in use), 0 for a handle out of range or a mutex failure.
int thread_set_detached(int handle);
// The caller's handle (the same one on a second call), or -1 when no record is free.
int thread_attach_current(void);
// 1 when the caller's attached record was released, else 0 (engine threads).
int thread_detach_current(void);
// The caller's handle / sequence number; -1 when no record can be had.
int thread_self_handle(void);
int thread_self_seq(void);
// Sequence number stored in a record (in use or not), -1 for a handle out of range.
int thread_get_seq(int handle);
pthread_t thread_os_self(void);

// 0 when the time ran out (at once for a negative time), 2 when woken by
// thread_wake (a wake sent before the sleep counts), 3 on a failure.
int thread_sleep_us(long long microseconds);
int thread_sleep_ms(long long milliseconds);
// 1 when the record is in use (wake pending set, sleeper signalled), else 0.
int thread_wake(int handle);
// 1 while that thread sleeps in thread_sleep_us, else 0 (diagnostics, tests).
int thread_is_sleeping(int handle);
// Waits on the caller's own alert event: 0/1/3.
int thread_wait_alert(int timeout_ms);
// Sets that thread's alert event; bad handles are ignored.
void thread_alert(int handle);

// Per-thread text buffer (used by errcode_text).
// The calling thread's buffer or NULL.
void* thread_text_buffer_get(void);
// Stores the buffer for the calling thread; the module free()s it when the
// thread ends or detaches. Returns 0 when the module is not initialised yet
// (the caller then uses one static buffer), 1 otherwise.
int thread_text_buffer_set(void* buffer);
// 1 once the module has been initialised.
int thread_module_ready(void);

// ---- Locks (recursive, owned by thread records, waiters served in arrival order) ----

// New lock, owned by the caller with count 1 when owned is non-zero; -1 when none is free.
int lock_create(int owned);
// 0 acquired, 1 timed out, 3 bad handle or failure.
int lock_acquire(int handle, int timeout_ms);
// Drops one count of a lock the caller owns; at 0 the first waiter gets it.
void lock_release(int handle);
// 1 destroyed (every waiter woken); 0 for a bad handle or a lock another thread owns.
int lock_destroy(int handle);
// Number of threads waiting for the lock, -1 for a bad handle (diagnostics, tests).
int lock_waiter_count(int handle);

// ---- Events (auto-reset: one set releases exactly one wait) ----

int event_create(void);
void event_set(int handle);
void event_reset(int handle);
// 0 set, 1 timed out, 3 bad handle or failure.
int event_wait(int handle, int timeout_ms);
// 1 destroyed (every waiter woken), else 0.
int event_destroy(int handle);
// Number of threads waiting for the event, -1 for a bad handle (diagnostics, tests).
int event_waiter_count(int handle);

// ---- Lock tracing ----
// Components that name their locks (sessions, channels, server command
// connection) keep a set of these texts for each lock and write them around
// lock_acquire/lock_release when lock tracing is on; the aborted text is
// written whenever the acquire fails.

typedef struct lock_trace_texts {
  const char* waiting;
  const char* obtained;
  const char* aborted;
  const char* releasing;
} lock_trace_texts;

// Lock tracing is on when either has the value "on" (any case).
#define LOCK_TRACE_ENV "KAVL_LOCK_TRACE"
#define LOCK_TRACE_PROPERTY "com.brevanto.interactivetransfer.engine.locktrace"
