// Socket event context: timers, socket events, notifies, abort and free across
// threads, the global event thread and graceful close, on real sockets.

#include "engine/runtime/sev.h"
#include "engine/runtime/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/clock.h"
#include "tests/support/wait.h"

using brevanto::test::Latch;
using brevanto::test::wait_until;

namespace {

// Only EBADF means that the number is not open; another fcntl error still counts as open. A number
// already reused by a later open would read as open too.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Owns both ends. A test that closes an end itself or gives it to SockShutdown must set that entry
// to -1, otherwise the destructor would close the number a second time, possibly after it was
// reused.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(sock_socketpair(fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void send_byte(int side) {
    char b = 'x';
    // MSG_NOSIGNAL turns a send to a closed peer into an error the assertion can report, where
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(send(fd[side], &b, 1, MSG_NOSIGNAL), 1);
  }
};

// A connected loopback TCP pair: fd[0] accepted, fd[1] the client.
struct TcpPair {
  int fd[2] = {-1, -1};
  TcpPair() {
    struct sockaddr_storage bound;
    int listener = sock_open_bound(AF_INET, SOCK_STREAM, 1, 0, 4, &bound);
    EXPECT_GE(listener, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)sockaddr_get_port((struct sockaddr*)&bound));
    // One thread can do both sides: the kernel completes the handshake against the listener's
    // queue, so connect returns before accept4 is called. The accepted socket lives on after the
    // listener is closed.
    fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd[1], (struct sockaddr*)&to, sizeof to), 0);
    fd[0] = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    EXPECT_GE(fd[0], 0);
    close(listener);
  }
  ~TcpPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Collects trace lines of a context.
struct TraceLog {
  // Guards lines, since the loop thread may add to them while the test thread searches.
  std::mutex mutex;
  std::vector<std::string> lines;
  static void sink(void* self, const char* line) {
    TraceLog* log = static_cast<TraceLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lines.emplace_back(line);
  }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Whether the thread is inside the poll system call right now.
bool blocked_in_poll(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in. For a
  // running thread the file holds a word instead, so the extraction into a long fails and the
  // answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  // Some architectures have no poll system call, only ppoll, hence the conditional.
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// Runs sevMainloop on its own thread.
class LoopThread {
 public:
  explicit LoopThread(sevContext* ctx) : ctx_(ctx) {
    // Started in the constructor body, not in the initializer list, because the thread writes
    // tid_, started_ and result_, which are declared after thread_ and would not be constructed
    // yet.
    thread_ = std::thread([this] {
      // The kernel's thread id is needed here, as /proc names its task directories by it and not
      // by the std::thread id.
      tid_ = (pid_t)syscall(SYS_gettid);
      started_.open();
      result_ = sevMainloop(ctx_);
      finished_.open();
    });
    // Once started_ is open, tid_ is set, so wait_blocked never looks up thread 0.
    EXPECT_TRUE(started_.wait());
  }
  ~LoopThread() {
    // A finished loop may already have freed the context, as in the tests that call sevFree, so
    // ctx_ is touched only while the loop has not finished.
    if (!finished_.is_open()) sevAbort(ctx_);
    join();
  }
  // Tests call this before acting from outside, so that their call has to deal with a sleeping
  // loop and not with one that has yet to enter its first wait.
  void wait_blocked() {
    ASSERT_TRUE(wait_until([this] { return blocked_in_poll(tid_); }))
        << "the loop never blocked in poll";
  }
  bool wait_finished() { return finished_.wait(); }
  int result() { return result_; }
  void join() {
    if (thread_.joinable()) {
      // Waiting on the latch first lets a stuck loop be reported with a message; a bare join would
      // just hang.
      ASSERT_TRUE(finished_.wait()) << "sevMainloop did not return";
      thread_.join();
    }
  }

 private:
  sevContext* ctx_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  Latch started_;
  Latch finished_;
  // 99 differs from the 0 the tests expect, so a result read before sevMainloop has returned
  // cannot pass for a good one.
  std::atomic<int> result_{99};
};

class SevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context gets a pointer to trace_, which therefore has to outlive it. TearDown frees the
    // context before the fixture's members are destroyed.
    ctx_ = sevCreate(1, 0, SEV_TRACE_EVENTS, &trace_, TraceLog::sink, 1);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    // A test that gives up the context itself sets ctx_ to null, which prevents a second free
    // here.
    if (ctx_) sevFree(ctx_);
  }
  sevContext* ctx_ = nullptr;
  TraceLog trace_;
};

void abort_timer(void*, sevTimer*, sevContext* ctx) { sevAbort(ctx); }

// ---- Timers ----

