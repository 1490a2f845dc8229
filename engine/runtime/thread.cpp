// Engine threads, locks and events: three fixed pools under one module mutex.
//
// Every wait blocks on the waiting thread's own condition variable, so a
// wake-up is addressed to exactly one thread. Locks and events keep FIFO
// queues of thread records; a lock passes directly from the releasing thread
// to its first waiter and an event set with waiters releases the first one,
// so nobody who arrives later can overtake a waiter.

#include "engine/runtime/thread.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include <openssl/crypto.h>

#include "engine/runtime/freelist.h"

namespace {

// Public calls in general check the handle range, take the module mutex (its first use runs the
// one-time set-up), turn handles into pool records and find or create the caller's own record. A
// wait appends that record to a lock's or event's queue and blocks on its condition variable,
// which lets go of the mutex meanwhile. The waking side takes the record out of the queue, stores
// the result in it and signals it. Joining is built on the same locks: a thread owns its join lock
// from the start, and passing it on when the thread ends releases the joiners.
constexpr unsigned kThreadMark = 0xFF0203;
// A mark is set when a record leaves the pool and cleared to 0 when it goes back, so the lookup
// functions reject the handle of a free record.
constexpr unsigned kLockMark = 0x2FF0405;
constexpr unsigned kEventMark = 0x1FF0304;

// Thread states, changed under the module mutex. A set wake-pending bit outlives the moment of the
// wake, so the next sleep still sees it.
enum : unsigned {
  kSleeping = 1u << 0,
  kWakePending = 1u << 1,
  kDetached = 1u << 2,
  kAttached = 1u << 3,
  kEnded = 1u << 4,  // thread function returned, record kept for the joiner
};

// Linked through queue_next by handle, not by pointer; -1 means empty at both ends. A thread has
// one link field, so it can stand in one queue at a time.
struct wait_queue {
  int head = -1;
  int tail = -1;
};

// Records are recycled, so a handle may later name another thread; seq changes with each new use
// and tells them apart.
struct thread_rec {
  void* next_free;  // free-list link
  int handle;
  unsigned mark;
  thread_fn fn;
  void* arg;
  int seq;
  // Owned by the thread itself from thread_init_record until it ends, which is what keeps joiners
  // waiting.
  int join_lock;
  int alert_event;
  unsigned flags;
  int exit_value;
  pthread_t os_thread;
  pthread_cond_t cond;
  // The condition variable's predicate: without it, a spurious wake-up would look like a real one.
  int signalled;
  // Wait-queue membership: the queue this thread waits in (NULL when none),
  // its successor there, and the result left by whoever took it out.
  wait_queue* waiting_on;
  int queue_next;
  int removed_result;
};

struct lock_rec {
  void* next_free;  // free-list link
  int handle;
  unsigned mark;
  wait_queue queue;
  int owner;  // thread handle or -1
  int count;
};

struct event_rec {
  void* next_free;  // free-list link
  int handle;
  unsigned mark;
  wait_queue queue;
  int set;
};

// An absolute time, so waiting again after a wake-up that ended nothing does not lengthen the
// total time-out.
struct deadline {
  bool unlimited;
  timespec at;
};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_ready{0};
pthread_key_t g_self_key;  // handle + 1, so that an empty key reads as "no record"
pthread_key_t g_text_key;
pthread_attr_t g_attr;
// Guarded by the module mutex, like the pools and their free lists.
int g_next_seq;

thread_rec g_threads[THREAD_MAX];
lock_rec g_locks[LOCK_MAX];
event_rec g_events[EVENT_MAX];
freelist g_free_threads, g_free_locks, g_free_events;

// ---- free lists (taken at the head, returned to the tail) ----

template <class R>
int pool_take(R*, freelist& fl) {
  R* r = (R*)freelist_take(&fl);
  return r ? r->handle : -1;
}

template <class R>
void pool_put(R* recs, freelist& fl, int h) {
  freelist_put(&fl, &recs[h]);
}

template <class R>
void pool_chain(R* recs, int n, freelist& fl) {
  freelist_init(&fl, sizeof(R), 0);
  for (int i = 0; i < n; i++) {
    // The handle equals the array index and stays with the record for good; taking and freeing
    // change the mark instead.
    recs[i].handle = i;
    recs[i].mark = 0;
  }
  freelist_chain(&fl, recs, n);
}

// ---- wait queues ----

void queue_append(wait_queue* q, thread_rec* t) {
  t->queue_next = -1;
  t->waiting_on = q;
  if (q->tail < 0)
    q->head = t->handle;
  else
    g_threads[q->tail].queue_next = t->handle;
  q->tail = t->handle;
}

// Returns the first waiter's handle or -1. Clearing waiting_on is what tells queue_wait that
// someone else ended the wait.
int queue_pop(wait_queue* q) {
  int h = q->head;
  if (h < 0) return -1;
  q->head = g_threads[h].queue_next;
  if (q->head < 0) q->tail = -1;
  g_threads[h].queue_next = -1;
  g_threads[h].waiting_on = nullptr;
  return h;
}

// Used by a waiter that gives up. The list is singly linked, so it is walked from the head to find
// the predecessor. With 4, 7, 9 queued, removing 9 leaves prev at 7, which becomes the new tail.
void queue_remove(wait_queue* q, thread_rec* t) {
  int prev = -1;
  for (int h = q->head; h >= 0; prev = h, h = g_threads[h].queue_next) {
    if (h != t->handle) continue;
    int next = t->queue_next;
    if (prev < 0)
      q->head = next;
    else
      g_threads[prev].queue_next = next;
    if (q->tail == h) q->tail = prev;
    break;
  }
  t->queue_next = -1;
  t->waiting_on = nullptr;
}

int queue_length(const wait_queue* q) {
  int n = 0;
  for (int h = q->head; h >= 0; h = g_threads[h].queue_next) n++;
  return n;
}

// Ends a thread's wait: it returns `result` unless it was made owner of a lock.
void wake_thread(int h, int result) {
  thread_rec* t = &g_threads[h];
  // The thread must already be out of its queue: queue_wait reads this result once waiting_on is
  // NULL and otherwise goes back to waiting.
  t->removed_result = result;
  t->signalled = 1;
  pthread_cond_signal(&t->cond);
}

void wake_all(wait_queue* q, int result) {
  for (int h = queue_pop(q); h >= 0; h = queue_pop(q)) wake_thread(h, result);
}

// ---- time ----

deadline deadline_after_us(long long us) {
  deadline d{us < 0, {}};
  if (d.unlimited) return d;
  clock_gettime(CLOCK_MONOTONIC, &d.at);
  // The nanosecond sum may pass one second, so the carry goes into tv_sec. For 1500000 us at
  // tv_nsec 700000000 the sum is 1200000000: tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
  long long nsec = d.at.tv_nsec + (us % 1000000) * 1000;
  d.at.tv_sec += static_cast<time_t>(us / 1000000 + nsec / 1000000000);
  d.at.tv_nsec = static_cast<long>(nsec % 1000000000);
  return d;
}

// Keeps -1 as "no limit" and turns lower values into a single try: -5 becomes 0, 250 stays 250.
int normalise_timeout(int timeout_ms) { return timeout_ms < -1 ? 0 : timeout_ms; }

void unlock_module(void*) { pthread_mutex_unlock(&g_mutex); }

// Waits on the caller's own condition (module mutex held): 0 signalled,
// 1 deadline passed, 3 other error.
int cond_wait(thread_rec* self, const deadline& d) {
  if (self->signalled) {
    self->signalled = 0;
    return 0;
  }
  int rc = 0;
  // If the thread is cancelled inside the wait, the condition variable takes the mutex back before
  // the clean-up handlers run; this handler releases it, or the whole module would stay locked.
  pthread_cleanup_push(unlock_module, nullptr);
  while (!self->signalled && rc == 0)
    rc = d.unlimited ? pthread_cond_wait(&self->cond, &g_mutex)
                     : pthread_cond_timedwait(&self->cond, &g_mutex, &d.at);
  pthread_cleanup_pop(0);
  // The flag is tested before the return code, so a signal that arrives together with the time-out
  // counts as a signal.
  if (self->signalled) {
    self->signalled = 0;
    return 0;
  }
  return rc == ETIMEDOUT ? THREAD_WAIT_TIMEOUT : THREAD_WAIT_FAILED;
}

// Queues the caller and waits until someone takes it out of the queue (its
// result then stands) or the wait fails (it leaves the queue itself).
int queue_wait(wait_queue* q, thread_rec* self, int timeout_ms) {
  // The LL factor widens the product: 3000000 ms gives 3000000000 us, which does not fit a 32-bit
  // int.
  deadline d = deadline_after_us(timeout_ms < 0 ? -1 : timeout_ms * 1000LL);
  self->signalled = 0;
  queue_append(q, self);
  for (;;) {
    int rc = cond_wait(self, d);
    // Checked before rc: a waiter popped just as its deadline passed may already be the lock's
    // owner, and reporting a time-out would leave that lock held by a thread unaware of it.
    if (self->waiting_on == nullptr) return self->removed_result;
    if (rc != 0) {
      queue_remove(q, self);
      return rc;
    }
  }
}

// ---- records ----

lock_rec* lock_in_use(int h) {
  if (h < 0 || h >= LOCK_MAX || g_locks[h].mark != kLockMark) return nullptr;
  return &g_locks[h];
}

event_rec* event_in_use(int h) {
  if (h < 0 || h >= EVENT_MAX || g_events[h].mark != kEventMark) return nullptr;
  return &g_events[h];
}

thread_rec* thread_in_use(int h) {
  if (h < 0 || h >= THREAD_MAX || g_threads[h].mark != kThreadMark) return nullptr;
  return &g_threads[h];
}

// An owner of -1 makes a free lock with count 0; a thread handle makes one already held once.
int lock_take(int owner) {
  int h = pool_take(g_locks, g_free_locks);
  if (h < 0) return -1;
  lock_rec* l = &g_locks[h];
  l->mark = kLockMark;
  l->queue = wait_queue{};
  l->owner = owner;
  l->count = owner >= 0 ? 1 : 0;
  return h;
}

void lock_free_record(lock_rec* l) {
  // The mark goes first and the waiters are woken next. They return THREAD_WAIT_DONE without being
  // the owner, which thread_join checks for.
  l->mark = 0;
  wake_all(&l->queue, THREAD_WAIT_DONE);
  l->owner = -1;
  l->count = 0;
  pool_put(g_locks, g_free_locks, l->handle);
}

// Passes a lock whose count reached 0 to its first waiter, or frees it.
void lock_hand_over(lock_rec* l) {
  int w = queue_pop(&l->queue);
  // The new owner is written before the waiter runs, so a thread that gets the mutex first finds
  // the lock taken. An empty queue gives -1, which is also the value for "no owner".
  l->owner = w;
  l->count = w >= 0 ? 1 : 0;
  if (w >= 0) wake_thread(w, THREAD_WAIT_DONE);
}

int event_take() {
  int h = pool_take(g_events, g_free_events);
  if (h < 0) return -1;
  event_rec* e = &g_events[h];
  e->mark = kEventMark;
  e->queue = wait_queue{};
  e->set = 0;
  return h;
}

void event_free_record(event_rec* e) {
  e->mark = 0;
  wake_all(&e->queue, THREAD_WAIT_DONE);
  e->set = 0;
  pool_put(g_events, g_free_events, e->handle);
}

// The flag is stored when nobody waits; otherwise the set is used up by the waiter. Two sets with
// no waiter leave the flag at 1 and so release one wait, not two.
void event_signal(event_rec* e) {
  int w = queue_pop(&e->queue);
  if (w >= 0)
    wake_thread(w, THREAD_WAIT_DONE);
  else
    e->set = 1;
}

int event_wait_record(event_rec* e, thread_rec* self, int timeout_ms) {
  // Taking a stored set clears it, which makes the event auto-reset.
  if (e->set) {
    e->set = 0;
    return THREAD_WAIT_DONE;
  }
  if (timeout_ms == 0) return THREAD_WAIT_TIMEOUT;
  int rc = queue_wait(&e->queue, self, timeout_ms);
  if (e->mark == kEventMark) e->set = 0;
  return rc;
}

int lock_wait_record(lock_rec* l, thread_rec* self, int timeout_ms) {
  if (l->owner < 0) {
    l->owner = self->handle;
    l->count = 1;
    return THREAD_WAIT_DONE;
  }
  // Recursive acquire: the owner counts up without queueing, where it would wait for itself.
  if (l->owner == self->handle) {
    l->count++;
    return THREAD_WAIT_DONE;
  }
  if (timeout_ms == 0) return THREAD_WAIT_TIMEOUT;
  // Handed over (owner set), destroyed (0 without ownership) or, for a join,
  // the thread detached meanwhile (1).
  return queue_wait(&l->queue, self, timeout_ms);
}

// Scans the whole lock pool and passes on what the ending thread still owns, whatever the count,
// so waiters do not hang. The join lock is left out because thread_end_locked and
// thread_free_record deal with it in their own order.
void release_owned_locks(thread_rec* t) {
  for (int i = 0; i < LOCK_MAX; i++) {
    lock_rec* l = &g_locks[i];
    if (l->mark == kLockMark && l->owner == t->handle && i != t->join_lock) lock_hand_over(l);
  }
}

// Also cleans up a half-built record: a join lock or alert event of -1 is skipped by the lookups.
// seq is left in place, so thread_get_seq still reads it afterwards.
void thread_free_record(thread_rec* t) {
  if (lock_rec* l = lock_in_use(t->join_lock)) lock_free_record(l);
  if (event_rec* e = event_in_use(t->alert_event)) event_free_record(e);
  t->join_lock = -1;
  t->alert_event = -1;
  t->mark = 0;
  t->flags = 0;
  t->fn = nullptr;
  t->arg = nullptr;
  pool_put(g_threads, g_free_threads, t->handle);
}

void free_text_buffer() {
  if (void* buffer = pthread_getspecific(g_text_key)) {
    // Cleared before the free, so the key's destructor does not free the same buffer again when
    // the thread ends.
    pthread_setspecific(g_text_key, nullptr);
    free(buffer);
  }
}

void thread_init_record(thread_rec* t, unsigned flags) {
  t->mark = kThreadMark;
  t->fn = nullptr;
  t->arg = nullptr;
  t->seq = g_next_seq++;
  t->flags = flags;
  t->exit_value = 0;
  t->signalled = 0;
  t->waiting_on = nullptr;
  t->queue_next = -1;
  t->removed_result = 0;
  // Either call may yield -1 when its pool is empty. thread_create treats that as failure;
  // attach_locked keeps the record, and thread_wait_alert then fails for that thread.
  t->join_lock = lock_take(t->handle);
  t->alert_event = event_take();
}

// Gives the calling thread a record of its own (module mutex held).
thread_rec* attach_locked() {
  int h = pool_take(g_threads, g_free_threads);
  if (h < 0) return nullptr;
  thread_rec* t = &g_threads[h];
  // Attached threads are marked detached as well: thread_join refuses them and their record is
  // freed without a joiner.
  thread_init_record(t, kAttached | kDetached);
  t->os_thread = pthread_self();
  pthread_setspecific(g_self_key, reinterpret_cast<void*>(static_cast<intptr_t>(h) + 1));
  return t;
}

// The caller's record (module mutex held); with `attach`, a thread that has
// none gets its own instead of sharing someone else's.
thread_rec* self_record(bool attach) {
  intptr_t v = reinterpret_cast<intptr_t>(pthread_getspecific(g_self_key));
  if (v > 0) {
    // The key alone is not trusted: the record must be in use and belong to this operating-system
    // thread, or the caller is treated as having none.
    thread_rec* t = thread_in_use(static_cast<int>(v - 1));
    if (t && pthread_equal(t->os_thread, pthread_self())) return t;
  }
  return attach ? attach_locked() : nullptr;
}

// Gives back everything an attached thread holds (module mutex held, on that thread).
void release_attached(thread_rec* t) {
  free_text_buffer();
  release_owned_locks(t);
  thread_free_record(t);
  pthread_setspecific(g_self_key, nullptr);
}

// Runs when a thread that still holds an attached record ends.
void self_key_destructor(void* value) {
  int h = static_cast<int>(reinterpret_cast<intptr_t>(value) - 1);
  if (pthread_mutex_lock(&g_mutex) != 0) return;
  thread_rec* t = thread_in_use(h);
  // The system has already reset the key to NULL, so the handle comes from the argument. Engine
  // threads clear the key themselves in thread_end_locked and normally do not get here.
  if (t && (t->flags & kAttached) && pthread_equal(t->os_thread, pthread_self())) release_attached(t);
  pthread_mutex_unlock(&g_mutex);
}

void text_key_destructor(void* buffer) { free(buffer); }

void module_init() {
  pool_chain(g_events, EVENT_MAX, g_free_events);
  pool_chain(g_locks, LOCK_MAX, g_free_locks);
  pool_chain(g_threads, THREAD_MAX, g_free_threads);

  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  // Must match the clock read in deadline_after_us, since the timed wait compares the deadline
  // against the condition's own clock.
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  for (thread_rec& t : g_threads) {
    pthread_cond_init(&t.cond, &cattr);
    t.join_lock = -1;
    t.alert_event = -1;
    t.waiting_on = nullptr;
    t.queue_next = -1;
  }
  pthread_condattr_destroy(&cattr);

  pthread_key_create(&g_self_key, self_key_destructor);
  pthread_key_create(&g_text_key, text_key_destructor);
  pthread_attr_init(&g_attr);
  // The system threads are detached because nobody calls pthread_join on them; thread_join works
  // through the join lock. A joiner can therefore go on shortly before the system thread is quite
  // gone.
  pthread_attr_setdetachstate(&g_attr, PTHREAD_CREATE_DETACHED);

  g_next_seq = 0;
  // Locked directly: module_lock would enter pthread_once again from inside its own initialiser.
  pthread_mutex_lock(&g_mutex);
  attach_locked();  // record 0, sequence number 0, for the initialising thread
  pthread_mutex_unlock(&g_mutex);
  pthread_setspecific(g_text_key, nullptr);
  // Stored last, with release order, so a thread that reads 1 in thread_module_ready also sees the
  // keys created above.
  g_ready.store(1, std::memory_order_release);
}

bool module_lock() {
  pthread_once(&g_once, module_init);
  return pthread_mutex_lock(&g_mutex) == 0;
}

void module_unlock() { pthread_mutex_unlock(&g_mutex); }

// Ends an engine thread (module mutex held, on that thread).
void thread_end_locked(thread_rec* t, int exit_value) {
  // Stored before the join lock is passed on, because a joiner reads it as soon as it owns that
  // lock.
  t->exit_value = exit_value;
  free_text_buffer();
  release_owned_locks(t);
  t->flags |= kEnded;
  // A detached thread's record goes back to the pool here. Otherwise the record stays, with its
  // exit value, until the last joiner or thread_set_detached frees it.
  if (t->flags & kDetached) {
    thread_free_record(t);
  } else if (lock_rec* l = lock_in_use(t->join_lock)) {
    // The joiners wait for the join lock; whatever count the thread left on it.
    if (l->owner == t->handle) lock_hand_over(l);
  }
  pthread_setspecific(g_self_key, nullptr);
}

void* thread_trampoline(void* param) {
  int h = static_cast<int>(reinterpret_cast<intptr_t>(param));
  // Blocks until thread_create lets go of the mutex, by which time the record is complete. fn
  // itself runs without the mutex, so it can call this module.
  pthread_mutex_lock(&g_mutex);
  thread_rec* t = &g_threads[h];
  t->os_thread = pthread_self();
  pthread_setspecific(g_self_key, reinterpret_cast<void*>(static_cast<intptr_t>(h) + 1));
  pthread_setspecific(g_text_key, nullptr);
  thread_fn fn = t->fn;
  void* arg = t->arg;
  pthread_mutex_unlock(&g_mutex);

  int exit_value = fn(arg);
  // OpenSSL frees a thread's error queue and random generators only when the
  // thread has gone, after its joiners went on: a process that exits meanwhile
  // has run OpenSSL's clean-up already and loses them. Give them back first.
  OPENSSL_thread_stop();

  pthread_mutex_lock(&g_mutex);
  thread_end_locked(t, exit_value);
  pthread_mutex_unlock(&g_mutex);
  return nullptr;
}

}  // namespace

