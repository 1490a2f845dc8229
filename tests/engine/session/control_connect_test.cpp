// Control connection against the real brevanto-transfer-server on 127.0.0.1:
// several addresses raced in one entry (refusing, silent, good), the entry
// that fails, the connect time-out, TLS and logon failures, a relayed
// connection and the failure of the established channel.

#include "engine/session/control_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "engine/session/session_record.h"
#include "engine/session/url_list.h"
#include "engine/transport/channel_ssl.h"
#include "tests/engine/session/channel_test_peer.h"
#include "tests/support/listeners.h"
#include "tests/support/session_recorder.h"
#include "tests/support/session_setup.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::closed_port;
using brevanto::test::SilentListener;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using brevanto::test::wait_until;
using Clock = std::chrono::steady_clock;

// Drives session_connect_control_channel against servers on the loopback address and checks its
// result code together with the session's fields, the state of each address and the recorded
// traces. A test sets properties, creates a session from a url_list, connects once per entry it
// wants tried, then inspects what is left behind. In that list "|" separates addresses raced
// within one entry and a newline separates entries. The helpers read session fields under the
// session control lock and address state under the connector lock, because connector threads may
// still be running after a connect has returned.
const std::string kPrefix = PROP_ENGINE_PREFIX;

using Recorder = brevanto::test::SessionRecorder;

std::string tcp_url(const std::string& server, int port) {
  return "yzqtcp://" + server + "@127.0.0.1:" + std::to_string(port);
}

class ControlConnectTest : public ::testing::Test, protected brevanto::test::SessionSetup {
 protected:
  // googletest runs this once per suite, so the derived TerminateWhileConnecting suite gets a
  // server of its own through the same static pointer.
  static void SetUpTestSuite() {
    ssl_lib_init();
    server_ = new TransferServerFixture();
  }
  // The pointer is cleared so that a later suite never finds the deleted server in it.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // These defaults are in place before create() makes the session. A test that needs another
  // value, such as a wrong password, sets it before calling create().
  ControlConnectTest() {
    set("user", "alice");
    set("password", "alice-password");
    set("mode", "send");
    set("destination_dir", "/in");
  }
  // Terminating here, and not in a base class destructor, ends the session while recorder_ and
  // traces_ still exist. It may follow an explicit terminate() or a session_ already set to
  // nullptr.
  ~ControlConnectTest() override { terminate(); }

  // A session for url_list trusting the CAs of servers.
  session* create(const std::string& url_list,
                  std::vector<const TransferServerFixture*> servers = {server_}) {
    set("url_list", url_list);
    // A failed creation comes back as nullptr, so each test asserts on the result before it
    // touches session_.
    if (make_session("connect-test", &traces_, recorder_.sinks(), recorder_.client()) == nullptr)
      return nullptr;
    // The SSL context belongs to the session, so the CAs can only be added after it is made, and
    // must be there before the first connect. Each call adds to the store, which lets the relay
    // test trust two servers at once.
    for (const TransferServerFixture* server : servers)
      EXPECT_EQ(SSL_CTX_load_verify_locations(session_get_ssl_context(session_),
                                              server->ca_file().c_str(), nullptr),
                1);
    return session_;
  }
  // Every call hands over a fresh table and moves on to the next entry of the list, so repeated
  // calls walk through the url_list.
  int connect() { return session_connect_control_channel(session_, prop_table_create()); }
  // Bypasses the 15-second floor of the setter so that a time-out test stays short.
  void force_timeout(int seconds) {
    // The field is written directly because the setter would turn 1 into 15; the lock guards it as
    // it does the other session fields.
    session_control_lock(session_);
    session_->connect_timeout = seconds;
    session_control_unlock(session_);
  }
  bool ended() {
    session_control_lock(session_);
    bool value = session_->ended != 0;
    session_control_unlock(session_);
    return value;
  }
  // The lock covers only the reading of the pointer, so callers compare the result with nullptr
  // and do not look into the channel.
  channel* control_channel() {
    session_control_lock(session_);
    channel* ch = session_->control_channel;
    session_control_unlock(session_);
    return ch;
  }
  // A copy of the address state taken under the lock, so that no reference to a connect_address
  // outlives the locked section.
  struct AddressView {
    int status;
    bool has_thread;
    bool has_channel;
  };
  AddressView address(int entry, int index) {
    lock_acquire(session_->connector.lock, -1);
    const connect_address& a = session_->urls.entries[entry].addresses[index];
    // A thread handle of 0 counts as a thread; only a negative one means there is none.
    AddressView view{a.status, a.thread >= 0, a.channel != nullptr};
    lock_release(session_->connector.lock);
    return view;
  }
  bool entry_current(int entry) {
    lock_acquire(session_->connector.lock, -1);
    // The current entry is a pointer into the entries array, so it is compared with the address of
    // the element.
    bool current = session_->urls.current == &session_->urls.entries[entry];
    lock_release(session_->connector.lock);
    return current;
  }
  // A cleaned entry is no longer current, and each of its addresses is idle again with neither
  // thread nor channel.
  void expect_entry_cleaned(int entry) {
    EXPECT_FALSE(entry_current(entry));
    for (int i = 0; i < session_->urls.entries[entry].address_count; i++) {
      AddressView view = address(entry, i);
      EXPECT_EQ(view.status, CONNECT_IDLE) << "address " << i;
      EXPECT_FALSE(view.has_thread) << "address " << i;
      EXPECT_FALSE(view.has_channel) << "address " << i;
    }
  }