// Clocks the timer tests give their context, so that expiries never depend on
// how fast the test runs. The frozen clock moves only when the test moves it;
// the shifted clock runs with real time plus what the test adds.
std::atomic<int64_t> g_frozen_now{0};
int64_t frozen_clock() { return g_frozen_now.load(); }

std::atomic<int64_t> g_clock_shift{0};
int64_t shifted_clock() { return time_mono_now_us() + g_clock_shift.load(); }

constexpr int64_t kFrozenStart = 1000000000;

struct TimerOrder {
  std::vector<int> fired;
  size_t expected = 0;
};

struct TimerArg {
  TimerOrder* order;
  int id;
};

void record_timer(void* arg, sevTimer*, sevContext* ctx) {
  TimerArg* a = static_cast<TimerArg*>(arg);
  a->order->fired.push_back(a->id);
  // The loop has no natural end, so the callback that completes the expected count stops it.
  // Timers still pending at that moment do not run.
  if (a->order->fired.size() == a->order->expected) sevAbort(ctx);
}

TEST_F(SevTest, TimersFireByExpiryWhateverTheRegistrationOrder) {
  g_frozen_now = kFrozenStart;
  sevSetClock(ctx_, frozen_clock);
  // Sorted by delay the indexes are 3 (0 ms), 1 (10), 4 (15), 2 (20) and 0 (30), which is the
  // order expected below.
  const uint32_t delays_ms[] = {30, 10, 20, 0, 15};
  TimerOrder order;
  order.expected = 5;
  std::vector<TimerArg> args;
  // The vector is filled completely before any element's address is handed out, because growing it
  // would move the elements and leave the timers with dangling arguments.
  for (int i = 0; i < 5; i++) args.push_back({&order, i});
  sevTimer* timers[5];
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(sevRegisterTimer(ctx_, delays_ms[i], 0, record_timer, &args[i], &timers[i]), 1);
  // The clock counts microseconds, so this is one second, well past the longest delay of 30 ms.
  g_frozen_now += 1000000;  // all of them due at once: only their expiries order them
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(order.fired, (std::vector<int>{3, 1, 4, 2, 0}));
}

// Timers registered at one moment with one delay share their expiry; ties
// keep the registration order.
TEST_F(SevTest, TimersWithTheSameDelayFireInRegistrationOrder) {
  g_frozen_now = kFrozenStart;
  sevSetClock(ctx_, frozen_clock);
  const int n = 200;
  TimerOrder order;
  order.expected = n;
  std::vector<TimerArg> args;
  for (int i = 0; i < n; i++) args.push_back({&order, i});
  for (int i = 0; i < n; i++) {
    sevTimer* t;
    ASSERT_EQ(sevRegisterTimerUs(ctx_, 2000, 0, record_timer, &args[i], &t), 1);
  }
  // Exactly the delay and no more: a timer is due as soon as the clock equals its expiry. All 200
  // therefore fall due together.
  g_frozen_now += 2000;
  EXPECT_EQ(sevMainloop(ctx_), 0);
  std::vector<int> expected;
  for (int i = 0; i < n; i++) expected.push_back(i);
  EXPECT_EQ(order.fired, expected);
}

// A repeating timer keeps its rate: its next expiry counts from the previous
// expiry, not from the end of a slow callback. The 50 ms timer's callback
// takes 10 ms of clock time and registers a 45 ms probe, which expires at 105
// ms or later: after the fixed-rate expiry (100 ms) and before a drifting one
// (60 ms or later + 50), so the order of the callbacks shows which was used.
struct RateCheck {
  sevTimer* repeating = nullptr;
  int repeating_calls = 0;
  std::vector<char> order;
};

void probe_timer(void* arg, sevTimer*, sevContext* ctx) {
  // The probe only leaves its mark and never ends the loop; the repeating timer's second call does
  // that.
  static_cast<RateCheck*>(arg)->order.push_back('P');
}

void slow_repeating_timer(void* arg, sevTimer*, sevContext* ctx) {
  RateCheck* r = static_cast<RateCheck*>(arg);
  r->order.push_back('R');
  if (++r->repeating_calls == 1) {
    // Moving the shift stands in for slow work without sleeping. The probe registered next counts
    // from the moved clock: 60 ms or later plus 45 gives 105 or later.
    g_clock_shift += 10000;  // the callback's 10 ms of work
    sevTimer* probe;
    sevRegisterTimer(ctx, 45, 0, probe_timer, r, &probe);
  } else {
    // The first call leaves the timer registered so that it can repeat; the second removes it and
    // stops the loop.
    sevDeregisterTimer(ctx, &r->repeating);
    sevAbort(ctx);
  }
}