// ---- threads ----

int thread_create(thread_fn fn, void* arg) {
  if (fn == nullptr || !module_lock()) return -1;
  int h = pool_take(g_threads, g_free_threads);
  if (h < 0) {
    module_unlock();
    return -1;
  }
  thread_rec* t = &g_threads[h];
  thread_init_record(t, 0);
  t->fn = fn;
  t->arg = arg;
  // pthread_create is called with the mutex held, so the new thread cannot look at its record
  // before os_thread is stored. On failure the record and whatever it was given return to the
  // pools.
  if (t->join_lock < 0 || t->alert_event < 0 ||
      pthread_create(&t->os_thread, &g_attr, thread_trampoline,
                     reinterpret_cast<void*>(static_cast<intptr_t>(h))) != 0) {
    thread_free_record(t);
    h = -1;
  }
  module_unlock();
  return h;
}

int thread_join(int handle, int* exit_value, int timeout_ms) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return THREAD_WAIT_FAILED;
  int rc = THREAD_WAIT_FAILED;
  thread_rec* t = thread_in_use(handle);
  thread_rec* self = self_record(true);
  lock_rec* jl = t ? lock_in_use(t->join_lock) : nullptr;
  // Comparing sequence numbers keeps a thread from joining itself. That would succeed at once
  // through the recursive join lock and free the record of a running thread.
  if (t && self && jl && !(t->flags & kDetached) && t->seq != self->seq) {
    rc = lock_wait_record(jl, self, normalise_timeout(timeout_ms));
    // A wait also ends with 0 when the join lock is destroyed; without ownership the record may
    // already be free, so nothing is read from it.
    if (rc == THREAD_WAIT_DONE && jl->owner != self->handle) rc = THREAD_WAIT_FAILED;
    if (rc == THREAD_WAIT_DONE) {
      // Read before the record can be freed below. With joiners A and B waiting, A copies the
      // value and passes the lock to B; B finds the queue empty and frees the record.
      if (exit_value) *exit_value = t->exit_value;
      // Further joiners get the join lock in turn; the last one frees the record.
      if (jl->queue.head >= 0)
        lock_hand_over(jl);
      else
        thread_free_record(t);
    }
  }
  module_unlock();
  return rc;
}

