// TCP transport against real loopback sockets: connecting, failing, time-outs,
// aborts, the event loop with its callbacks, wrong-state refusals, peer close.

#include "engine/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/trace.h"
#include "tests/support/listeners.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/wait.h"

using brevanto::test::bound_port;
using brevanto::test::closed_port;
using brevanto::test::Latch;
using brevanto::test::Listener;
using brevanto::test::SilentListener;
using brevanto::test::wait_until;
using namespace std::chrono_literals;

namespace {

// The transport's messages through the session sinks and its trace lines
// through the trace object it is given as trace context.
class Recorder : public brevanto::test::SinksRecorder {
 public:
  // The sink takes a plain function pointer, so the object passes its own address as context for
  // line() to find it again. The recorder must therefore stay at one address while trace_ exists.
  Recorder() {
    trace_sink_.line = &Recorder::line;
    trace_sink_.context = this;
    trace_ = trace_create();
    trace_->sink = &trace_sink_;
  }
  ~Recorder() {
    // The trace object points at trace_sink_, a member, so it is freed here while that member
    // still exists.
    trace_free(trace_, 0);
    // The transport raises every message at severity 0.
    for (const auto& m : messages()) EXPECT_EQ(m.severity, 0) << m.id;
  }

  trace_object* trace() const { return trace_; }

  // Counts lines that contain the text, not occurrences within a line. An empty text is found in
  // every line, so trace_count("") is the total number of lines.
  int trace_count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : trace_lines_)
      if (l.find(text) != std::string::npos) n++;
    return n;
  }

 private:
  static void line(const trace_sink* sink, int, const char* text) {
    Recorder* self = static_cast<Recorder*>(sink->context);
    // Lines can come from a connector thread while the test thread polls trace_count(), so both
    // sides take the lock.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->trace_lines_.push_back(text);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> trace_lines_;
  trace_sink trace_sink_{};
  trace_object* trace_ = nullptr;
};

// Writes nothing itself. It only gives the transport a non-null trace function; the lines still
// reach the recorder through the trace object. With a null function instead, no line arrives.
int trace_switch(void*, const char*, ...) { return 0; }

// Builds the expected error text with the engine's own errcode functions, so the tests do not
// depend on its wording.
std::string socket_error_text(int value) {
  return errcode_text(errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET));
}

// Joins a thread that opens `done` when it finishes; gives up after the bound.
bool join_within(std::thread& thread, Latch& done) {
  // A std::thread that is still joinable when destroyed calls std::terminate and would take the
  // whole test program down. Detaching turns a stuck thread into one failed expectation.
  if (!done.wait()) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  // gtest runs this before the fixture's members are destroyed, so the transport goes while the
  // recorder it reports to still exists. A test that has destroyed the handle itself leaves it
  // null here.
  void TearDown() override {
    if (handle_ != nullptr) ops_->destroy(handle_);
  }

  // Reads port_, so a test sets that first. The default level, the trace function and the trace
  // object together make the trace lines countable.
  void* create(int trace_level = 3) {
    handle_ = ops_->create("127.0.0.1", port_, nullptr, trace_level, trace_switch,
                           recorder_.trace(), recorder_.sinks());
    return handle_;
  }
  // Creates a handle for the listener, connects and accepts the server side.
  void connect_to(Listener& listener, sockaddr_storage* local = nullptr) {
    port_ = listener.port();
    ASSERT_NE(create(), nullptr);
    sockaddr_storage address{};
    // Connect and accept can run one after the other on one thread, because the kernel completes a
    // connection to a listening socket before accept is called.
    ASSERT_EQ(ops_->connect(handle_, local ? local : &address, 5000), 1);
    server_ = listener.accept_one();
    ASSERT_GE(server_, 0);
  }
  // Runs wait_for_events on its own thread until aborted.
  void start_waiting() {
    // The handle is captured by value: destroy() sets handle_ to null while this thread may still
    // be inside the wait.
    waiter_ = std::thread([this, handle = handle_] {
      ops_->wait_for_events(handle);
      wait_done_.open();
    });
  }
  // A test that calls start_waiting() has to end with this, since waiter_ must not be joinable
  // when the fixture is destroyed.
  bool waiter_ended() { return join_within(waiter_, wait_done_); }
  void destroy() {
    ops_->destroy(handle_);
    // Keeps TearDown from destroying the same handle a second time.
    handle_ = nullptr;
  }

  const transport_ops* ops_ = tcp_get_ops();
  Recorder recorder_;
  void* handle_ = nullptr;
  int port_ = 0;
  int server_ = -1;
  std::thread waiter_;
  Latch wait_done_;

 public:
  ~TcpTransportTest() override {
    // Runs after TearDown, so the server's end stays open while the transport is destroyed. A test
    // that closes the socket itself sets server_ back to -1.
    if (server_ >= 0) close(server_);
  }
};

