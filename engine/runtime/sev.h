#pragma once
// Socket event context: the engine's event loop.
//
// One thread runs sevMainloop on a context; it waits with poll for registered
// sockets to become readable, writable or exceptional, runs timer callbacks
// when they fall due and runs notify callbacks that other threads post to it.
// Callbacks always run on the mainloop thread without the context lock, and
// may register, deregister, post, abort and free on their own context.
//
// A thread-safe context may be changed from any thread: a registration made by
// a thread other than the one that owns the loop wakes the loop, and
// deregistering a socket from another thread returns only once the loop no
// longer watches it, so the socket may be closed right after.
//
// Events are level-triggered: a socket that stays readable is reported again
// after every wait. Timers run on the monotonic clock; timers due at the same
// moment run in registration order.
//
// Freeing: sevFree frees at once when no mainloop runs on the context (from any
// thread). While a mainloop runs (on another thread, or sevFree called from a
// callback) it asks the loop to stop and the loop frees the context as it
// returns; the context must not be touched after sevFree in either case.
//
// The process-wide event thread (sevGlobalStart/sevGlobalStop) owns one
// context that closes sockets gracefully after their last write (SockShutdown).

#include <stdint.h>

typedef struct sevContext sevContext;
typedef struct sevTimer sevTimer;
typedef struct sevSocketReg sevSocketReg;
typedef struct sevNotify sevNotify;

// Kinds of socket registration.
enum {
  SEV_READ = 0,       // POLLIN
  SEV_WRITE = 1,      // POLLOUT
  SEV_EXCEPTION = 2,  // POLLPRI
};

// Trace levels: 0 none, 1 errors, 2 registrations, 3 events.
enum {
  SEV_TRACE_NONE = 0,
  SEV_TRACE_ERRORS = 1,
  SEV_TRACE_REGISTRATIONS = 2,
  SEV_TRACE_EVENTS = 3,
};

// Receives one formatted trace line (at most 255 characters, ends with "\n").
typedef void (*sevTraceFn)(void* trace_context, const char* line);
typedef void (*sevTimerFn)(void* arg, sevTimer* timer, sevContext* ctx);
typedef void (*sevSocketFn)(void* arg, int socket, sevSocketReg* reg, sevContext* ctx);
typedef void (*sevNotifyFn)(void* user_data, int32_t code, int64_t value, uint32_t seq,
                            sevNotify* notify, sevContext* ctx);
// Monotonic microseconds.
typedef int64_t (*sevClockFn)(void);

// ---- Contexts ----

// New context, or NULL (failures are traced when trace_level > 0 and a trace
// function is given). Timers always run on the mainloop thread: timer_thread
// must be 0. Every context waits with poll; use_poll is accepted for callers
// that still pass it.
sevContext* sevCreate(int thread_safe, int timer_thread, int trace_level, void* trace_context,
                      sevTraceFn trace_fn, int use_poll);
// sevCreate(thread_safe, 0, 0, NULL, NULL, 0).
sevContext* sevCreateBasic(int thread_safe);
// Sets the trace settings when both ctx and trace_fn are given.
void sevSetTrace(sevContext* ctx, int level, void* trace_context, sevTraceFn trace_fn);
// Replaces the clock the context's timers run on (NULL: time_mono_now_us), so
// that tests place expiries exactly. Set it before registering timers.
void sevSetClock(sevContext* ctx, sevClockFn clock);
// Frees the context, its timers, registrations and notify socket pairs (see
// above for a context whose loop is running). Registered sockets stay open.
void sevFree(sevContext* ctx);
// Runs the loop on the calling thread, which becomes the owner, until an abort
// request (0) or a wait error (-1, errno set). Clears the abort request.
int sevMainloop(sevContext* ctx);
// Makes the running loop return after the callbacks already queued; a request
// made while no loop runs makes the next sevMainloop return at once.
void sevAbort(sevContext* ctx);

// ---- Timers ----

// 1, or 0 when ctx, callback or timer_out is missing. interval 0: one-shot.
int sevRegisterTimer(sevContext* ctx, uint32_t delay_ms, uint32_t interval_ms, sevTimerFn callback,
                     void* arg, sevTimer** timer_out);
// The same in microseconds; an interval of 0 or less makes a one-shot timer.
int sevRegisterTimerUs(sevContext* ctx, int64_t delay_us, int64_t interval_us,
                       sevTimerFn callback, void* arg, sevTimer** timer_out);
// Clears *timer_inout. Remaining microseconds (never negative) for a waiting
// timer; 0 for a timer already due or whose callback is running (it is then
// freed when the callback returns); -1 for an empty variable or unknown timer.
// A deregistered timer's callback never runs again.
int64_t sevDeregisterTimer(sevContext* ctx, sevTimer** timer_inout);

// ---- Sockets ----

// 1 or 0 (negative socket, missing ctx, callback or output, bad kind). A
// socket already registered for that kind keeps its registration, which takes
// the new callback and argument.
int sevRegisterSocket(sevContext* ctx, int socket, int kind, sevSocketFn callback, void* arg,
                      sevSocketReg** reg_out);
// The same, returning the registration or NULL.
sevSocketReg* sevRegisterSocketId(sevContext* ctx, int socket, int kind, sevSocketFn callback,
                                  void* arg);
// Removes the registration (and its queued event) and clears the variable. When
// the loop is blocked in poll on another thread, waits until it has woken and
// let go of the socket.
void sevDeregisterSocket(sevContext* ctx, sevSocketReg** reg_inout);
void sevDeregisterSocketId(sevContext* ctx, sevSocketReg* reg);
// Queues a read event for the socket's read registration: 1 when reg is that
// registration, else 0.
int sevFeignReadEvent(sevContext* ctx, sevSocketReg* reg, int socket);
// Calls fn for each registration of that kind present when the call began, in
// registration order, skipping those removed meanwhile; the context lock is
// not held during each call.
void sevEnumSockets(sevContext* ctx, int kind, sevSocketFn fn, void* arg);

// ---- Notify events ----

// Registers a notify (an AF_UNIX socket pair watched by the loop): 1 or 0.
int sevRegisterNotify(sevContext* ctx, sevNotifyFn callback, void* user_data,
                      sevNotify** notify_out);
// Queues a post for the loop; the notify's callback runs once per post, in
// posting order, at most 11 per wake-up. Returns the post's sequence number
// (0, 1, ... per notify), or -1 when the notify is not registered.
int64_t sevPostNotify(sevContext* ctx, sevNotify* notify, int32_t code, int64_t value);

// ---- Process-wide event thread and graceful close ----

// Starts the global event thread and the resolver: 1, or 0 with nothing left
// running. Called once per process; 1 at once when already started.
int sevGlobalStart(void);
// Waits (up to 5 s) for sockets in graceful shutdown to finish, closes the
// rest, stops the thread and cleans up the resolver.
void sevGlobalStop(void);
// Shuts down the sending side of the socket and closes it once the peer has
// finished (unread data is discarded). With the global thread running this
// returns at once; without it, it waits up to 500 ms for the peer.
void SockShutdown(int socket);