  static TransferServerFixture* server_;
  channel_test::FixedHost host_;
  Recorder recorder_;
  channel_trace_sinks traces_{};
};

TransferServerFixture* ControlConnectTest::server_ = nullptr;

// ---- Time-out setter ----

TEST_F(ControlConnectTest, ConnectTimeoutIsRaisedToTheFloorAndNegativeMeansNoLimit) {
  ASSERT_NE(create(tcp_url("localhost", server_->port())), nullptr) << recorder_.all();
  EXPECT_EQ(session_->connect_timeout, SESSION_CONNECT_TIMEOUT_DEFAULT);
  struct Case {
    int seconds;
    int stored;
  } const cases[] = {
      {3, 15}, {0, 15}, {15, 15}, {16, 16}, {-7, -1}, {-1, -1}, {INT_MAX, INT_MAX},
  };
  // The cases run in order on one session, so each must overwrite the value before it: after 16 is
  // stored, -7 replaces it with -1, and INT_MAX then replaces -1 unchanged.
  for (const Case& c : cases) {
    session_set_connect_timeout(session_, c.seconds);
    EXPECT_EQ(session_->connect_timeout, c.stored) << c.seconds;
  }
}

// ---- Racing the addresses of one entry ----

TEST_F(ControlConnectTest, GoodAddressWinsWhileARefusingAndASilentOneAreCleanedUp) {
  SilentListener silent;
  int refused = closed_port();
  int good = server_->port();
  ASSERT_NE(create(tcp_url("localhost", refused) + "|" + tcp_url("localhost", silent.port()) + "|" +
                   tcp_url("localhost", good)),
            nullptr)
      << recorder_.all();
  // A long limit keeps the silent address in progress while the good one connects, and makes a
  // clean-up that waits it out easy to tell from one that does not.
  session_set_connect_timeout(session_, 120);

  ASSERT_EQ(connect(), CONNECT_RESULT_CONNECTED) << recorder_.all();
  ASSERT_NE(control_channel(), nullptr);
  // The index follows the order in the list: the refusing address is 0, the silent one 1 and the
  // good one 2.
  EXPECT_EQ(session_->urls.entries[0].connected_index, 2);
  EXPECT_STREQ(session_->urls.entries[0].connected_server, "localhost");
  EXPECT_STREQ(session_->current_server_name, "localhost");
  EXPECT_EQ(session_->current_server_port, good);
  EXPECT_STREQ(session_->stats.protocol, "TCP");
  EXPECT_TRUE(server_->wait_for_log("alice logged on")) << server_->log();
  EXPECT_TRUE(recorder_.traced("The TCP control channel was successfully established to "
                               "'localhost' via '127.0.0.1:" +
                               std::to_string(good) + "'"));

  // The silent address is still trying; the winner left its address.
  AddressView silent_view = address(0, 1);
  EXPECT_EQ(silent_view.status, CONNECT_IN_PROGRESS);
  EXPECT_TRUE(silent_view.has_thread);
  AddressView winner = address(0, 2);
  // The channel has moved from the address to the session, which is why control_channel() is set
  // while the address holds none.
  EXPECT_FALSE(winner.has_thread);
  EXPECT_FALSE(winner.has_channel);

  // The clean-up cuts the silent connect short instead of waiting out its time-out.
  auto start = Clock::now();
  session_cleanup_entry(session_);
  // Waiting for the silent address to time out would take up to 120 seconds, so 30 separates the
  // two outcomes with room for a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  expect_entry_cleaned(0);
  EXPECT_EQ(control_channel() != nullptr, true) << "the control channel stays";

  // The connection notification may arrive after connect() has returned, so the test waits for it
  // before reading the first element.
  ASSERT_TRUE(wait_until([&] { return recorder_.connections().size() == 1; }));
  notification_protocol_connection c = recorder_.connections()[0];
  EXPECT_EQ(c.protocol, TRANSPORT_TCP);
  EXPECT_STREQ(c.server_name, "localhost");
  // The relay address is the one from the URL, even though no relay takes part here.
  EXPECT_STREQ(c.relay_address, "127.0.0.1");
}