TEST(TcpTransportTable, HoldsTheTcpOperationsInSlotOrder) {
  const transport_ops* ops = tcp_get_ops();
  ASSERT_EQ(ops, tcp_get_ops()) << "one static table";
  EXPECT_STREQ(ops->name, "tcp");
  // Two swapped slots of the same function type would still compile, so each slot is compared with
  // the address of its function.
  EXPECT_EQ(ops->create, &tcp_create);
  EXPECT_EQ(ops->connect, &tcp_connect);
  EXPECT_EQ(ops->get_bio, &tcp_get_bio);
  EXPECT_EQ(ops->register_incoming_callback, &tcp_register_incoming_callback);
  EXPECT_EQ(ops->get_incoming_pending, &tcp_get_incoming_pending);
  EXPECT_EQ(ops->feign_incoming_event, &tcp_feign_incoming_event);
  EXPECT_EQ(ops->unregister_incoming_callback, &tcp_unregister_incoming_callback);
  EXPECT_EQ(ops->register_outgoing_callback, &tcp_register_outgoing_callback);
  EXPECT_EQ(ops->get_outgoing_send_capacity, &tcp_get_outgoing_send_capacity);
  EXPECT_EQ(ops->feign_outgoing_event, &tcp_feign_outgoing_event);
  EXPECT_EQ(ops->unregister_outgoing_callback, &tcp_unregister_outgoing_callback);
  EXPECT_EQ(ops->wait_for_events, &tcp_wait_for_events);
  EXPECT_EQ(ops->abort_events_wait, &tcp_abort_events_wait);
  EXPECT_EQ(ops->destroy, &tcp_destroy);
  EXPECT_EQ(ops->set_cancel, &tcp_set_cancel);
  EXPECT_EQ(ops->abort_connect, &tcp_abort_connect);
  EXPECT_EQ(ops->get_stats, &tcp_get_stats);
}

// ---- Connecting ----

TEST_F(TcpTransportTest, ConnectsAndFillsTheLocalAddress) {
  Listener listener;
  sockaddr_storage local{};
  connect_to(listener, &local);
  ASSERT_EQ(local.ss_family, AF_INET);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // The client's own address is what the server's socket reports as its peer. Both ports are in
  // network byte order and can be compared without conversion.
  ASSERT_EQ(getpeername(server_, (sockaddr*)&peer, &length), 0);
  const sockaddr_in* mine = (const sockaddr_in*)&local;
  EXPECT_EQ(mine->sin_port, peer.sin_port) << "the buffer holds this end of the connection";
  EXPECT_EQ(mine->sin_addr.s_addr, peer.sin_addr.s_addr);
  EXPECT_TRUE(recorder_.messages().empty());
  EXPECT_EQ(recorder_.trace_count("Attempting a TCP connection to 127.0.0.1, port " +
                                  std::to_string(listener.port())),
            1);
}

TEST_F(TcpTransportTest, ExchangesBytesBothWaysThroughItsBio) {
  Listener listener;
  connect_to(listener);
  BIO* bio = ops_->get_bio(handle_);
  ASSERT_NE(bio, nullptr);

  ASSERT_EQ(BIO_write(bio, "hello server", 12), 12);
  char buffer[64] = {};
  // Peeking leaves the bytes queued, so the check can be repeated until all 12 have arrived. The
  // recv after it removes them, and its larger buffer would show any surplus.
  ASSERT_TRUE(wait_until([&] { return recv(server_, buffer, 12, MSG_PEEK | MSG_DONTWAIT) == 12; }));
  EXPECT_EQ(recv(server_, buffer, sizeof buffer, MSG_DONTWAIT), 12);
  EXPECT_EQ(std::string(buffer, 12), "hello server");

  ASSERT_EQ(send(server_, "hello client", 12, MSG_NOSIGNAL), 12);
  // The bytes arrive asynchronously, so the pending count is polled up to 12 before the read;
  // after the read it must be back at 0.
  ASSERT_TRUE(wait_until([&] { return ops_->get_incoming_pending(handle_) == 12; }));
  char reply[64] = {};
  EXPECT_EQ(BIO_read(bio, reply, sizeof reply), 12);
  EXPECT_EQ(std::string(reply, 12), "hello client");
  EXPECT_EQ(ops_->get_incoming_pending(handle_), 0);

  BIO_free(bio);
  // Freeing the BIO leaves the transport open.
  ASSERT_EQ(send(server_, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(wait_until([&] { return ops_->get_incoming_pending(handle_) == 1; }));
}

TEST_F(TcpTransportTest, LeavesBothSocketBuffersAtLeast64KiB) {
  Listener listener;
  connect_to(listener);
  BIO* bio = ops_->get_bio(handle_);
  ASSERT_NE(bio, nullptr);
  int fd = -1;
  BIO_get_fd(bio, &fd);
  ASSERT_GE(fd, 0);
  const int options[2] = {SO_RCVBUF, SO_SNDBUF};
  for (int option : options) {
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &size, &length), 0);
    // A lower bound rather than an exact size, because the kernel may report more than was asked
    // for; Linux doubles the requested value.
    EXPECT_GE(size, 65536) << (option == SO_RCVBUF ? "receive" : "send");
  }
  // With this flag the descriptor is closed on exec, so a program started by the process does not
  // inherit the connection.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  BIO_free(bio);
}