TEST_F(SevTest, RepeatingTimerKeepsItsRateWhenItsCallbackIsSlow) {
  g_clock_shift = 0;
  sevSetClock(ctx_, shifted_clock);
  RateCheck r;
  ASSERT_EQ(sevRegisterTimer(ctx_, 50, 50, slow_repeating_timer, &r, &r.repeating), 1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  // The second R, due at 100 ms, comes before the probe and aborts the loop, so no P appears. A
  // drifting timer would be due at 110 ms or later and the order would read "RPR".
  EXPECT_EQ(std::string(r.order.begin(), r.order.end()), "RR");
}

struct SelfStop {
  sevTimer* timer = nullptr;
  int calls = 0;
  // Starts at -2, a value none of these tests expects from sevDeregisterTimer, so a call that
  // never happened is not mistaken for a result of 0 or -1.
  int64_t deregister_result = -2;
};

void self_stopping_timer(void* arg, sevTimer*, sevContext* ctx) {
  SelfStop* s = static_cast<SelfStop*>(arg);
  // The handle passed is the one the registration stored in timer, and it is cleared by the call.
  // Only the first call deregisters; a further call would show up as a count above one.
  if (++s->calls == 1) s->deregister_result = sevDeregisterTimer(ctx, &s->timer);
}

TEST_F(SevTest, TimerDeregisteredFromItsOwnCallbackReturnsZeroAndNeverFiresAgain) {
  SelfStop s;
  sevTimer* end;
  ASSERT_EQ(sevRegisterTimer(ctx_, 1, 1, self_stopping_timer, &s, &s.timer), 1);
  // With a period of 1 ms, the timer would have dozens of chances to fire again before this 40 ms
  // timer stops the loop.
  ASSERT_EQ(sevRegisterTimer(ctx_, 40, 0, abort_timer, nullptr, &end), 1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.deregister_result, 0);
  EXPECT_EQ(s.timer, nullptr);
}

// The counter is atomic because callbacks may run on the loop thread while the test thread reads
// it.
void must_not_fire(void* arg, sevTimer*, sevContext*) { ++*static_cast<std::atomic<int>*>(arg); }

TEST_F(SevTest, EarliestTimerDeregisteredWhileTheLoopWaitsForItNeverFires) {
  g_frozen_now = kFrozenStart;
  sevSetClock(ctx_, frozen_clock);
  std::atomic<int> fired{0};
  sevTimer* early;
  sevTimer* end;
  // The loop waits for the early timer, which cannot fall due before the test
  // moves the clock; the end timer stops the loop once both expiries have passed.
  ASSERT_EQ(sevRegisterTimer(ctx_, 500, 0, must_not_fire, &fired, &early), 1);
  ASSERT_EQ(sevRegisterTimer(ctx_, 700, 0, abort_timer, nullptr, &end), 1);
  LoopThread loop(ctx_);
  loop.wait_blocked();
  // The result is the time left in microseconds. The frozen clock has not moved since
  // registration, so it is exactly the 500 ms delay.
  EXPECT_EQ(sevDeregisterTimer(ctx_, &early), 500000);
  EXPECT_EQ(early, nullptr);
  // The clock now stands at the end timer's expiry and 200 ms past the early one, so an early
  // timer still registered would come first and be counted.
  g_frozen_now += 700000;
  ASSERT_TRUE(loop.wait_finished());
  EXPECT_EQ(loop.result(), 0);
  EXPECT_EQ(fired.load(), 0);
}

struct Overdue {
  sevTimer* other = nullptr;
  int64_t result = -2;
};

void deregister_other(void* arg, sevTimer*, sevContext* ctx) {
  Overdue* o = static_cast<Overdue*>(arg);
  // Both timers have a delay of 0 and the other was registered second, so it is already due but
  // has not run when this callback removes it. No time is left, hence the 0.
  o->result = sevDeregisterTimer(ctx, &o->other);
  sevAbort(ctx);
}

TEST_F(SevTest, DeregisteringAnOverdueTimerGivesZeroAndItNeverRuns) {
  std::atomic<int> fired{0};
  Overdue o;
  sevTimer* first;
  ASSERT_EQ(sevRegisterTimerUs(ctx_, 0, 0, deregister_other, &o, &first), 1);
  ASSERT_EQ(sevRegisterTimerUs(ctx_, 0, 0, must_not_fire, &fired, &o.other), 1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(SevTest, DeregisteringAnEmptyOrMissingTimerGivesMinusOne) {
  sevTimer* none = nullptr;
  EXPECT_EQ(sevDeregisterTimer(ctx_, &none), -1);
  EXPECT_EQ(sevDeregisterTimer(ctx_, nullptr), -1);
  std::atomic<int> fired{0};
  sevTimer* t;
  ASSERT_EQ(sevRegisterTimer(ctx_, 1000, 0, must_not_fire, &fired, &t), 1);
  // Deregistering clears only the variable it is given. The copy still holds the old handle, which
  // lets the second attempt show that a stale handle is refused with -1.
  sevTimer* copy = t;
  EXPECT_GT(sevDeregisterTimer(ctx_, &t), 0);
  EXPECT_EQ(sevDeregisterTimer(ctx_, &copy), -1) << "a timer deregistered twice";
  sevTimer* out;
  // Registration reports failure as 0 and success as 1, unlike deregistration, where 0 is a valid
  // remaining time and -1 the failure.
  EXPECT_EQ(sevRegisterTimer(nullptr, 1, 0, must_not_fire, &fired, &out), 0);
  EXPECT_EQ(sevRegisterTimer(ctx_, 1, 0, nullptr, &fired, &out), 0);
  EXPECT_EQ(sevRegisterTimer(ctx_, 1, 0, must_not_fire, &fired, nullptr), 0);
}

// ---- Socket events ----

struct SocketLog {
  std::vector<std::string> calls;
  // Compared after a call was appended, when the size is at least 1, so the default of 0 never
  // aborts.
  size_t abort_after = 0;
};

struct SocketArg {
  SocketLog* log;
  std::string name;
  bool drain = false;
};

void record_socket(void* arg, int socket, sevSocketReg*, sevContext* ctx) {
  SocketArg* a = static_cast<SocketArg*>(arg);
  if (a->drain) {
    char buf[64];
    // Taking the byte out ends the readiness, otherwise each following wait would report the
    // socket again. MSG_DONTWAIT keeps the loop from blocking if nothing is there.
    recv(socket, buf, sizeof buf, MSG_DONTWAIT);
  }
  a->log->calls.push_back(a->name);
  if (a->log->calls.size() == a->log->abort_after) sevAbort(ctx);
}

TEST_F(SevTest, RegisteringASocketTwiceForReadingReplacesTheCallbackAndKeepsOneRegistration) {
  SocketPair pair;
  SocketLog log;
  log.abort_after = 1;
  SocketArg first{&log, "first", true}, second{&log, "second", true};
  sevSocketReg* r1;
  sevSocketReg* r2;
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[0], SEV_READ, record_socket, &first, &r1), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[0], SEV_READ, record_socket, &second, &r2), 1);
  EXPECT_EQ(r1, r2);
  EXPECT_TRUE(trace_.contains("socket read event re-registration"));
  // Reading and writing are registered separately even for one socket, so this handle differs from
  // r1. It is removed before the loop runs because a socket with an empty send buffer is writable
  // at once and would add a "first" entry.
  sevSocketReg* w = sevRegisterSocketId(ctx_, pair.fd[0], SEV_WRITE, record_socket, &first);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(w, r1);
  sevDeregisterSocket(ctx_, &w);
  EXPECT_EQ(w, nullptr);
  pair.send_byte(1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"second"}));
}