TEST_F(ControlConnectTest, EntryWhoseAddressesAllFailGivesWayToTheNextUntilTheListEnds) {
  int first = closed_port();
  int second = closed_port();
  ASSERT_NE(create(tcp_url("localhost", first) + "|" + tcp_url("localhost", second) + "\n" +
                   tcp_url("localhost", server_->port())),
            nullptr)
      << recorder_.all();
  session_set_connect_timeout(session_, 120);

  auto start = Clock::now();
  EXPECT_EQ(connect(), CONNECT_RESULT_TRY_NEXT) << recorder_.all();
  // Both refusals end the wait; the time-out plays no part.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(recorder_.raised(CONNECT_MSG_TIMED_OUT));
  EXPECT_EQ(control_channel(), nullptr);
  // The failed entry is not cleaned up when the call returns, so its addresses still show why they
  // failed.
  for (int i = 0; i < 2; i++) EXPECT_EQ(address(0, i).status, CONNECT_NOT_LISTENING) << i;
  EXPECT_TRUE(recorder_.traced("Failed to connect a control channel to 'localhost' via "
                               "'127.0.0.1:" +
                               std::to_string(first) + "'"));

  // The next call cleans the failed entry up and connects the second one.
  EXPECT_EQ(connect(), CONNECT_RESULT_CONNECTED) << recorder_.all();
  expect_entry_cleaned(0);
  // There is one notification per entry tried. The first has 0 as its previous protocol because
  // nothing was tried before it.
  ASSERT_TRUE(wait_until([&] { return recorder_.fallbacks().size() == 2; }));
  EXPECT_EQ(recorder_.fallbacks()[0].protocol, TRANSPORT_TCP);
  EXPECT_EQ(recorder_.fallbacks()[0].previous_protocol, 0);
  EXPECT_EQ(recorder_.fallbacks()[1].previous_protocol, TRANSPORT_TCP);

  EXPECT_EQ(connect(), CONNECT_RESULT_EXHAUSTED)
      << "one entry had a listener: not every refusal was a closed port";
  EXPECT_TRUE(ended());
}

TEST_F(ControlConnectTest, ListWhereNothingEverListensEndsAsNotListening) {
  ASSERT_NE(create(tcp_url("localhost", closed_port()) + "|" + tcp_url("localhost", closed_port()) +
                   "\n" + tcp_url("localhost", closed_port())),
            nullptr)
      << recorder_.all();
  EXPECT_EQ(connect(), CONNECT_RESULT_TRY_NEXT) << recorder_.all();
  EXPECT_EQ(connect(), CONNECT_RESULT_TRY_NEXT) << recorder_.all();
  // Two calls use up the two entries. The third finds no entry left and, as every address refused,
  // reports that nothing listens instead of a plain end of the list.
  EXPECT_EQ(connect(), CONNECT_RESULT_NOT_LISTENING) << recorder_.all();
  EXPECT_TRUE(ended());
}

TEST_F(ControlConnectTest, TheParametersAConnectReplacesAreReadSafelyFromAnotherThread) {
  // Each call takes a new table, as the transfer library hands over, while a
  // bandwidth change and a broker command read it on their own threads.
  ASSERT_NE(
      create(tcp_url("localhost", closed_port()) + "\n" + tcp_url("localhost", closed_port())),
      nullptr)
      << recorder_.all();
  // Only the first two calls have an entry to try. The others run past the end of the list, yet
  // each still replaces the parameters while the reader is at work.
  constexpr int kCalls = 200;
  std::atomic<bool> done{false};
  // Nothing between here and join() may return early, as an ASSERT would: destroying a thread that
  // is still joinable ends the whole process.
  std::thread reader([&] {
    while (!done) {
      // The result is a string the caller frees, so it stays valid when the table it came from is
      // replaced. It can be null, and free() accepts that.
      char* manager = session_get_parameter(session_, "mngr_name");
      if (manager) {
        EXPECT_STREQ(manager, "manager.example");
      }
      free(manager);
      session_set_own_bandwidth(session_, 1000, nullptr);
    }
  });
  for (int i = 0; i < kCalls; i++) {
    prop_table* parameters = prop_table_create();
    prop_set(parameters, "mngr_name", "manager.example");
    session_connect_control_channel(session_, parameters);
  }
  // The flag must be set before join(), or the reader would loop for ever.
  done = true;
  reader.join();
  EXPECT_TRUE(ended());
}