TEST_F(TcpTransportTest, ARefusedPortIsReportedAsAFailureNeverAsConnected) {
  // Nothing listens on this port, so loopback answers with a refusal at once and the 5000 ms
  // time-out plays no part.
  port_ = closed_port();

  ASSERT_NE(create(), nullptr);
  sockaddr_storage local{};
  EXPECT_EQ(ops_->connect(handle_, &local, 5000), 0);
  std::vector<std::string> failures = recorder_.messages_with(41301);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "server='127.0.0.1' port='" + std::to_string(port_) +
                             "' err=" + socket_error_text(ECONNREFUSED));
  EXPECT_EQ(ops_->get_bio(handle_), nullptr) << "not connected";
  // -1 means there is no connection; a connected session with nothing to read gives 0.
  EXPECT_EQ(ops_->get_incoming_pending(handle_), -1);
}

TEST_F(TcpTransportTest, ASilentPeerRunsIntoTheDeadline) {
  SilentListener peer;
  port_ = peer.port();
  ASSERT_NE(create(), nullptr);
  sockaddr_storage local{};
  auto start = std::chrono::steady_clock::now();
  // The silent peer neither accepts nor refuses, so only the 300 ms limit can end this call. The
  // upper bound below is generous because expiry is noticed at a timer tick and not to the
  // millisecond.
  EXPECT_EQ(ops_->connect(handle_, &local, 300), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms) << "the deadline is the given time-out";
  EXPECT_LT(elapsed, 5s) << "noticed at a check-timer tick";
  std::vector<std::string> failures = recorder_.messages_with(41301);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "server='127.0.0.1' port='" + std::to_string(port_) +
                             "' err=" + socket_error_text(ETIMEDOUT));
  EXPECT_EQ(recorder_.trace_count("The TCP connection attempt has exceeded the allotted time"), 1);

  // The session is failed for good: a second connect makes no attempt.
  EXPECT_EQ(ops_->connect(handle_, &local, 300), 0);
  // Both counts still stand at one from the first connect, so the second one returned 0 without a
  // new message or attempt.
  EXPECT_EQ(recorder_.messages().size(), 1u);
  EXPECT_EQ(recorder_.trace_count("Attempting a TCP connection"), 1);
}

// Has the signature of getaddrinfo and fails at once, so the test needs no name server and gives
// the same result on any network.
int failing_lookup(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }

TEST_F(TcpTransportTest, AnUnresolvableServerFailsTheSessionWith41300) {
  resolver_set_lookup(failing_lookup);
  handle_ = ops_->create("server.test", 4000, nullptr, 0, nullptr, nullptr, recorder_.sinks());
  ASSERT_NE(handle_, nullptr);
  sockaddr_storage local{};
  // The check that follows reads errno as this call left it, so nothing that may change errno
  // belongs between the two.
  EXPECT_EQ(ops_->connect(handle_, &local, 1000), 0);
  // The caller can tell a name not found from a network that fails.
  EXPECT_EQ(errcode_from_errno(ERRCODE_KIND_SOCKET),
            errcode_make(ERRCODE_HOST_NOT_FOUND, ERRCODE_KIND_SOCKET));
  EXPECT_EQ(ops_->connect(handle_, &local, 1000), 0);
  // The lookup is set for the whole process and not for this handle, so it is put back before the
  // next ASSERT, which may leave the test early.
  resolver_set_lookup(nullptr);
  std::vector<brevanto::test::RecordedMessage> messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 1u) << "no second attempt on a failed session";
  EXPECT_EQ(messages[0].id, 41300u);
  EXPECT_EQ(messages[0].text,
            "server='server.test' err=" + std::string(errcode_text(errcode_make(
                                              ERRCODE_HOST_NOT_FOUND, ERRCODE_KIND_SOCKET))));
}