int thread_set_detached(int handle) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return 0;
  if (thread_rec* t = thread_in_use(handle)) {
    t->flags |= kDetached;
    lock_rec* jl = lock_in_use(t->join_lock);
    // Waiting joiners return 1, as if timed out, since a detached thread can no longer be joined.
    if (jl) wake_all(&jl->queue, THREAD_WAIT_TIMEOUT);
    // A thread that has already ended cannot release its record any more.
    if ((t->flags & kEnded) && (!jl || jl->owner < 0)) thread_free_record(t);
  }
  module_unlock();
  return 1;
}

int thread_attach_current(void) {
  if (!module_lock()) return -1;
  thread_rec* t = self_record(true);
  module_unlock();
  return t ? t->handle : -1;
}

int thread_detach_current(void) {
  if (!module_lock()) return 0;
  int released = 0;
  // Looks up without attaching, so a thread that has no record is not given one just to release
  // it.
  thread_rec* t = self_record(false);
  if (t && (t->flags & kAttached)) {
    release_attached(t);
    released = 1;
  }
  module_unlock();
  return released;
}

int thread_self_handle(void) {
  if (!module_lock()) return -1;
  thread_rec* t = self_record(true);
  int h = t ? t->handle : -1;
  module_unlock();
  return h;
}

int thread_self_seq(void) {
  if (!module_lock()) return -1;
  thread_rec* t = self_record(true);
  int seq = t ? t->seq : -1;
  module_unlock();
  return seq;
}