TEST_F(SevTest, SocketThatIsReadableAndWritableGetsItsReadCallbackFirst) {
  SocketPair pair;
  SocketLog log;
  log.abort_after = 2;
  SocketArg reader{&log, "read", true}, writer{&log, "write", false};
  sevSocketReg* r;
  // Registered write first: the order of kinds decides, not the order of registration.
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[0], SEV_WRITE, record_socket, &writer, &r), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[0], SEV_READ, record_socket, &reader, &r), 1);
  pair.send_byte(1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"read", "write"}));
}

TEST_F(SevTest, RegistrationArgumentsAreChecked) {
  SocketPair pair;
  SocketLog log;
  SocketArg a{&log, "a"};
  sevSocketReg* r;
  // Each row spoils one argument of an otherwise valid call, so a failure can be traced to the
  // check named in shows.
  struct Case {
    sevContext* ctx;
    int socket;
    int kind;
    sevSocketFn fn;
    sevSocketReg** out;
    const char* shows;
  } cases[] = {
      {nullptr, pair.fd[0], SEV_READ, record_socket, &r, "no context"},
      {ctx_, -1, SEV_READ, record_socket, &r, "negative socket"},
      {ctx_, pair.fd[0], 3, record_socket, &r, "unknown kind"},
      {ctx_, pair.fd[0], -1, record_socket, &r, "negative kind"},
      {ctx_, pair.fd[0], SEV_READ, nullptr, &r, "no callback"},
      {ctx_, pair.fd[0], SEV_READ, record_socket, nullptr, "no output"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sevRegisterSocket(c.ctx, c.socket, c.kind, c.fn, &a, c.out), 0) << c.shows;
}

// A descriptor numbered 1024 or more is watched like any other.
TEST_F(SevTest, SocketNumberedAbove1024GetsItsEvents) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Leaves room above 1024 for the duplicate made below. Only the soft limit is raised, which a
  // process may do by itself up to its hard limit.
  const rlim_t want = 1100;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
      GTEST_SKIP() << "the hard descriptor limit is below " << want;
    struct rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  SocketPair pair;
  // F_DUPFD_CLOEXEC picks the lowest free number from 1024 up, just past what select's fd_set can
  // hold. The duplicate shares the socket with fd[0], so a byte sent from fd[1] makes it readable.
  int high = fcntl(pair.fd[0], F_DUPFD_CLOEXEC, 1024);
  ASSERT_GE(high, 1024);
  SocketLog log;
  log.abort_after = 2;
  SocketArg reader{&log, "read", true}, writer{&log, "write", false};
  sevSocketReg* r;
  ASSERT_EQ(sevRegisterSocket(ctx_, high, SEV_READ, record_socket, &reader, &r), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, high, SEV_WRITE, record_socket, &writer, &r), 1);
  pair.send_byte(1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"read", "write"}));
  // The pair closes only its own two numbers, so the duplicate is closed here. The old soft limit
  // is then restored for the tests that follow in this process.
  close(high);
  setrlimit(RLIMIT_NOFILE, &lim);
}