TEST_F(TcpTransportTest, WithoutATraceFunctionNothingIsTraced) {
  Listener listener;
  port_ = listener.port();
  // Differs from create() only in the null trace function: the level and the trace object are the
  // same, so the missing function alone explains the silence.
  handle_ = ops_->create("127.0.0.1", port_, nullptr, 3, nullptr, recorder_.trace(),
                         recorder_.sinks());
  ASSERT_NE(handle_, nullptr);
  sockaddr_storage local{};
  ASSERT_EQ(ops_->connect(handle_, &local, 5000), 1);
  // The empty text matches any line, so 0 means that not one line was written.
  EXPECT_EQ(recorder_.trace_count(""), 0);
}

// ---- A connect in progress: no deadline, abort, destroy ----

struct InProgressCase {
  int timeout_ms;
  const char* shows;
};
// gtest finds this by its name and prints the time-out in place of the struct's raw bytes.
void PrintTo(const InProgressCase& c, std::ostream* out) { *out << "timeout " << c.timeout_ms; }

class TcpConnectInProgressTest : public TcpTransportTest,
                                 public ::testing::WithParamInterface<InProgressCase> {
 protected:
  // Starts a connect to a silent peer on its own thread and waits until it
  // has survived at least one check-timer tick.
  void start_connect() {
    port_ = peer_.port();
    ASSERT_NE(create(), nullptr);
    // The thread reads handle_ itself. The wait below ends only after the connect has traced its
    // progress, so handle_ has been read by the time a test calls destroy(), which clears it.
    connector_ = std::thread([this] {
      sockaddr_storage local{};
      result_ = ops_->connect(handle_, &local, GetParam().timeout_ms);
      connect_done_.open();
    });
    // The line shows that the attempt outlived a tick. For time-outs of 0 and -5 this is the proof
    // that they do not expire at once.
    ASSERT_TRUE(wait_until(
        [&] { return recorder_.trace_count("The TCP connection attempt is still in progress") >= 1; }));
  }
  bool connector_ended() { return join_within(connector_, connect_done_); }

  SilentListener peer_;
  std::thread connector_;
  Latch connect_done_;
  // Starts at -1, so a connect that has not returned cannot be mistaken for one that failed with
  // 0.
  std::atomic<int> result_{-1};
};

TEST_P(TcpConnectInProgressTest, AbortConnectFailsTheAttemptWithATimeOut) {
  start_connect();
  EXPECT_TRUE(recorder_.messages().empty()) << GetParam().shows;
  // The abort is reported just like an expired deadline, as 41301 with ETIMEDOUT. In the cases
  // without a deadline, the abort is the only possible source of that error.
  ops_->abort_connect(handle_);
  ASSERT_TRUE(connector_ended());
  EXPECT_EQ(result_, 0);
  std::vector<std::string> failures = recorder_.messages_with(41301);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("err=" + socket_error_text(ETIMEDOUT)), std::string::npos);
}

TEST_P(TcpConnectInProgressTest, ASecondConnectMeanwhileIsRefused) {
  start_connect();
  sockaddr_storage local{};
  // Refused because of the state, with its own message 41303; the attempt already under way is
  // left running.
  EXPECT_EQ(ops_->connect(handle_, &local, 1000), 0);
  std::vector<std::string> refusals = recorder_.messages_with(41303);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], "api='tcp_connect'");
  // Without a deadline and with a silent peer the first attempt would not end by itself, so it is
  // aborted before the join.
  ops_->abort_connect(handle_);
  ASSERT_TRUE(connector_ended());
}

TEST_P(TcpConnectInProgressTest, DestroyEndsTheConnect) {
  start_connect();
  // Destroys the handle from this thread while the connector is still inside connect, which must
  // then return 0.
  destroy();
  ASSERT_TRUE(connector_ended());
  EXPECT_EQ(result_, 0);
}

// Runs each of the three tests above once per time-out. 60000 ms is too far off to explain an
// early end, and 0 and -5 set no limit at all, so the abort or the destroy must be what ends the
// attempt.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, TcpConnectInProgressTest,
    ::testing::Values(InProgressCase{60000, "a long deadline"},
                      InProgressCase{0, "a time-out of 0 means no deadline, not at once"},
                      InProgressCase{-5, "a negative time-out means no deadline"}));