int thread_get_seq(int handle) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return -1;
  // Read without a mark check on purpose of the interface: the number of a freed record stays
  // readable until the record is used again.
  int seq = g_threads[handle].seq;
  module_unlock();
  return seq;
}

pthread_t thread_os_self(void) { return pthread_self(); }

int thread_sleep_us(long long microseconds) {
  if (microseconds < 0) return 0;
  if (!module_lock()) return THREAD_WAIT_FAILED;
  thread_rec* self = self_record(true);
  if (!self) {
    module_unlock();
    return THREAD_WAIT_FAILED;
  }
  deadline d = deadline_after_us(microseconds);
  int rc = 0;
  self->signalled = 0;
  // A wake sent earlier skips the wait altogether. The loop also goes back to sleep when the
  // condition was signalled but no wake is pending.
  while (!(self->flags & kWakePending)) {
    self->flags |= kSleeping;
    rc = cond_wait(self, d);
    self->flags &= ~kSleeping;
    if (rc != 0) break;
  }
  // The wake is used up here and wins over a time-out that happened at the same moment. Several
  // wakes before one sleep count as one.
  if (self->flags & kWakePending) {
    self->flags &= ~kWakePending;
    rc = THREAD_SLEEP_WOKEN;
  } else if (rc == THREAD_WAIT_TIMEOUT) {
    rc = 0;
  }
  module_unlock();
  return rc;
}