struct DeregisterOther {
  sevSocketReg* other = nullptr;
  sevSocketReg* self = nullptr;
  int calls = 0;
};

void deregister_other_socket(void* arg, int socket, sevSocketReg* reg, sevContext* ctx) {
  DeregisterOther* d = static_cast<DeregisterOther*>(arg);
  d->calls++;
  sevDeregisterSocket(ctx, &d->other);
  // This variant takes the handle by value and so cannot clear d->self. Removing itself is
  // necessary because the unread byte would bring the callback back after the next wait.
  sevDeregisterSocketId(ctx, reg);
  sevTimer* end;
  // Instead of aborting at once, the loop goes on for 20 ms, giving a removed socket that was
  // still being watched time to be reported.
  sevRegisterTimer(ctx, 20, 0, abort_timer, nullptr, &end);
}

void count_socket_calls(void* arg, int, sevSocketReg*, sevContext*) {
  ++*static_cast<std::atomic<int>*>(arg);
}

TEST_F(SevTest, SocketDeregisteredByAnEarlierCallbackOfTheSameWaitIsNotCalled) {
  SocketPair a, b;
  DeregisterOther d;
  std::atomic<int> other_calls{0};
  ASSERT_EQ(sevRegisterSocket(ctx_, a.fd[0], SEV_READ, deregister_other_socket, &d, &d.self), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, b.fd[0], SEV_READ, count_socket_calls, &other_calls, &d.other),
            1);
  // Both readable after the same wait; neither is drained, so each would be
  // reported after every wait while registered.
  a.send_byte(1);
  b.send_byte(1);
  EXPECT_EQ(sevMainloop(ctx_), 0);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(other_calls.load(), 0);
  EXPECT_EQ(d.other, nullptr);
}

// Deregistering from another thread while the loop sleeps in poll returns once
// the loop has let go of the socket, which may then be closed; the loop goes on.
TEST_F(SevTest, DeregisteringFromAnotherThreadWhileTheLoopIsBlockedInPoll) {
  SocketPair watched;
  std::atomic<int> watched_calls{0};
  sevSocketReg* reg;
  ASSERT_EQ(
      sevRegisterSocket(ctx_, watched.fd[0], SEV_READ, count_socket_calls, &watched_calls, &reg),
      1);
  LoopThread loop(ctx_);
  loop.wait_blocked();
  // The call comes from a thread that is neither the loop's nor the context creator's, and join
  // returns only when the deregistration has finished.
  std::thread other([&] { sevDeregisterSocket(ctx_, &reg); });
  other.join();
  EXPECT_EQ(reg, nullptr);
  EXPECT_TRUE(trace_.contains("the mainloop thread has processed the socket read event "
                              "deregistration"));
  // Readable now, but no longer watched.
  watched.send_byte(1);

  // The loop still serves registrations made from other threads.
  SocketPair next;
  std::atomic<int> next_calls{0};
  sevSocketReg* next_reg;
  ASSERT_EQ(
      sevRegisterSocket(ctx_, next.fd[0], SEV_READ, count_socket_calls, &next_calls, &next_reg),
      1);
  // The watched socket became readable before this one was registered. Once this event is served,
  // the loop has polled with both bytes present, so the zero checked at the end does not come from
  // a loop that never looked.
  next.send_byte(1);
  EXPECT_TRUE(wait_until([&] { return next_calls.load() > 0; }));
  sevDeregisterSocket(ctx_, &next_reg);
  sevAbort(ctx_);
  ASSERT_TRUE(loop.wait_finished());
  EXPECT_EQ(watched_calls.load(), 0);
}