TEST_F(TcpTransportTest, AbortConnectAfterTheConnectChangesNothing) {
  Listener listener;
  port_ = listener.port();
  ASSERT_NE(create(), nullptr);
  sockaddr_storage local{};
  EXPECT_EQ(ops_->connect(handle_, &local, 5000), 1);
  ops_->abort_connect(handle_);
  // 0 and not -1: the session is still connected after the late abort.
  EXPECT_EQ(ops_->get_incoming_pending(handle_), 0);
  EXPECT_TRUE(recorder_.messages().empty());
}

// An abort that comes before the connect has begun (the channel's abort racing
// its connect) is not lost: the connect then fails without an attempt.
TEST_F(TcpTransportTest, AbortConnectBeforeTheConnectFailsItWithoutAnAttempt) {
  Listener listener;
  port_ = listener.port();
  ASSERT_NE(create(), nullptr);
  ops_->abort_connect(handle_);
  sockaddr_storage local{};
  // The listener is real, so this connect would succeed if the earlier abort had been forgotten.
  // Unlike an abort during the attempt, this one raises no message.
  EXPECT_EQ(ops_->connect(handle_, &local, -1), 0);
  EXPECT_EQ(recorder_.trace_count("Attempting a TCP connection"), 0);
  EXPECT_EQ(recorder_.trace_count("The TCP connection attempt was aborted before it started"), 1);
  EXPECT_TRUE(recorder_.messages().empty());
}

TEST_F(TcpTransportTest, APeerThatRefusesWhileTheConnectWaitsIsAFailure) {
  // The refusal arrives after the attempt went into progress (the peer's
  // listener disappears while our SYN is unanswered).
  SilentListener peer;
  port_ = peer.port();
  ASSERT_NE(create(), nullptr);
  Latch done;
  std::atomic<int> result{-1};
  std::thread connector([&] {
    sockaddr_storage local{};
    result = ops_->connect(handle_, &local, 20000);
    done.open();
  });
  // Closing the peer any earlier could have the very first attempt refused, which is the case
  // already covered by ARefusedPortIsReportedAsAFailureNeverAsConnected.
  ASSERT_TRUE(wait_until(
      [&] { return recorder_.trace_count("The TCP connection attempt is in progress") == 1; }));
  // The listener's end turns the pending attempt into a refusal. ECONNREFUSED in the message,
  // where the deadline would give ETIMEDOUT, tells which of the two ended it.
  peer.close_now();
  ASSERT_TRUE(join_within(connector, done));
  EXPECT_EQ(result, 0);
  std::vector<std::string> failures = recorder_.messages_with(41301);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "server='127.0.0.1' port='" + std::to_string(port_) +
                             "' err=" + socket_error_text(ECONNREFUSED))
      << "failed on the refusal, long before the deadline";
  EXPECT_EQ(ops_->get_bio(handle_), nullptr);
}

// ---- Events ----

// Counts callback runs and what the transport said when they ran.
struct CallbackProbe {
  // The callbacks run on the thread inside wait_for_events. The test reads the plain fields only
  // after waiter_ended() has joined that thread, so they need no lock.
  CallbackProbe(const transport_ops* o, void* h) : ops(o), handle(h) {}
  const transport_ops* ops;
  void* handle;
  std::atomic<int> calls{0};
  // Starts at -2, which is neither a byte count nor the -1 of a refused call, so it shows that the
  // callback has not run.
  std::atomic<int> pending{-2};
  std::string read;
  // Ends the event wait after the first run, which lets a test expect exactly one call.
  bool abort_after = true;
  bool read_data = true;
  int read_result = 1;
  int read_errno = 0;

  static void on_incoming(void* arg) {
    CallbackProbe* self = static_cast<CallbackProbe*>(arg);
    // Taken before the read, which would drain the data: for "ping" it is 4 here and would be 0
    // afterwards.
    self->pending = self->ops->get_incoming_pending(self->handle);
    if (self->read_data) {
      BIO* bio = self->ops->get_bio(self->handle);
      char buffer[256];
      // Cleared before the read and copied right after it, before the append or BIO_free can
      // change it, so read_errno belongs to this read alone.
      errno = 0;
      self->read_result = BIO_read(bio, buffer, sizeof buffer);
      self->read_errno = errno;
      if (self->read_result > 0) self->read.append(buffer, (size_t)self->read_result);
      BIO_free(bio);
    }
    self->calls++;
    if (self->abort_after) self->ops->abort_events_wait(self->handle);
  }
  static void on_outgoing(void* arg) {
    CallbackProbe* self = static_cast<CallbackProbe*>(arg);
    BIO* bio = self->ops->get_bio(self->handle);
    BIO_write(bio, "from the callback", 17);
    BIO_free(bio);
    // An idle socket stays writable, so a callback left registered would be due again at once.
    // Removing it keeps the count at one.
    self->ops->unregister_outgoing_callback(self->handle);
    self->calls++;
    self->ops->abort_events_wait(self->handle);
  }
};