int thread_sleep_ms(long long milliseconds) {
  if (milliseconds < 0) return 0;
  return thread_sleep_us(milliseconds * 1000);
}

int thread_wake(int handle) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return 0;
  int woken = 0;
  if (thread_rec* t = thread_in_use(handle)) {
    t->flags |= kWakePending;
    // A thread waiting on a lock or event is not disturbed; the pending bit then takes effect at
    // its next sleep.
    if (t->flags & kSleeping) {
      t->signalled = 1;
      pthread_cond_signal(&t->cond);
    }
    woken = 1;
  }
  module_unlock();
  return woken;
}

int thread_is_sleeping(int handle) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return 0;
  thread_rec* t = thread_in_use(handle);
  int sleeping = t && (t->flags & kSleeping) ? 1 : 0;
  module_unlock();
  return sleeping;
}

int thread_wait_alert(int timeout_ms) {
  if (!module_lock()) return THREAD_WAIT_FAILED;
  int rc = THREAD_WAIT_FAILED;
  thread_rec* self = self_record(true);
  event_rec* e = self ? event_in_use(self->alert_event) : nullptr;
  if (e) rc = event_wait_record(e, self, normalise_timeout(timeout_ms));
  module_unlock();
  return rc;
}

void thread_alert(int handle) {
  if (handle < 0 || handle >= THREAD_MAX || !module_lock()) return;
  thread_rec* t = thread_in_use(handle);
  event_rec* e = t ? event_in_use(t->alert_event) : nullptr;
  if (e) event_signal(e);
  module_unlock();
}

