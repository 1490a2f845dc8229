/*
 * Checks the engine's locks, events and thread records, which are all named by small integer
 * handles, using real threads. Bodies run either through EngineTask on threads the engine creates
 * or on plain std::thread objects that the engine has to adopt. Events and latches bring the
 * threads to a known point, and polled waiter counts show that a thread is really queued before
 * the next step is taken. Tasks capture locals of the test by reference, so a test has to join its
 * threads, or see a detached one's record freed, before its frame goes away.
 */
#include "engine/runtime/thread.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::wait_until;

// Upper bound for waits that must succeed; only reached when the code is wrong.
constexpr int kBoundMs = 20000;

// Runs a callable on an engine thread (thread_create); the callable's result is the exit value.
struct EngineTask {
  // The thread receives a pointer to this object, not a copy, so the task must stay at the same
  // address until the thread has ended.
  std::function<int()> body;
  static int run(void* self) { return static_cast<EngineTask*>(self)->body(); }
};

int start(EngineTask& task) { return thread_create(&EngineTask::run, &task); }

// Returns once exactly n threads are queued on the lock. Knowing that a thread was started is not
// enough, since it may not have reached lock_acquire yet.
bool waiters_reach(int lock, int n) {
  return wait_until([&] { return lock_waiter_count(lock) == n; });
}

// Joiners wait on a join lock the test cannot name: count waiters over the whole pool.
int all_lock_waiters() {
  // A handle that names no live lock reports -1; clamping to 0 keeps free slots from lowering the
  // sum. The total identifies joiners only while no other lock has waiters.
  int n = 0;
  for (int l = 0; l < LOCK_MAX; l++) n += std::max(lock_waiter_count(l), 0);
  return n;
}

// An engine thread that the caller knows to have ended without joining it: the
// thread ends holding `marker`, which is handed to the waiting caller at its end.
struct EndedThread {
  explicit EndedThread(int value) : exit_value(value) {}
  ~EndedThread() {
    lock_destroy(marker);
    event_destroy(holding);
  }
  // Waiting for `holding` first ensures that the thread owns `marker` before this side asks for
  // it. Without that step the caller could take the free lock early and report an end that has not
  // happened.
  bool start_and_await_end() {
    handle = start(task);
    if (handle < 0 || event_wait(holding, kBoundMs) != THREAD_WAIT_DONE) return false;
    // The body never releases `marker`, so getting it means that the engine handed it over when
    // the thread ended. The thread stays unjoined, and its record is still there for the test.
    bool ended = lock_acquire(marker, kBoundMs) == THREAD_WAIT_DONE;
    lock_release(marker);
    return ended;
  }

  int exit_value;
  int marker = lock_create(0);
  int holding = event_create();
  int handle = -1;
  // The lambda captures `this`, so a copied EndedThread would hold a task that still points at the
  // first object.
  EngineTask task{[this] {
    lock_acquire(marker, -1);
    event_set(holding);
    return exit_value;
  }};
};

// ---- locks ----

struct TimeoutCase {
  const char* name;
  int timeout_ms;
};

// Runs the same steps for a timeout of 0 and for -7: a negative timeout on a lock must not turn
// into an endless wait.
class LockTimeoutZero : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(LockTimeoutZero, TriesOnceWithoutWaiting) {
  int lock = lock_create(0);
  ASSERT_GE(lock, 0);
  // A free lock is taken at once.
  ASSERT_EQ(lock_acquire(lock, GetParam().timeout_ms), THREAD_WAIT_DONE);
  lock_release(lock);