void feigned_read(void* arg, int socket, sevSocketReg*, sevContext* ctx) {
  ++*static_cast<std::atomic<int>*>(arg);
  sevAbort(ctx);
}

TEST_F(SevTest, FeignedReadEventRunsTheReadCallbackOfAnIdleSocket) {
  SocketPair pair;
  std::atomic<int> calls{0};
  sevSocketReg* reg;
  sevSocketReg* write_reg;
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[0], SEV_READ, feigned_read, &calls, &reg), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, pair.fd[1], SEV_WRITE, feigned_read, &calls, &write_reg), 1);
  // A feigned event needs a read registration and the very socket it was made for. Each of these
  // two calls breaks one of those conditions and gets 0.
  EXPECT_EQ(sevFeignReadEvent(ctx_, write_reg, pair.fd[1]), 0) << "not a read registration";
  EXPECT_EQ(sevFeignReadEvent(ctx_, reg, pair.fd[1]), 0) << "another socket";
  // fd[1] is writable from the start, so this registration would run the callback in the first
  // wait and end the loop before an event was feigned.
  sevDeregisterSocket(ctx_, &write_reg);
  LoopThread loop(ctx_);
  loop.wait_blocked();
  EXPECT_EQ(sevFeignReadEvent(ctx_, reg, pair.fd[0]), 1);
  ASSERT_TRUE(loop.wait_finished());
  EXPECT_EQ(calls.load(), 1);
}

struct EnumState {
  std::vector<int> seen;
  sevSocketReg* to_remove = nullptr;
};

void enum_socket(void* arg, int socket, sevSocketReg*, sevContext* ctx) {
  EnumState* e = static_cast<EnumState*>(arg);
  e->seen.push_back(socket);
  // The first visit, for socket a, removes b before the enumeration reaches it. That clears
  // to_remove, so the visit to c passes an empty handle.
  sevDeregisterSocket(ctx, &e->to_remove);
}

TEST_F(SevTest, EnumerationSkipsRegistrationsRemovedDuringIt) {
  SocketPair a, b, c;
  EnumState e;
  SocketLog log;
  SocketArg arg{&log, "x"};
  sevSocketReg* r;
  ASSERT_EQ(sevRegisterSocket(ctx_, a.fd[0], SEV_WRITE, record_socket, &arg, &r), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, b.fd[0], SEV_WRITE, record_socket, &arg, &e.to_remove), 1);
  ASSERT_EQ(sevRegisterSocket(ctx_, c.fd[0], SEV_WRITE, record_socket, &arg, &r), 1);
  sevEnumSockets(ctx_, SEV_WRITE, enum_socket, &e);
  EXPECT_EQ(e.seen, (std::vector<int>{a.fd[0], c.fd[0]}));
}

// ---- Notify events ----

struct NotifyLog {
  std::vector<uint32_t> seqs;
  std::vector<int> rounds;
  std::vector<int64_t> values;
  // Advanced by count_round and copied into rounds by record_notify, which makes it the number of
  // wake-ups completed before each delivery.
  int round = 0;
};

void record_notify(void* user, int32_t code, int64_t value, uint32_t seq, sevNotify*,
                   sevContext* ctx) {
  NotifyLog* log = static_cast<NotifyLog*>(user);
  log->seqs.push_back(seq);
  log->rounds.push_back(log->round);
  // The sum lets one list check that both numbers came through: a post of 1000 and i gives 1000 +
  // i.
  log->values.push_back(value + code);
  if (log->seqs.size() == 20) sevAbort(ctx);
}

// Counts wake-ups: an always-readable socket registered after the notify gets
// its callback once after each batch of notify callbacks.
void count_round(void* arg, int, sevSocketReg*, sevContext*) {
  static_cast<NotifyLog*>(arg)->round++;
}