void* thread_text_buffer_get(void) {
  // Tests readiness instead of calling module_lock, so asking for the buffer does not start the
  // module. No mutex is needed, as the value belongs to the calling thread.
  if (!thread_module_ready()) return nullptr;
  return pthread_getspecific(g_text_key);
}

int thread_text_buffer_set(void* buffer) {
  if (!thread_module_ready()) return 0;
  // Replaces the stored pointer without freeing the previous one; that buffer stays the caller's
  // business. The new one must come from malloc, because the module ends it with free.
  pthread_setspecific(g_text_key, buffer);
  return 1;
}

int thread_module_ready(void) { return g_ready.load(std::memory_order_acquire); }

// ---- locks ----

int lock_create(int owned) {
  if (!module_lock()) return -1;
  int h = -1;
  thread_rec* self = owned ? self_record(true) : nullptr;
  // An owned lock needs a record to name as owner; if the caller cannot get one, no lock is taken
  // from the pool and -1 is returned.
  if (!owned || self) h = lock_take(owned ? self->handle : -1);
  module_unlock();
  return h;
}

int lock_acquire(int handle, int timeout_ms) {
  if (handle < 0 || handle >= LOCK_MAX || !module_lock()) return THREAD_WAIT_FAILED;
  int rc = THREAD_WAIT_FAILED;
  lock_rec* l = lock_in_use(handle);
  thread_rec* self = l ? self_record(true) : nullptr;
  if (self) rc = lock_wait_record(l, self, normalise_timeout(timeout_ms));
  module_unlock();
  return rc;
}