TEST_F(ControlConnectTest, ConnectTimeoutEndsTheWaitForASilentServer) {
  SilentListener silent;
  ASSERT_NE(create(tcp_url("localhost", silent.port())), nullptr) << recorder_.all();
  force_timeout(1);

  auto start = Clock::now();
  EXPECT_EQ(connect(), CONNECT_RESULT_TRY_NEXT) << recorder_.all();
  auto waited = Clock::now() - start;
  // The lower bound allows 10 ms of slack on the one-second limit. The upper bound is the setter's
  // floor, so passing it shows that the forced value was used.
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The channel's own connect time-out runs from its thread's start, after the
  // entry's: whichever the waiter notices first, the entry has timed out.
  EXPECT_TRUE(recorder_.raised(CONNECT_MSG_TIMED_OUT, "server='localhost'")) << recorder_.all();
  EXPECT_EQ(control_channel(), nullptr);
  // A timed-out connect leaves its entry in place; without another connect() the clean-up has to
  // be asked for.
  session_cleanup_entry(session_);
  expect_entry_cleaned(0);
}

TEST_F(ControlConnectTest, NegativeConnectTimeoutDoesNotEndTheWaitAtOnce) {
  ASSERT_NE(create(tcp_url("localhost", server_->port())), nullptr) << recorder_.all();
  // -1 is stored as it is and means no limit. Taken as a number of seconds it would be a deadline
  // already past.
  session_set_connect_timeout(session_, -1);
  EXPECT_EQ(connect(), CONNECT_RESULT_CONNECTED) << recorder_.all();
  EXPECT_FALSE(recorder_.raised(CONNECT_MSG_TIMED_OUT));
}

// ---- Terminating while connecting ----

class TerminateWhileConnecting : public ControlConnectTest,
                                 public ::testing::WithParamInterface<int> {};