TEST_F(SevTest, TwentyPostsAreDeliveredElevenInOneWakeUpAndNineInTheNext) {
  NotifyLog log;
  sevNotify* notify;
  ASSERT_EQ(sevRegisterNotify(ctx_, record_notify, &log, &notify), 1);
  SocketPair ticker;
  // This byte is never read, so the ticker is reported after every wait and closes each round.
  ticker.send_byte(1);
  sevSocketReg* r;
  ASSERT_EQ(sevRegisterSocket(ctx_, ticker.fd[0], SEV_READ, count_round, &log, &r), 1);
  std::thread poster([&] {
    // Successful posts return their sequence number, counted from 0, and the callback receives the
    // same number as seq.
    for (int i = 0; i < 20; i++) EXPECT_EQ(sevPostNotify(ctx_, notify, 1000, i), i);
  });
  // All posts are queued before the loop starts, so the first wake-up finds the full twenty and
  // the split depends only on the limit per wake-up.
  poster.join();
  EXPECT_EQ(sevMainloop(ctx_), 0);
  std::vector<uint32_t> seqs;
  std::vector<int> rounds;
  std::vector<int64_t> values;
  for (int i = 0; i < 20; i++) {
    seqs.push_back((uint32_t)i);
    // Posts 0 to 10 arrive before the ticker's first callback, in round 0; posts 11 to 19 arrive
    // after it, in round 1.
    rounds.push_back(i < 11 ? 0 : 1);
    values.push_back(1000 + i);
  }
  EXPECT_EQ(log.seqs, seqs);
  EXPECT_EQ(log.rounds, rounds);
  EXPECT_EQ(log.values, values);
}

void notify_count(void* user, int32_t, int64_t, uint32_t, sevNotify*, sevContext*) {
  ++*static_cast<std::atomic<int>*>(user);
}

TEST_F(SevTest, PostFromAnotherThreadWakesABlockedLoop) {
  std::atomic<int> calls{0};
  sevNotify* notify;
  ASSERT_EQ(sevRegisterNotify(ctx_, notify_count, &calls, &notify), 1);
  // Declared after calls, so it is destroyed first: the loop has stopped before the counter that
  // its callback writes goes away.
  LoopThread loop(ctx_);
  loop.wait_blocked();
  EXPECT_EQ(sevPostNotify(ctx_, notify, 7, 0), 0);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  // The numbering carries on after a delivery, so the second post returns 1 although the first is
  // no longer pending.
  EXPECT_EQ(sevPostNotify(ctx_, notify, 7, 0), 1);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 2; }));
}

TEST_F(SevTest, PostingToANotifyOfAnotherContextFails) {
  sevContext* other = sevCreateBasic(1);
  ASSERT_NE(other, nullptr);
  std::atomic<int> calls{0};
  sevNotify* notify;
  ASSERT_EQ(sevRegisterNotify(other, notify_count, &calls, &notify), 1);
  // Failure has to be -1, because 0 is the sequence number of a valid first post.
  EXPECT_EQ(sevPostNotify(ctx_, notify, 0, 0), -1);
  EXPECT_EQ(sevPostNotify(ctx_, nullptr, 0, 0), -1);
  sevFree(other);
}

// ---- Abort and free across threads ----

TEST_F(SevTest, AbortFromAnotherThreadEndsABlockedLoopWhichCanRunAgain) {
  // The second pass shows that an abort ends one run only: the new loop has to reach poll again
  // instead of returning at once.
  for (int run = 0; run < 2; run++) {
    LoopThread loop(ctx_);
    loop.wait_blocked();
    sevAbort(ctx_);
    ASSERT_TRUE(loop.wait_finished()) << "run " << run;
    EXPECT_EQ(loop.result(), 0);
  }
  EXPECT_TRUE(trace_.contains("sevAbort called"));
}

TEST_F(SevTest, FreeFromAnotherThreadWhileTheLoopIsBlockedStopsTheLoopWhichFreesIt) {
  LoopThread loop(ctx_);
  loop.wait_blocked();
  sevFree(ctx_);
  // The context now belongs to the loop, which frees it on its way out. Neither TearDown nor this
  // test may use it again.
  ctx_ = nullptr;
  ASSERT_TRUE(loop.wait_finished());
  EXPECT_EQ(loop.result(), 0);
}

void free_own_context(void*, sevTimer*, sevContext* ctx) { sevFree(ctx); }

TEST_F(SevTest, FreeFromInsideACallbackFreesTheContextWhenTheLoopReturns) {
  sevTimer* t;
  ASSERT_EQ(sevRegisterTimer(ctx_, 0, 0, free_own_context, nullptr, &t), 1);
  // A local copy is needed to run the loop, as ctx_ is cleared beforehand to keep TearDown away
  // from a context that the callback gives up.
  sevContext* ctx = ctx_;
  ctx_ = nullptr;
  EXPECT_EQ(sevMainloop(ctx), 0);
}

TEST_F(SevTest, ContextLastRunByAnotherThreadIsFreedByTheThreadThatCloses) {
  std::atomic<int> calls{0};
  sevNotify* notify;
  ASSERT_EQ(sevRegisterNotify(ctx_, notify_count, &calls, &notify), 1);
  {
    LoopThread loop(ctx_);
    loop.wait_blocked();
    sevAbort(ctx_);
    ASSERT_TRUE(loop.wait_finished());
  }
  // Nobody runs the loop any more, so this post stays queued and sevFree meets a context with a
  // notification still undelivered.
  sevPostNotify(ctx_, notify, 0, 0);
  sevFree(ctx_);  // the leak check shows it was really freed
  ctx_ = nullptr;
}