void lock_release(int handle) {
  if (handle < 0 || handle >= LOCK_MAX || !module_lock()) return;
  lock_rec* l = lock_in_use(handle);
  thread_rec* self = l ? self_record(false) : nullptr;
  // A thread without a record cannot own a lock, so none is created for it. A lock acquired three
  // times passes on at the third release; calls from other threads change nothing.
  if (self && l->owner == self->handle && --l->count <= 0) lock_hand_over(l);
  module_unlock();
}

int lock_destroy(int handle) {
  if (handle < 0 || handle >= LOCK_MAX || !module_lock()) return 0;
  int destroyed = 0;
  if (lock_rec* l = lock_in_use(handle)) {
    thread_rec* self = self_record(false);
    // A free lock may be destroyed by anyone, a held one by its owner alone, whatever its count.
    if (l->owner < 0 || (self && l->owner == self->handle)) {
      lock_free_record(l);
      destroyed = 1;
    }
  }
  module_unlock();
  return destroyed;
}

int lock_waiter_count(int handle) {
  if (handle < 0 || handle >= LOCK_MAX || !module_lock()) return -1;
  lock_rec* l = lock_in_use(handle);
  // Waiters that were already handed the lock but have not run yet are out of the queue and not
  // counted.
  int n = l ? queue_length(&l->queue) : -1;
  module_unlock();
  return n;
}