// A server that asks for TLS, reads the client hello and never answers: the
// connector's handshake waits, holding its channel, until something cuts it short.
TEST_P(TerminateWhileConnecting, TerminateEndsAHandshakeLeftHangingAndTheConnectReturns) {
  brevanto::test::TempDir dir;
  brevanto::test::TestCa ca(dir.path());
  brevanto::test::TestCredential credential = ca.leaf("stalling", {"localhost"});
  channel_test::PeerTls tls(credential);
  channel_test::ScriptedPeer peer(tls.by_mode());
  brevanto::test::Latch hello_read, peer_done;
  peer.start([&](channel_test::PeerConnection& connection) {
    connection.read_line();
    // This line makes the client start its TLS handshake, which it does not do on its own.
    connection.send("initiateSSLhandshake\n");
    char hello[512];
    // The hello is read straight from the socket, so the peer knows the handshake has begun
    // without answering it.
    recv(connection.fd(), hello, sizeof hello, 0);
    hello_read.open();
    // Returning would end the connection and with it the handshake, so the script waits until the
    // test has made its checks.
    peer_done.wait();
  });
  ASSERT_NE(create(tcp_url("localhost", peer.port())), nullptr) << recorder_.all();
  // Neither value can explain a prompt return: -1 sets no limit, and 8 seconds is longer than the
  // 3 the test allows.
  force_timeout(GetParam());

  // Both tasks work on this copy, because session_ is cleared while they run.
  session* s = session_;
  auto connecting = std::async(std::launch::async, [s] {
    return session_connect_control_channel(s, prop_table_create());
  });
  ASSERT_TRUE(hello_read.wait());
  auto terminating = std::async(std::launch::async, [s] { session_terminate(s); });
  // The task now owns the termination, and clearing the pointer keeps the fixture's destructor
  // from terminating the session a second time.
  session_ = nullptr;
  EXPECT_EQ(terminating.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(connecting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_NE(connecting.get(), CONNECT_RESULT_CONNECTED);
  terminating.wait();
  peer_done.open();
  EXPECT_TRUE(peer.finish());
}

// Test names may not hold a minus sign, so -1 becomes "Negative" and 8 becomes "8s".
INSTANTIATE_TEST_SUITE_P(ConnectTimeOuts, TerminateWhileConnecting, ::testing::Values(-1, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? std::string("Negative")
                                                 : std::to_string(info.param) + "s";
                         });

// ---- Failures that stop the caller ----

TEST_F(ControlConnectTest, ServerCertificateForAnotherNameStopsFurtherEntries) {
  // The server serves any name it does not relay, with a certificate for localhost.
  ASSERT_NE(create(tcp_url("other.example", server_->port()) + "\n" +
                   tcp_url("localhost", server_->port())),
            nullptr)
      << recorder_.all();
  session_set_connect_timeout(session_, 120);
  auto start = Clock::now();
  // The certificate is checked against other.example, the name before "@". The mismatch gives up
  // at once although the second entry would have connected.
  EXPECT_EQ(connect(), CONNECT_RESULT_GIVE_UP) << recorder_.all();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(address(0, 0).status, CONNECT_HANDSHAKE_FAILED);
  EXPECT_TRUE(recorder_.traced("Channel SSL handshake failed"));
  EXPECT_FALSE(recorder_.raised(CONNECT_MSG_TIMED_OUT));
  EXPECT_EQ(control_channel(), nullptr);
}

TEST_F(ControlConnectTest, RejectedLogonEndsTheSessionWithoutAControlChannel) {
  set("password", "not-her-password");
  ASSERT_NE(create(tcp_url("localhost", server_->port())), nullptr) << recorder_.all();
  EXPECT_EQ(connect(), CONNECT_RESULT_GIVE_UP) << recorder_.all();
  EXPECT_TRUE(recorder_.raised(CONNECT_MSG_LOGON_FAILED, "server='localhost'")) << recorder_.all();
  EXPECT_EQ(control_channel(), nullptr);
  EXPECT_TRUE(ended());
  // No clean-up is called here: a rejected logon has already cleared its entry by the time
  // connect() returns.
  expect_entry_cleaned(0);
}

// ---- Relay ----

TEST_F(ControlConnectTest, RelayedAddressReachesTheServerBehindTheRelay) {
  TransferServerOptions behind_options;
  behind_options.server_name = "backend";
  TransferServerFixture behind(behind_options);
  TransferServerOptions relay_options;
  relay_options.relays = {"backend=127.0.0.1:" + std::to_string(behind.port())};
  TransferServerFixture relay(relay_options);

  // The URL names the server behind but carries the relay's port. Both CAs are trusted, as the two
  // servers are separate fixtures.
  ASSERT_NE(create(tcp_url("backend", relay.port()), {&relay, &behind}), nullptr)
      << recorder_.all();
  session_set_connect_timeout(session_, 120);
  ASSERT_EQ(connect(), CONNECT_RESULT_CONNECTED) << recorder_.all() << relay.log() << behind.log();
  // The logon ran end to end with the server behind the relay.
  EXPECT_TRUE(behind.wait_for_log("alice logged on")) << behind.log();
  EXPECT_EQ(relay.log().find("alice logged on"), std::string::npos) << relay.log();
  EXPECT_TRUE(recorder_.traced("The TCP control channel was successfully established to "
                               "'backend' via '127.0.0.1:" +
                               std::to_string(relay.port()) + "'"));
  EXPECT_STREQ(session_->current_server_name, "backend");
  // The session keeps the name of the final server together with the port it really connected to,
  // which is the relay's.
  EXPECT_EQ(session_->current_server_port, relay.port());
  session_cleanup_entry(session_);
  // Both servers are local to this test and would be gone before the fixture's destructor runs, so
  // the session is ended here.
  terminate();
}

// ---- The established channel ----

TEST_F(ControlConnectTest, FailureOfTheControlChannelEndsTheTransferKeepingTheFirstCode) {
  struct Case {
    const char* what;
    int earlier_code;
    int final_code;
  } const cases[] = {
      {"no code yet: the failure's code", 0, SESSION_EXIT_COMMUNICATION},
      {"an earlier code stays", 5, 5},
  };
  ASSERT_NE(create(tcp_url("localhost", server_->port())), nullptr) << recorder_.all();
  ASSERT_EQ(connect(), CONNECT_RESULT_CONNECTED) << recorder_.all();
  for (const Case& c : cases) {
    // Both rows use the same connected session. Resetting ended as well makes the second row prove
    // that the callback sets it again even when the code stays 5.
    session_control_lock(session_);
    session_->completion_code = c.earlier_code;
    session_->ended = 0;
    session_control_unlock(session_);
    // The callback is called with the session lock released, and the lock is taken again only to
    // read the outcome.
    control_channel_failure_callback(session_);
    session_control_lock(session_);
    EXPECT_EQ(session_->completion_code, c.final_code) << c.what;
    EXPECT_EQ(session_->ended, 1) << c.what;
    session_control_unlock(session_);
  }
  EXPECT_TRUE(recorder_.raised(CONNECT_MSG_CHANNEL_FAILED, "server='localhost'"));
}

}  // namespace