// ---- Global event thread and graceful close ----

class GlobalSevTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sevGlobalStart(), 1); }
  void TearDown() override { sevGlobalStop(); }
};

struct ShutdownCase {
  const char* name;
  bool tcp;
};

class GracefulCloseTest : public GlobalSevTest,
                          public ::testing::WithParamInterface<ShutdownCase> {};

bool peer_sees_eof(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // Waits up to 20 seconds; a timeout and a poll error both count as no end of file. POLLIN is
  // also reported at end of file, and recv returning 0 tells that apart from data.
  if (poll(&p, 1, 20000) != 1) return false;
  char b;
  return recv(fd, &b, 1, 0) == 0;
}

int unread_by_peer(int fd) {
  int n = -1;
  // For a unix socket SIOCOUTQ counts bytes until the receiver has read them. TCP drops them from
  // the count on acknowledgement, read or not, so the caller asks only in the unix case. A failure
  // gives -1, which never matches the awaited 0.
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The peer gets our end of file at once; what it sends afterwards is read and
// discarded, and our socket is closed when the peer closes.
TEST_P(GracefulCloseTest, PeerDataIsDiscardedAndTheSocketClosedAtThePeersEndOfFile) {
  SocketPair unix_pair;
  TcpPair tcp_pair;
  // Points into the chosen pair's own array, so the -1 entries written below also stop that pair's
  // destructor from closing the sockets again.
  int* fd = GetParam().tcp ? tcp_pair.fd : unix_pair.fd;
  int ours = fd[0];
  int peer = fd[1];
  SockShutdown(ours);
  fd[0] = -1;  // closed by the global thread
  // The end of file must arrive while the peer is still open and has sent nothing.
  ASSERT_TRUE(peer_sees_eof(peer));

  char data[300];
  memset(data, 'd', sizeof data);
  ASSERT_EQ(send(peer, data, sizeof data, MSG_NOSIGNAL), (ssize_t)sizeof data);
  if (!GetParam().tcp) {
    EXPECT_TRUE(wait_until([&] { return unread_by_peer(peer) == 0; }));
    EXPECT_TRUE(fd_is_open(ours)) << "closed before the peer's end of file";
  }
  close(peer);
  fd[1] = -1;
  EXPECT_TRUE(wait_until([&] { return !fd_is_open(ours); }));
}

INSTANTIATE_TEST_SUITE_P(Sockets, GracefulCloseTest,
                         ::testing::Values(ShutdownCase{"unix", false}, ShutdownCase{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlobalSevTest, StartingTwiceKeepsOneThreadAndItStartsAgainAfterStop) {
  // The fixture has already started the thread, so this is the second start, and it reports
  // success like the first.
  EXPECT_EQ(sevGlobalStart(), 1);
  sevGlobalStop();
  ASSERT_EQ(sevGlobalStart(), 1);
  SocketPair pair;
  // A full graceful close after the restart shows that the new thread is really serving sockets
  // and not merely reported as started.
  SockShutdown(pair.fd[0]);
  int ours = pair.fd[0];
  pair.fd[0] = -1;
  close(pair.fd[1]);
  pair.fd[1] = -1;
  EXPECT_TRUE(wait_until([&] { return !fd_is_open(ours); }));
}

// A peer that never closes holds the stop for its drain time, after which the
// socket is closed anyway.
TEST(GlobalSevStopTest, StopClosesSocketsStillInShutdown) {
  ASSERT_EQ(sevGlobalStart(), 1);
  SocketPair pair;
  int ours = pair.fd[0];
  SockShutdown(ours);
  pair.fd[0] = -1;
  // Makes sure that the shutdown is under way before the stop. The peer end stays open until the
  // pair is destroyed, so the socket cannot be closed on account of the peer.
  ASSERT_TRUE(peer_sees_eof(pair.fd[1]));
  sevGlobalStop();
  // Checked once without waiting: the socket has to be closed by the time sevGlobalStop returns.
  EXPECT_FALSE(fd_is_open(ours));
}

TEST(GlobalSevStopTest, ShutdownWithoutTheGlobalThreadClosesOnceThePeerHasClosed) {
  SocketPair pair;
  int ours = pair.fd[0];
  close(pair.fd[1]);
  pair.fd[1] = -1;
  // With the peer already closed, its end of file is there to be read at once. No global thread
  // was started, so the socket must be closed within this call, which is why the check below does
  // not wait.
  SockShutdown(ours);
  pair.fd[0] = -1;
  EXPECT_FALSE(fd_is_open(ours));
}

}  // namespace