  int holding = event_create(), finish = event_create();
  // The lock has to be held by another thread. Locks are recursive, so a try by the owner would
  // succeed and prove nothing about timeouts.
  EngineTask owner{[&] {
    lock_acquire(lock, -1);
    event_set(holding);
    event_wait(finish, kBoundMs);
    lock_release(lock);
    return 0;
  }};
  int h = start(owner);
  ASSERT_GE(h, 0);
  ASSERT_EQ(event_wait(holding, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(lock_acquire(lock, GetParam().timeout_ms), THREAD_WAIT_TIMEOUT);
  EXPECT_EQ(lock_waiter_count(lock), 0) << "a failed try must not stay queued";
  // The owner uses this frame's locals by reference, so it is let go and joined before they are
  // destroyed.
  event_set(finish);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(lock_destroy(lock), 1);
  event_destroy(holding);
  event_destroy(finish);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, LockTimeoutZero,
                         ::testing::Values(TimeoutCase{"Zero", 0}, TimeoutCase{"NegativeCountsAsZero", -7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lock, TimedAcquireOnHeldLockTimesOutAndLeavesTheQueue) {
  int lock = lock_create(0);
  int holding = event_create(), finish = event_create();
  EngineTask owner{[&] {
    lock_acquire(lock, -1);
    event_set(holding);
    event_wait(finish, kBoundMs);
    lock_release(lock);
    return 0;
  }};
  int h = start(owner);
  ASSERT_EQ(event_wait(holding, kBoundMs), THREAD_WAIT_DONE);
  // A timeout above 0 makes the caller queue up, unlike the single try above. It has to take
  // itself out of the queue on timeout, or the owner's release would hand the lock to a wait that
  // is already over.
  EXPECT_EQ(lock_acquire(lock, 30), THREAD_WAIT_TIMEOUT);
  EXPECT_EQ(lock_waiter_count(lock), 0);
  event_set(finish);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  // The owner's release found no waiter, so the lock is free now.
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_DONE);
  lock_release(lock);
  lock_destroy(lock);
  event_destroy(holding);
  event_destroy(finish);
}

TEST(Lock, RecursiveOwnerMustReleaseEveryAcquireBeforeTheWaiterGetsIt) {
  int lock = lock_create(0);
  // Brings the count to 3. The two releases further down lower it to 1, with the waiter still
  // queued, and the third reaches 0 and passes the lock on.
  for (int i = 0; i < 3; i++) ASSERT_EQ(lock_acquire(lock, 0), THREAD_WAIT_DONE);

  int got = event_create(), go = event_create();
  std::atomic<int> waiter_result{-1};
  EngineTask waiter{[&] {
    waiter_result = lock_acquire(lock, kBoundMs);
    event_set(got);
    event_wait(go, kBoundMs);
    lock_release(lock);  // one release: the waiter must own it with count 1
    return 0;
  }};
  int h = start(waiter);
  ASSERT_TRUE(waiters_reach(lock, 1));
  lock_release(lock);
  lock_release(lock);
  EXPECT_EQ(lock_waiter_count(lock), 1) << "handed over before the last release";
  lock_release(lock);
  ASSERT_EQ(event_wait(got, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(waiter_result, THREAD_WAIT_DONE);
  // If this thread still owned the lock, the try would succeed by recursion; the timeout therefore
  // proves that ownership has moved.
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_TIMEOUT) << "the waiter owns it now";
  event_set(go);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_DONE) << "one release freed it";
  lock_release(lock);
  lock_destroy(lock);
  event_destroy(got);
  event_destroy(go);
}

TEST(Lock, WaitersGetTheLockInTheOrderTheyBeganToWait) {
  // An argument of 1 creates the lock already owned by the caller, so every task below has to
  // queue; 0 creates it free.
  int lock = lock_create(1);
  ASSERT_GE(lock, 0);
  std::vector<int> order;  // written only by the lock's owner
  std::vector<EngineTask> tasks;
  // Running threads hold pointers to the elements. Without the reserve, a push_back could
  // reallocate the vector and move a task away from under its thread.
  tasks.reserve(4);
  std::vector<int> handles;
  for (int id = 0; id < 4; id++) {
    tasks.push_back(EngineTask{[&order, lock, id] {
      if (lock_acquire(lock, kBoundMs) != THREAD_WAIT_DONE) return 1;
      order.push_back(id);
      lock_release(lock);
      return 0;
    }});
    handles.push_back(start(tasks.back()));
    ASSERT_GE(handles.back(), 0);
    // The next thread starts only when this one is in the queue, which makes start order equal
    // queue order. For id 2, the loop goes on once three waiters are counted.
    ASSERT_TRUE(waiters_reach(lock, id + 1));
  }
  lock_release(lock);
  for (int h : handles) {
    int exit_value = -1;
    ASSERT_EQ(thread_join(h, &exit_value, kBoundMs), THREAD_WAIT_DONE);
    EXPECT_EQ(exit_value, 0);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  lock_destroy(lock);
}

TEST(Lock, ThreadEndingWhileOwningALockHandsItToItsWaiter) {
  int lock = lock_create(0);
  int holding = event_create(), finish = event_create();
  EngineTask owner{[&] {
    for (int i = 0; i < 3; i++) lock_acquire(lock, -1);  // recursion does not survive the owner
    event_set(holding);
    event_wait(finish, kBoundMs);
    return 7;  // ends without releasing
  }};
  int h = start(owner);
  ASSERT_EQ(event_wait(holding, kBoundMs), THREAD_WAIT_DONE);

  std::atomic<int> waited{-1};
  Latch released;
  // The waiter is a plain std::thread, so this also covers handing a lock from an engine thread to
  // an adopted one.
  std::thread waiter([&] {
    waited = lock_acquire(lock, kBoundMs);
    lock_release(lock);
    released.open();
  });
  ASSERT_TRUE(waiters_reach(lock, 1));
  // The owner is not joined until later: its end alone has to pass the lock on.
  event_set(finish);
  ASSERT_TRUE(released.wait());
  waiter.join();
  EXPECT_EQ(waited, THREAD_WAIT_DONE);
  // The waiter released once. Had it inherited the old owner's count of 3, two acquires would have
  // remained after that release.
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_DONE) << "the new owner held count 1";
  lock_release(lock);
  int exit_value = 0;
  // The exit value stays in the record until it is collected, even though other threads have long
  // since reacted to the end.
  EXPECT_EQ(thread_join(h, &exit_value, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(exit_value, 7);
  lock_destroy(lock);
  event_destroy(holding);
  event_destroy(finish);
}

TEST(Lock, DestroyWakesWaitersWithoutOwnershipAndRefusesForeignOwner) {
  int lock = lock_create(1);
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = lock_acquire(lock, kBoundMs); });
  ASSERT_TRUE(waiters_reach(lock, 1));
  // The caller owns the lock and may destroy it with a waiter queued. That waiter gets
  // THREAD_WAIT_DONE although there is no lock left to own, so code that destroys a lock in use
  // needs another way to tell its waiters.
  EXPECT_EQ(lock_destroy(lock), 1);
  waiter.join();
  EXPECT_EQ(waited, THREAD_WAIT_DONE);
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_FAILED);

  int owned_elsewhere = lock_create(0);
  Latch holding, finish;
  std::thread owner([&] {
    lock_acquire(owned_elsewhere, -1);
    holding.open();
    finish.wait();
    lock_release(owned_elsewhere);
  });
  ASSERT_TRUE(holding.wait());
  // While another thread owns the lock, destroy returns 0 and leaves it usable; the owner's later
  // release and the second destroy both depend on that.
  EXPECT_EQ(lock_destroy(owned_elsewhere), 0);
  finish.open();
  owner.join();
  EXPECT_EQ(lock_destroy(owned_elsewhere), 1);
}

TEST(Lock, ReleaseByANonOwnerChangesNothing) {
  int lock = lock_create(1);
  std::thread other([&] { lock_release(lock); });
  other.join();
  std::atomic<int> tried{-1};
  // The probe needs a thread of its own, because the creator still owns the lock and would get it
  // again by recursion.
  std::thread probe([&] { tried = lock_acquire(lock, 0); });
  probe.join();
  EXPECT_EQ(tried, THREAD_WAIT_TIMEOUT);
  lock_release(lock);
  lock_destroy(lock);
}

struct BadHandleCase {
  const char* name;
  int handle;  // -2: a handle that was just destroyed
};

class BadLockHandle : public ::testing::TestWithParam<BadHandleCase> {};

TEST_P(BadLockHandle, IsRefusedWithoutTouchingAnyRecord) {
  int handle = GetParam().handle;
  // The destroyed handle is made here, inside the test body, because parameter values are fixed
  // before any lock exists.
  if (handle == -2) {  // a destroyed handle
    handle = lock_create(0);
    ASSERT_EQ(lock_destroy(handle), 1);
  }
  // Each call reports a bad handle in its own way: THREAD_WAIT_FAILED from acquire, 0 from destroy
  // and -1 from the waiter count.
  EXPECT_EQ(lock_acquire(handle, 0), THREAD_WAIT_FAILED);
  EXPECT_EQ(lock_destroy(handle), 0);
  EXPECT_EQ(lock_waiter_count(handle), -1);
  lock_release(handle);  // no effect, no crash
}

INSTANTIATE_TEST_SUITE_P(Handles, BadLockHandle,
                         ::testing::Values(BadHandleCase{"Negative", -1}, BadHandleCase{"AbovePool", LOCK_MAX},
                                           BadHandleCase{"Destroyed", -2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pools ----

template <class Create, class Destroy>
void expect_fifo_reuse_and_exhaustion(Create create, Destroy destroy) {
  // Creates and destroys one object, then drains the pool. If 5, 6 and 7 are free, `first` is 5;
  // destroying it makes the order 6, 7, 5, so 5 is the last one taken. This late reuse puts off
  // the moment when a stale handle names a new object.
  int first = create();
  ASSERT_GE(first, 0);
  ASSERT_EQ(destroy(first), 1);
  std::vector<int> taken;
  // The loop ends only because create returns a negative value when the pool is empty.
  for (int h = create(); h >= 0; h = create()) taken.push_back(h);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), first) << "a released handle comes back only after every other free one";
  EXPECT_EQ(create(), -1);
  for (int h : taken) EXPECT_EQ(destroy(h), 1);
  int again = create();
  EXPECT_GE(again, 0) << "destroyed records return to the pool";
  destroy(again);
}

TEST(Pools, LockPoolRunsOutAndReusesReleasedHandlesLast) {
  expect_fifo_reuse_and_exhaustion([] { return lock_create(0); }, [](int h) { return lock_destroy(h); });
}

TEST(Pools, EventPoolRunsOutAndReusesReleasedHandlesLast) {
  expect_fifo_reuse_and_exhaustion([] { return event_create(); }, [](int h) { return event_destroy(h); });
}

TEST(Pools, ThreadPoolRunsOutAndAttachFailsWhenFull) {
  int go = event_create();
  EngineTask parked{[&] {
    // Each thread passes the single set on to the next one. Creating a full
    // pool can take longer than any bound on a loaded machine, so the wait has
    // none; the joins below are bounded.
    int rc = event_wait(go, -1);
    // One set releases one waiter, so each thread has to set the event again. The last thread
    // finds nobody waiting and leaves it set.
    event_set(go);
    return rc;
  }};
  std::vector<int> handles;
  // All threads share the one task object, which works because the body only reads its captures.
  for (int h = start(parked); h >= 0; h = start(parked)) handles.push_back(h);
  // The two bounds leave room for one to eight records already in use elsewhere when the loop
  // starts.
  ASSERT_LE(handles.size(), size_t(THREAD_MAX - 1));
  EXPECT_GE(handles.size(), size_t(THREAD_MAX - 8));
  std::atomic<int> attached{0};
  // A thread that the engine did not create needs a record too, so attaching fails with -1 while
  // the parked threads hold the rest.
  std::thread outsider([&] { attached = thread_attach_current(); });
  outsider.join();
  EXPECT_EQ(attached, -1);
  event_set(go);
  for (int h : handles) {
    int exit_value = -1;
    ASSERT_EQ(thread_join(h, &exit_value, kBoundMs), THREAD_WAIT_DONE);
    EXPECT_EQ(exit_value, THREAD_WAIT_DONE);
  }
  // The joins returned the records, so creation works again. The event is still set from the end
  // of the chain, which already lets this thread through.
  int h = start(parked);
  EXPECT_GE(h, 0);
  event_set(go);
  thread_join(h, nullptr, kBoundMs);
  event_destroy(go);
}

// ---- events ----

TEST(Event, SetWithoutWaiterIsConsumedByTheNextWaitOnly) {
  // A successful wait clears the flag, so two sets with no waiter between them satisfy one wait. A
  // reset discards a set that nobody has consumed yet.
  int ev = event_create();
  event_set(ev);
  event_set(ev);  // not counted: the flag is set once
  EXPECT_EQ(event_wait(ev, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(event_wait(ev, 0), THREAD_WAIT_TIMEOUT);
  EXPECT_EQ(event_wait(ev, 20), THREAD_WAIT_TIMEOUT);
  event_set(ev);
  event_reset(ev);
  EXPECT_EQ(event_wait(ev, 0), THREAD_WAIT_TIMEOUT);
  event_destroy(ev);
}

TEST(Event, OneSetReleasesExactlyOneOfTwoWaiters) {
  int ev = event_create();
  std::atomic<int> done{0};
  auto wait_once = [&] {
    if (event_wait(ev, kBoundMs) == THREAD_WAIT_DONE) done++;
  };
  std::thread a(wait_once), b(wait_once);
  // Both threads must be queued before the set. Otherwise the first could finish before the second
  // arrives, and the test would not show that a set picks one of two.
  ASSERT_TRUE(wait_until([&] { return event_waiter_count(ev) == 2; }));
  event_set(ev);
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
  EXPECT_EQ(event_waiter_count(ev), 1);
  event_set(ev);
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(event_wait(ev, 0), THREAD_WAIT_TIMEOUT) << "nothing left over";
  event_destroy(ev);
}

TEST(Event, DestroyWakesWaitersAndLaterUseFails) {
  int ev = event_create();
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = event_wait(ev, kBoundMs); });
  ASSERT_TRUE(wait_until([&] { return event_waiter_count(ev) == 1; }));
  // The waiter sees the same THREAD_WAIT_DONE as after a normal set; only a later call on the
  // handle reports the failure.
  EXPECT_EQ(event_destroy(ev), 1);
  waiter.join();
  EXPECT_EQ(waited, THREAD_WAIT_DONE);
  EXPECT_EQ(event_wait(ev, 0), THREAD_WAIT_FAILED);
  EXPECT_EQ(event_destroy(ev), 0);
  EXPECT_EQ(event_wait(EVENT_MAX, 0), THREAD_WAIT_FAILED);
  EXPECT_EQ(event_wait(-1, 0), THREAD_WAIT_FAILED);
  event_set(EVENT_MAX);  // ignored
  event_reset(-1);       // ignored
}

// ---- join ----

TEST(Join, ReturnsTheExitValueOnceAndFreesTheRecord) {
  int go = event_create();
  EngineTask task{[&] {
    event_wait(go, kBoundMs);
    return 42;
  }};
  int h = start(task);
  ASSERT_GE(h, 0);
  // A join that times out consumes nothing: the same handle is joined again below and still
  // delivers 42.
  EXPECT_EQ(thread_join(h, nullptr, 0), THREAD_WAIT_TIMEOUT) << "still running";
  EXPECT_EQ(thread_join(h, nullptr, 20), THREAD_WAIT_TIMEOUT);
  event_set(go);
  int exit_value = 0;
  ASSERT_EQ(thread_join(h, &exit_value, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(exit_value, 42);
  EXPECT_EQ(thread_join(h, nullptr, 0), THREAD_WAIT_FAILED) << "record returned to the pool";
  event_destroy(go);
}

#if defined(__SANITIZE_ADDRESS__)
// 1 while p is a block the allocator handed out and nobody has freed.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

// A joined thread may still be ending at the operating-system level when the
// process exits; per-thread data that only goes then is lost once OpenSSL's
// own clean-up at exit has run (the leak checker reports it).
TEST(Join, JoinedThreadHasAlreadyGivenBackItsOpenSslState) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer's allocator to tell whether a block was freed";
#else
  // Holds the thread after its body, where thread_local destructors run:
  // after the joiner went on, before the operating system ends the thread.
  static Latch release_exit;
  // Its destructor blocks the thread on the latch while it is exiting. The latch is static because
  // the thread may still be using it after this test has returned.
  struct ExitGate {
    ~ExitGate() { release_exit.wait(); }
  };
  std::atomic<EVP_RAND_CTX*> generator{nullptr};
  EngineTask task{[&] {
    // A block-scope thread_local is constructed when control passes its declaration, so this line
    // is what arms the gate for this thread.
    thread_local ExitGate gate;
    (void)gate;
    unsigned char bytes[8];
    // Gives the calling thread's own public generator. Its address is kept so that the main thread
    // can later ask whether the block is still allocated.
    generator = RAND_get0_public(nullptr);  // this thread's own
    return RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 1;
  }};
  int h = start(task);
  ASSERT_GE(h, 0);
  int exit_value = -1;
  EXPECT_EQ(thread_join(h, &exit_value, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(exit_value, 0);
  ASSERT_NE(generator.load(), nullptr);
  // The pointer is only looked up, not dereferenced; 0 means that the block has been freed. The
  // gate is still closed here, so the clean-up cannot have come from thread_local destructors that
  // run after it.
  EXPECT_EQ(__sanitizer_get_ownership(generator.load()), 0)
      << "the thread's random generator outlives the join";
  release_exit.open();
#endif
}

TEST(Join, JoinAfterTheThreadEndedSucceedsWithoutWaiting) {
  // A negative exit value checks that the result comes through `exit_value` and is not confused
  // with an error code. The timeout of 0 suffices because the thread is already over.
  EndedThread ended(-3);
  ASSERT_TRUE(ended.start_and_await_end());
  int exit_value = 0;
  ASSERT_EQ(thread_join(ended.handle, &exit_value, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(exit_value, -3);
}

TEST(Join, RefusesOwnHandleDetachedThreadAndBadHandles) {
  std::atomic<int> own{-1};
  int go = event_create();
  EngineTask self_joiner{[&] {
    // A thread waiting for its own end would never get there, so the call fails instead of
    // returning a timeout.
    own = thread_join(thread_self_handle(), nullptr, 0);
    return 0;
  }};
  int h = start(self_joiner);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(own, THREAD_WAIT_FAILED);

  EngineTask parked{[&] { return event_wait(go, kBoundMs); }};
  int detached = start(parked);
  ASSERT_EQ(thread_set_detached(detached), 1);
  EXPECT_EQ(thread_join(detached, nullptr, 0), THREAD_WAIT_FAILED);

  struct Case {
    const char* what;
    int handle;
  } cases[] = {{"handle 300", 300}, {"pool size", THREAD_MAX}, {"negative", -1}};
  for (const Case& c : cases) EXPECT_EQ(thread_join(c.handle, nullptr, 0), THREAD_WAIT_FAILED) << c.what;
  EXPECT_EQ(thread_join(thread_self_handle(), nullptr, 0), THREAD_WAIT_FAILED) << "caller's own handle";
  EXPECT_EQ(thread_set_detached(300), 0);
  event_set(go);
  // The detached thread uses this frame until it ends and frees its record.
  ASSERT_TRUE(wait_until([&] { return thread_wake(detached) == 0; }));
  event_destroy(go);
}

TEST(Join, DetachingStopsAWaitingJoinerWithTimeout) {
  int go = event_create();
  EngineTask parked{[&] { return event_wait(go, kBoundMs); }};
  int h = start(parked);
  std::atomic<int> joined{-1};
  // Joining waits on a lock inside the engine, so a change of the thread's state has to wake that
  // wait too.
  std::thread joiner([&] { joined = thread_join(h, nullptr, kBoundMs); });
  // The joiner waits on the thread's join lock; detaching must end that wait.
  ASSERT_TRUE(wait_until([&] { return all_lock_waiters() == 1; }));
  ASSERT_EQ(thread_set_detached(h), 1);
  joiner.join();
  // The joiner gets a timeout long before its bound has passed. THREAD_WAIT_FAILED is what a join
  // started after the detach would get.
  EXPECT_EQ(joined, THREAD_WAIT_TIMEOUT);
  event_set(go);
  ASSERT_TRUE(wait_until([&] { return thread_wake(h) == 0; })) << "a detached thread frees its own record";
  event_destroy(go);
}

TEST(Join, DetachingAnEndedThreadFreesItsRecord) {
  EndedThread ended(0);
  ASSERT_TRUE(ended.start_and_await_end());
  // thread_wake serves as a probe: 1 while the record is in use, 0 once it is free. An ended
  // thread keeps its record so that its exit value can still be collected.
  EXPECT_EQ(thread_wake(ended.handle), 1) << "kept for a joiner";
  EXPECT_EQ(thread_set_detached(ended.handle), 1);
  EXPECT_EQ(thread_wake(ended.handle), 0) << "nobody is left to free it";
}

TEST(Join, EveryConcurrentJoinerGetsTheExitValue) {
  int go = event_create();
  EngineTask task{[&] {
    event_wait(go, kBoundMs);
    return 9;
  }};
  int h = start(task);
  std::atomic<int> results[2] = {-1, -1};
  std::atomic<int> values[2] = {0, 0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < 2; i++)
    joiners.emplace_back([&, i] {
      int v = 0;
      // Each joiner receives the value in a local int, since thread_join takes a plain pointer,
      // and then publishes it through the atomic.
      results[i] = thread_join(h, &v, kBoundMs);
      values[i] = v;
    });
  // Both joiners must be waiting before the thread may end. If one finished alone, it would free
  // the record and the other would fail.
  ASSERT_TRUE(wait_until([&] { return all_lock_waiters() == 2; }));
  event_set(go);
  for (auto& j : joiners) j.join();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(results[i], THREAD_WAIT_DONE);
    EXPECT_EQ(values[i], 9);
  }
  EXPECT_EQ(thread_join(h, nullptr, 0), THREAD_WAIT_FAILED) << "the last joiner freed the record";
  event_destroy(go);
}

// ---- attach, identity ----

TEST(Attach, SameThreadGetsTheSameHandleAndEngineThreadsCannotDetach) {
  // Attaching twice does not count twice: one detach undoes both, and the second detach returns 0.
  std::atomic<int> first{-1}, second{-1}, detached{-1}, again{-1};
  std::thread outsider([&] {
    first = thread_attach_current();
    second = thread_attach_current();
    detached = thread_detach_current();
    again = thread_detach_current();
  });
  outsider.join();
  EXPECT_GE(first, 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(again, 0);

  std::atomic<int> engine_attach{-1}, engine_detach{-1};
  std::atomic<int> engine_self{-2};
  EngineTask task{[&] {
    engine_self = thread_self_handle();
    // On an engine thread, attach simply returns the handle it already has, and detach is refused
    // because the record belongs to the engine's own thread.
    engine_attach = thread_attach_current();
    engine_detach = thread_detach_current();
    return 0;
  }};
  int h = start(task);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(engine_self, h);
  EXPECT_EQ(engine_attach, h);
  EXPECT_EQ(engine_detach, 0);
}

TEST(Attach, UnattachedThreadsGetDistinctRecordsAndExcludeEachOther) {
  int main_handle = thread_self_handle();
  int lock = lock_create(0);
  Latch a_holds, both_checked;
  std::atomic<int> a_handle{-1}, b_handle{-1}, b_try{-1};
  std::thread a([&] {
    a_handle = thread_self_handle();
    lock_acquire(lock, -1);
    a_holds.open();
    // Thread a stays alive until b has finished its checks. Otherwise a's record could return to
    // the pool and be given to b, making the handles equal for a harmless reason.
    both_checked.wait();
    lock_release(lock);
  });
  std::thread b([&] {
    a_holds.wait();
    b_handle = thread_self_handle();
    b_try = lock_acquire(lock, 0);
    both_checked.open();
  });
  a.join();
  b.join();
  EXPECT_GE(a_handle, 0);
  EXPECT_GE(b_handle, 0);
  EXPECT_NE(a_handle, b_handle);
  EXPECT_NE(a_handle, main_handle);
  EXPECT_NE(b_handle, main_handle);
  EXPECT_EQ(b_try, THREAD_WAIT_TIMEOUT) << "a second unattached thread must not share the owner's record";
  lock_destroy(lock);
}

TEST(Attach, RecordOfAnUnattachedThreadIsReleasedWhenItEnds) {
  int lock = lock_create(0);
  std::atomic<int> handle{-1};
  std::thread t([&] {
    // Asking for its handle is enough to give the thread a record. It never detaches, so its end
    // has to return the record and pass on the lock.
    handle = thread_self_handle();
    lock_acquire(lock, -1);  // ends still holding it
  });
  t.join();
  ASSERT_GE(handle, 0);
  EXPECT_EQ(thread_wake(handle), 0) << "record back in the pool";
  EXPECT_EQ(lock_acquire(lock, 0), THREAD_WAIT_DONE) << "its lock was handed over at its end";
  lock_release(lock);
  lock_destroy(lock);
}

TEST(Attach, SequenceNumbersAreDistinctAndReadableByHandle) {
  std::atomic<int> inner_seq{-1};
  EngineTask task{[&] {
    inner_seq = thread_self_seq();
    return 0;
  }};
  int h1 = start(task);
  int seq1 = thread_get_seq(h1);
  ASSERT_EQ(thread_join(h1, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(inner_seq, seq1);
  // The number can still be read by handle after the join. The second start gets a higher one, so
  // it tells successive threads apart where a reused handle could not.
  EXPECT_EQ(thread_get_seq(h1), seq1) << "kept after the record is freed";
  int h2 = start(task);
  int seq2 = thread_get_seq(h2);
  ASSERT_EQ(thread_join(h2, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_GT(seq2, seq1);
  EXPECT_NE(thread_self_seq(), seq1);
  EXPECT_EQ(thread_get_seq(300), -1);
  EXPECT_EQ(thread_get_seq(-1), -1);
  EXPECT_TRUE(pthread_equal(thread_os_self(), pthread_self()));
}

// ---- sleep, wake, alert ----

TEST(Sleep, WakeEndsASleepInProgress) {
  std::atomic<int> slept{-1};
  EngineTask sleeper{[&] {
    slept = thread_sleep_us(kBoundMs * 1000LL);
    return 0;
  }};
  int h = start(sleeper);
  // Waiting until the thread reports that it sleeps makes this the case of an interrupted sleep,
  // not of a wake that was already pending.
  ASSERT_TRUE(wait_until([&] { return thread_is_sleeping(h) == 1; }));
  EXPECT_EQ(thread_wake(h), 1);
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(slept, THREAD_SLEEP_WOKEN);
}

TEST(Sleep, WakeSentBeforeTheSleepEndsItAtOnceAndIsUsedUp) {
  // The caller is awake, so the wake is remembered and ends its next sleep.
  ASSERT_EQ(thread_wake(thread_self_handle()), 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(thread_sleep_us(kBoundMs * 1000LL), THREAD_SLEEP_WOKEN);
  // The sleep asked for 20 seconds; returning within 10 shows that it was cut short, with ample
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBoundMs / 2));
  EXPECT_EQ(thread_sleep_us(1000), 0) << "the pending wake was cleared";
}

TEST(Sleep, TimesOutAndRefusesNegativeTimes) {
  EXPECT_EQ(thread_sleep_us(1000), 0);
  EXPECT_EQ(thread_sleep_ms(1), 0);
  // A refused negative time returns 0 just like a completed sleep, so callers cannot tell the two
  // apart.
  EXPECT_EQ(thread_sleep_us(-1), 0);
  EXPECT_EQ(thread_sleep_ms(-1), 0);
  EXPECT_EQ(thread_wake(300), 0);
  EXPECT_EQ(thread_wake(-1), 0);
}

TEST(Alert, AlertReachesTheTargetThreadOnly) {
  std::atomic<int> alerted{-1};
  EngineTask target{[&] {
    alerted = thread_wait_alert(kBoundMs);
    return 0;
  }};
  // Confirms that this thread has no alert pending, so the same check after the join can only be
  // affected by the alert sent to the target.
  EXPECT_EQ(thread_wait_alert(0), THREAD_WAIT_TIMEOUT);
  int h = start(target);
  thread_alert(h);  // before or during its wait: either way it is consumed once
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_EQ(alerted, THREAD_WAIT_DONE);
  EXPECT_EQ(thread_wait_alert(0), THREAD_WAIT_TIMEOUT) << "not the caller's alert";
  thread_alert(300);  // ignored
}

// ---- per-thread text buffer ----

TEST(TextBuffer, EachThreadKeepsItsOwnBufferWhichIsFreedAtItsEnd) {
  thread_self_handle();  // makes sure the module is initialised
  ASSERT_EQ(thread_module_ready(), 1);
  std::atomic<bool> engine_ok{false}, outsider_ok{false};
  EngineTask task{[&] {
    // The block is not freed here: the buffer set for a thread is released by the engine when that
    // thread ends, so it has to come from malloc.
    void* buffer = malloc(64);
    // The order of the chain matters: the new thread must start with no buffer, then accept one,
    // then read the same pointer back.
    engine_ok = thread_text_buffer_get() == nullptr && thread_text_buffer_set(buffer) == 1 &&
                thread_text_buffer_get() == buffer;
    return 0;
  }};
  int h = start(task);
  std::thread outsider([&] {
    void* buffer = malloc(64);
    outsider_ok = thread_text_buffer_set(buffer) == 1 && thread_text_buffer_get() == buffer;
  });
  outsider.join();
  ASSERT_EQ(thread_join(h, nullptr, kBoundMs), THREAD_WAIT_DONE);
  EXPECT_TRUE(engine_ok);
  EXPECT_TRUE(outsider_ok);
  // Leaks would be reported by the leak checker at exit.
}

}  // namespace