TEST_F(TcpTransportTest, IncomingDataRunsTheCallbackInsideTheEventWait) {
  Listener listener;
  connect_to(listener);
  CallbackProbe probe(ops_, handle_);
  ASSERT_EQ(ops_->register_incoming_callback(handle_, CallbackProbe::on_incoming, &probe), 1);
  start_waiting();
  ASSERT_EQ(send(server_, "ping", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(waiter_ended());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.pending, 4) << "pending count seen from the callback";
  EXPECT_EQ(probe.read, "ping");
}

TEST_F(TcpTransportTest, AnIncomingCallbackRegisteredBeforeConnectIsKept) {
  Listener listener;
  port_ = listener.port();
  ASSERT_NE(create(), nullptr);
  CallbackProbe probe(ops_, handle_);
  // Registering for incoming data is allowed before connect, whereas
  // tcp_register_outgoing_callback is refused in that state with 41303. The registration has to
  // survive the connect for the data below to reach the probe.
  ASSERT_EQ(ops_->register_incoming_callback(handle_, CallbackProbe::on_incoming, &probe), 1);
  EXPECT_TRUE(recorder_.messages().empty()) << "accepted before connect";
  sockaddr_storage local{};
  ASSERT_EQ(ops_->connect(handle_, &local, 5000), 1);
  server_ = listener.accept_one();
  ASSERT_GE(server_, 0);
  start_waiting();
  ASSERT_EQ(send(server_, "early", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(waiter_ended());
  EXPECT_EQ(probe.read, "early");
}

TEST_F(TcpTransportTest, AFeignedIncomingEventRunsTheCallbackOnceWithoutData) {
  Listener listener;
  connect_to(listener);
  EXPECT_EQ(ops_->feign_incoming_event(handle_), 0) << "no read callback registered";
  CallbackProbe probe(ops_, handle_);
  // No bytes were sent, so the callback skips the read and only records the pending count.
  probe.read_data = false;
  ASSERT_EQ(ops_->register_incoming_callback(handle_, CallbackProbe::on_incoming, &probe), 1);
  // The event is feigned before the wait has started and is kept until the loop runs. The result
  // is 1 now that a callback exists; the same call gave 0 before.
  EXPECT_EQ(ops_->feign_incoming_event(handle_), 1);
  start_waiting();
  ASSERT_TRUE(waiter_ended());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.pending, 0);
}

TEST_F(TcpTransportTest, AnUnregisteredIncomingCallbackIsNotCalled) {
  Listener listener;
  connect_to(listener);
  CallbackProbe probe(ops_, handle_);
  ASSERT_EQ(ops_->register_incoming_callback(handle_, CallbackProbe::on_incoming, &probe), 1);
  EXPECT_EQ(ops_->unregister_incoming_callback(handle_), 1);
  EXPECT_EQ(ops_->feign_incoming_event(handle_), 0);
  ASSERT_EQ(send(server_, "ignored", 7, MSG_NOSIGNAL), 7);
  // With 7 bytes already waiting, the event wait has a real reason to call back, so zero calls
  // means the removal took effect.
  ASSERT_TRUE(wait_until([&] { return ops_->get_incoming_pending(handle_) == 7; }));
  // The wait ends on its abort alone; the data stays unread.
  start_waiting();
  // start_waiting() does not wait for the loop to begin, so this abort may come before it or
  // during it. The wait has to end in both cases.
  ops_->abort_events_wait(handle_);
  ASSERT_TRUE(waiter_ended());
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(ops_->get_incoming_pending(handle_), 7);
}

TEST_F(TcpTransportTest, TheOutgoingCallbackRunsWhenTheSocketIsWritable) {
  Listener listener;
  connect_to(listener);
  CallbackProbe probe(ops_, handle_);
  ASSERT_EQ(ops_->register_outgoing_callback(handle_, CallbackProbe::on_outgoing, &probe), 1);
  start_waiting();
  // The peer sends nothing: a freshly connected socket has room in its send buffer and is writable
  // straight away.
  ASSERT_TRUE(waiter_ended());
  EXPECT_EQ(probe.calls, 1);
  char buffer[32] = {};
  ASSERT_TRUE(wait_until([&] { return recv(server_, buffer, 17, MSG_PEEK | MSG_DONTWAIT) == 17; }));
  EXPECT_EQ(recv(server_, buffer, sizeof buffer, MSG_DONTWAIT), 17);
  EXPECT_EQ(std::string(buffer, 17), "from the callback");
}

TEST_F(TcpTransportTest, SetsNoSendLimitAndKeepsNoStatistics) {
  Listener listener;
  connect_to(listener);
  EXPECT_EQ(ops_->get_outgoing_send_capacity(handle_), -1)
      << "so the channel never feigns an outgoing event";
  EXPECT_EQ(ops_->feign_outgoing_event(handle_), -1);
  transport_stats stats;
  // Both structs get the same byte pattern, padding included, so the memcmp shows that get_stats
  // returned 0 without writing anything to its buffer.
  memset(&stats, 0xAB, sizeof stats);
  EXPECT_EQ(ops_->get_stats(handle_, &stats), 0);
  transport_stats untouched;
  memset(&untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(memcmp(&stats, &untouched, sizeof stats), 0);
  ops_->set_cancel(handle_, 1);
  // Still 0 and not -1, so set_cancel has not taken the session out of its connected state.
  EXPECT_EQ(ops_->get_incoming_pending(handle_), 0);
}

// ---- Peer close and reset ----

struct PeerEndCase {
  bool reset;
  int expected_read;  // sign of BIO_read
  // Compared only when expected_read is negative; an end of stream carries no error.
  int expected_errno;
  const char* shows;
};
void PrintTo(const PeerEndCase& c, std::ostream* out) { *out << (c.reset ? "reset" : "close"); }

class TcpPeerEndTest : public TcpTransportTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(TcpPeerEndTest, TheIncomingCallbackSeesThePeerGo) {
  Listener listener;
  connect_to(listener);
  CallbackProbe probe(ops_, handle_);
  ASSERT_EQ(ops_->register_incoming_callback(handle_, CallbackProbe::on_incoming, &probe), 1);
  start_waiting();
  if (GetParam().reset) {
    // Lingering switched on with zero seconds makes close send a reset in place of the orderly end
    // of stream.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  }
  close(server_);
  // Keeps the fixture's destructor from closing this number again, which may by then belong to
  // another descriptor.
  server_ = -1;
  ASSERT_TRUE(waiter_ended()) << GetParam().shows;
  EXPECT_EQ(probe.calls, 1);
  // The count is 0 for a close and for a reset alike, just as for a feigned event, so only the
  // read tells them apart.
  EXPECT_EQ(probe.pending, 0);
  if (GetParam().expected_read == 0) {
    EXPECT_EQ(probe.read_result, 0) << GetParam().shows;
  } else {
    EXPECT_LT(probe.read_result, 0) << GetParam().shows;
    EXPECT_EQ(probe.read_errno, GetParam().expected_errno) << GetParam().shows;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PeerEnds, TcpPeerEndTest,
    ::testing::Values(PeerEndCase{false, 0, 0, "an orderly close reads as end of stream"},
                      PeerEndCase{true, -1, ECONNRESET, "a reset reads as ECONNRESET"}));

// ---- Wrong state ----

// The operations refused before connect, each with its api text.
struct RefusedCase {
  const char* api;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  int (*call)(const transport_ops* ops, void* handle);  // the result
  int expected;
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.api; }

// Each entry reduces its operation to an int: a BIO pointer becomes 1 or 0, and the two calls
// without a result give a fixed 0. For those two the recorded message is the only evidence of the
// refusal.
const RefusedCase kRefusedBeforeConnect[] = {
    {"tcp_get_bio", [](const transport_ops* o, void* h) { return o->get_bio(h) != nullptr ? 1 : 0; }, 0},
    {"tcp_get_incoming_pending", [](const transport_ops* o, void* h) { return o->get_incoming_pending(h); }, -1},
    {"tcp_feign_incoming_event", [](const transport_ops* o, void* h) { return o->feign_incoming_event(h); }, 0},
    {"tcp_register_outgoing_callback",
     [](const transport_ops* o, void* h) {
       // The null argument is not used, since the refused registration means that the callback
       // does not run.
       return o->register_outgoing_callback(h, CallbackProbe::on_outgoing, nullptr);
     },
     0},
    {"tcp_wait_for_events",
     [](const transport_ops* o, void* h) {
       o->wait_for_events(h);  // returns at once instead of waiting
       return 0;
     },
     0},
    {"tcp_abort_events_wait",
     [](const transport_ops* o, void* h) {
       o->abort_events_wait(h);
       return 0;
     },
     0},
};

class TcpRefusedBeforeConnectTest : public TcpTransportTest,
                                    public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TcpRefusedBeforeConnectTest, RaisesIncorrectState) {
  // The handle is created but not connected, which is the state under test. Exactly one message
  // must follow, and it must name the refused function.
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(GetParam().call(ops_, handle_), GetParam().expected);
  std::vector<brevanto::test::RecordedMessage> messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 41303u);
  EXPECT_EQ(messages[0].text, std::string("api='") + GetParam().api + "'");
}

INSTANTIATE_TEST_SUITE_P(Operations, TcpRefusedBeforeConnectTest,
                         ::testing::ValuesIn(kRefusedBeforeConnect));

TEST_F(TcpTransportTest, ConnectOnAConnectedSessionIsRefused) {
  Listener listener;
  connect_to(listener);
  sockaddr_storage local{};
  EXPECT_EQ(ops_->connect(handle_, &local, 5000), 0);
  std::vector<brevanto::test::RecordedMessage> messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 41303u);
  EXPECT_EQ(messages[0].text, "api='tcp_connect'");
  // The refused connect leaves the existing connection alone; a lost one would give -1 here.
  EXPECT_EQ(ops_->get_incoming_pending(handle_), 0) << "still connected";
}

// ---- Destroy ----

TEST_F(TcpTransportTest, DestroyReleasesAThreadWaitingForEvents) {
  Listener listener;
  connect_to(listener);
  // A feigned event whose callback leaves the loop running shows it has started.
  struct Started {
    Latch latch;
    // Does not abort the wait, so the loop keeps running afterwards and destroy is what has to end
    // it.
    static void on_incoming(void* arg) { static_cast<Started*>(arg)->latch.open(); }
  } started;
  ASSERT_EQ(ops_->register_incoming_callback(handle_, Started::on_incoming, &started), 1);
  ASSERT_EQ(ops_->feign_incoming_event(handle_), 1);
  start_waiting();
  // Proves that the thread is inside the event loop; without it, destroy could run before the wait
  // had begun.
  ASSERT_TRUE(started.latch.wait());
  destroy();
  ASSERT_TRUE(waiter_ended());
  // The socket was closed: the peer sees the end of the stream.
  char byte;
  pollfd p{server_, POLLIN, 0};
  // Bounds the wait for the close, so the recv after it does not block. Its result of 0 is the end
  // of the stream.
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(recv(server_, &byte, 1, 0), 0);
}

TEST_F(TcpTransportTest, OperationsOnADestroyBeingDoneAreRefused) {
  Listener listener;
  connect_to(listener);
  // The incoming callback holds the event wait until the test lets it go, so
  // destroy stays in progress.
  struct Hold {
    Latch entered;
    Latch release;
    static void on_incoming(void* arg) {
      Hold* self = static_cast<Hold*>(arg);
      self->entered.open();
      self->release.wait();
    }
  } hold;
  ASSERT_EQ(ops_->register_incoming_callback(handle_, Hold::on_incoming, &hold), 1);
  ASSERT_EQ(ops_->feign_incoming_event(handle_), 1);
  start_waiting();
  ASSERT_TRUE(hold.entered.wait());

  Latch destroyed;
  // The destroyer and the calls below use this copy, because handle_ is cleared to keep TearDown
  // from destroying the handle again.
  void* handle = handle_;
  std::thread destroyer([&] {
    ops_->destroy(handle);
    destroyed.open();
  });
  handle_ = nullptr;
  // Repeating the registration with the same callback and argument is harmless while the session
  // is still open. The first refusal shows that destroy has begun, and polling stops there, so
  // exactly one 41303 is recorded.
  ASSERT_TRUE(wait_until([&] {
    return ops_->register_incoming_callback(handle, Hold::on_incoming, &hold) == 0;
  }));
  std::vector<std::string> refusals = recorder_.messages_with(41303);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], "api='tcp_register_incoming_callback'");
  EXPECT_EQ(ops_->get_incoming_pending(handle), -1);
  EXPECT_FALSE(destroyed.is_open()) << "destroy waits for the event wait to end";

  // Has to come before both joins: destroy waits for the event wait, which in turn waits for the
  // callback held by this latch.
  hold.release.open();
  EXPECT_TRUE(waiter_ended());
  EXPECT_TRUE(join_within(destroyer, destroyed));
}

}  // namespace