// ---- events ----

int event_create(void) {
  if (!module_lock()) return -1;
  int h = event_take();
  module_unlock();
  return h;
}

void event_set(int handle) {
  if (handle < 0 || handle >= EVENT_MAX || !module_lock()) return;
  if (event_rec* e = event_in_use(handle)) event_signal(e);
  module_unlock();
}

void event_reset(int handle) {
  if (handle < 0 || handle >= EVENT_MAX || !module_lock()) return;
  // Drops a stored set. A waiter that event_signal has already taken out of the queue keeps its
  // result.
  if (event_rec* e = event_in_use(handle)) e->set = 0;
  module_unlock();
}

int event_wait(int handle, int timeout_ms) {
  if (handle < 0 || handle >= EVENT_MAX || !module_lock()) return THREAD_WAIT_FAILED;
  int rc = THREAD_WAIT_FAILED;
  event_rec* e = event_in_use(handle);
  thread_rec* self = e ? self_record(true) : nullptr;
  if (self) rc = event_wait_record(e, self, normalise_timeout(timeout_ms));
  module_unlock();
  return rc;
}

int event_destroy(int handle) {
  if (handle < 0 || handle >= EVENT_MAX || !module_lock()) return 0;
  int destroyed = 0;
  if (event_rec* e = event_in_use(handle)) {
    // Events have no owner, so any thread may do this. Waiters return THREAD_WAIT_DONE, the same
    // result as for a set.
    event_free_record(e);
    destroyed = 1;
  }
  module_unlock();
  return destroyed;
}

int event_waiter_count(int handle) {
  if (handle < 0 || handle >= EVENT_MAX || !module_lock()) return -1;
  event_rec* e = event_in_use(handle);
  int n = e ? queue_length(&e->queue) : -1;
  module_unlock();
  return n;
}
