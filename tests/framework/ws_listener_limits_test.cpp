// What a listener's clients may cost it: connections per address and in all,
// new connections per address over time, the time a handshake may take and
// the size of a frame. Real listeners on 127.0.0.1 with real TLS.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/link/ws_connection_gate.h"
#include "framework/process/base_zelk_event_bus.h"
#include "tests/support/echo_listener.h"
#include "tests/support/fixed_socket_owners.h"
#include "tests/support/listeners.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/product_certificate.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_client.h"

using namespace brevanto::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A plain TCP connection to the listener that never sends a byte.
class SilentPeer {
 public:
  explicit SilentPeer(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SilentPeer() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same number twice, perhaps after it had
  // been handed out again.
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Whether the listener closed the connection, without a byte, within the
  // wait bound.
  bool closedByListener() {
    pollfd p{fd_, POLLIN, 0};
    // 0 means the bound ran out and -1 that poll failed; both count as not closed. A peer's close
    // makes the socket readable, so it wakes the poll just as data would.
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitBound).count())) != 1) return false;
    char byte;
    // 0 is an orderly close and -1 an error such as a reset. A result of 1 means the listener sent
    // something first, which is not the silent close asked for.
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  WSConnectionLimits::Clock function() {
    // The returned function points back at this object, so the clock must outlive the listener
    // that uses it. The burst test declares the clock first for that reason.
    return [this] { return start_ + std::chrono::milliseconds(offset_.load()); };
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }

 private:
  // Fixed once, so the time that is handed out moves only through advance().
  const Clock::time_point start_ = Clock::now();
  // Atomic because the listener may ask for the time on its own threads while the test moves it.
  std::atomic<std::chrono::milliseconds::rep> offset_{0};
};

class ListenerLimits : public ::testing::Test {
 protected:
  // One set of certificates serves the whole suite; the tests only read it.
  static void SetUpTestSuite() { certs = new ProductCertificates; }
  static void TearDownTestSuite() { delete certs; }
  void SetUp() override { bus.initialize(); }
  void TearDown() override { bus.stop(); }

  // A listener on a free port with `limits`, listening.
  static std::unique_ptr<EchoListener> listening(
      const WSConnectionLimits& limits,
      std::shared_ptr<const platform::SocketOwners> owners = nullptr) {
    auto listener = std::make_unique<EchoListener>(certs->product, std::deque<std::uint16_t>{freePort()});
    // Limits and socket owners have to be set before the listener starts; once it is listening
    // both setters throw std::logic_error, which two tests below check.
    listener->setConnectionLimits(limits);
    if (owners) listener->setSocketOwners(std::move(owners));
    startAndListen(*listener);
    return listener;
  }
  static std::string connect(WsTestClient& client, const EchoListener& listener) {
    // Returns an empty text on success and otherwise a description of the failure. One that begins
    // with "tls: " means the connection broke off during the TLS handshake, which is how a refusal
    // at the accept looks from the client.
    return client.connect(listener.getCurrentPort(), {certs->product.cert_file, certs->product.key_file},
                          certs->product.cert_file);
  }
  static bool echoes(WsTestClient& client, const std::string& text = "{\"ping\":1}") {
    return client.sendText(text) && client.receiveText() == text;
  }
  // Connects again and again until the listener admits a client; refusals
  // while places are given back are expected.
  static bool admittedSoon(WsTestClient& client, const EchoListener& listener) {
    // A place comes back only when the listener has noticed the close, which takes a moment, so a
    // single attempt could still be refused.
    return wait_until([&] {
      client.disconnect();
      return connect(client, listener).empty();
    });
  }
  static std::uint16_t freePort() { return static_cast<std::uint16_t>(closed_port()); }

  static ProductCertificates* certs;
  BaseZELKEventBus bus;
};

ProductCertificates* ListenerLimits::certs = nullptr;

}  // namespace

TEST_F(ListenerLimits, AConnectionOverACapIsRefusedWhileTheOthersKeepWorking) {
  // Each row leaves the other limit at 10, out of reach for three clients, so the logged reason
  // can only come from the limit under test.
  const struct {
    const char* shows;
    std::size_t perAddress;
    std::size_t total;
    const char* reason;
  } cases[] = {
      {"two per address", 2, 10, "the address holds its maximum of connections"},
      {"two in all", 10, 2, "the listener holds its maximum of connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    LogCapture capture;
    ScopedLoggerLevel level("EchoListener", logger::WARN);
    WSConnectionLimits limits;
    limits.perAddress = c.perAddress;
    limits.total = c.total;
    auto listener = listening(limits);
    WsTestClient first, second, third;
    ASSERT_EQ(connect(first, *listener), "");
    ASSERT_EQ(connect(second, *listener), "");
    // Refused at the accept: the TLS handshake never completes.
    EXPECT_EQ(connect(third, *listener).rfind("tls: ", 0), 0u);
    // The capture is made anew for each row, so this counts one refusal only.
    EXPECT_EQ(capture.count(logger::WARN, c.reason), 1u);
    EXPECT_TRUE(echoes(first));
    EXPECT_TRUE(echoes(second));
    // The refused client never got as far as an open WebSocket connection, so it does not appear
    // here.
    EXPECT_EQ(listener->opened.load(), 2);
    first.disconnect();
    EXPECT_TRUE(admittedSoon(third, *listener));
    EXPECT_TRUE(echoes(third));
    EXPECT_TRUE(echoes(second));
  }
}

TEST_F(ListenerLimits, ABurstOfNewConnectionsIsRefusedUntilTheWindowRefillsAndLoggedOncePerInterval) {
  LogCapture capture;
  ScopedLoggerLevel level("EchoListener", logger::WARN);
  ManualClock clock;
  WSConnectionLimits limits;
  // Three per 30 s refill gradually, one every 10 s. After 11 s exactly one client gets in; with a
  // window that reset as a whole it would be none or three.
  limits.newPerWindow = 3;
  limits.window = 30s;
  limits.now = clock.function();
  auto listener = listening(limits);
  // Admits `admitted` clients one after the other, then refuses `refused`.
  auto burst = [&](int admitted, int refused) {
    for (int i = 0; i < admitted; ++i) {
      // The client goes away at the end of each turn, so a refusal comes from the rate of new
      // connections and not from connections held open.
      WsTestClient client;
      EXPECT_EQ(connect(client, *listener), "") << "client " << i;
    }
    for (int i = 0; i < refused; ++i) {
      WsTestClient client;
      EXPECT_EQ(connect(client, *listener).rfind("tls: ", 0), 0u) << "refused client " << i;
    }
  };
  const std::string reason = "too many new connections from the address";
  burst(3, 3);
  // Of the three refusals only the first is logged; the other two are kept for the next report.
  EXPECT_EQ(capture.count(logger::WARN, reason), 1u);
  EXPECT_EQ(capture.count(logger::WARN, "(1 refused since the last report)"), 1u);
  clock.advance(11s);  // one new connection's worth, and a little
  burst(1, 1);
  // Moves on far enough both to refill all three places and to let the next refusal be logged.
  clock.advance(WSListener::kRefusalLogInterval);
  burst(3, 1);
  EXPECT_EQ(capture.count(logger::WARN, reason), 2u);
  // The 4 are the two left over from the first burst, the one refused after 11 s and the one just
  // now.
  EXPECT_EQ(capture.count(logger::WARN, "(4 refused since the last report)"), 1u);
}

TEST_F(ListenerLimits, AHandshakeThatStallsIsClosedAfterTheBoundAndGivesItsPlaceBack) {
  // Well below the library's own five seconds for the TLS handshake.
  constexpr auto kClosedWithin = 4s;
  WSConnectionLimits limits;
  // With a single place, a stalled connection that kept it would shut out every later client, so
  // admission afterwards proves that the place came back.
  limits.perAddress = 1;
  limits.handshakeBound = 100ms;
  auto listener = listening(limits);
  {
    SCOPED_TRACE("a TCP connection that never starts TLS");
    const auto start = Clock::now();
    SilentPeer peer(listener->getCurrentPort());
    EXPECT_TRUE(peer.closedByListener());
    EXPECT_LT(Clock::now() - start, kClosedWithin);
  }
  WsTestClient client;
  EXPECT_TRUE(admittedSoon(client, *listener));
  // Gives up the only place, which the stalled client below needs.
  client.disconnect();
  {
    SCOPED_TRACE("TLS done, but no WebSocket request");
    WsTestClient stalled;
    // Retried because the place of the client just disconnected may not be free yet.
    ASSERT_TRUE(wait_until([&] {
      stalled.disconnect();
      return stalled.connectTls(listener->getCurrentPort(), {certs->product.cert_file, certs->product.key_file},
                                certs->product.cert_file)
          .empty();
    }));
    // Measured from the end of the TLS handshake, so only the wait for the missing WebSocket
    // request counts.
    const auto start = Clock::now();
    EXPECT_FALSE(stalled.receiveText().has_value());
    EXPECT_LT(Clock::now() - start, kClosedWithin);
  }
  EXPECT_TRUE(admittedSoon(client, *listener));
  EXPECT_TRUE(echoes(client));
  // Two clients completed the whole handshake; neither stalled connection was ever reported as
  // open.
  EXPECT_EQ(listener->opened.load(), 2);
}

TEST_F(ListenerLimits, AFrameOverTheMessageCapClosesOnlyItsConnection) {
  WSConnectionLimits limits;
  limits.maxMessageBytes = 1000;
  auto listener = listening(limits);
  // Too late to change them: the 1000 bytes still hold below.
  EXPECT_THROW(listener->setConnectionLimits(WSConnectionLimits{}), std::logic_error);
  WsTestClient small, large;
  ASSERT_EQ(connect(small, *listener), "");
  ASSERT_EQ(connect(large, *listener), "");
  // Exactly 1000 bytes still pass and 1001 do not, so the limit itself is an allowed size.
  EXPECT_TRUE(echoes(small, std::string(1000, 'a')));
  large.sendText(std::string(1001, 'b'));
  EXPECT_FALSE(large.receiveText().has_value());
  EXPECT_EQ(large.closeCode(), 1009);  // message too big
  EXPECT_TRUE(echoes(small, std::string(1000, 'c')));
  // Polled because the listener counts the close on its own side, possibly after the client has
  // seen it.
  EXPECT_TRUE(wait_until([&] { return listener->closed.load() == 1; }));
}

TEST_F(ListenerLimits, AnotherUsersConnectionsAreClosedBeforeTlsAndTakeNoPlaceOfTheUsersOwn) {
  SKIP_WITHOUT_OTHER_USER();
  LogCapture capture;
  ScopedLoggerLevel level("EchoListener", logger::WARN);
  WSConnectionLimits limits;
  // The user's own four clients use up this limit and newPerWindow exactly, so if even one of the
  // twelve foreign connections were counted, one of the four would be refused.
  limits.perAddress = 4;
  limits.total = 8;
  limits.newPerWindow = 4;
  limits.window = 60s;
  auto listener = listening(limits);
  // Silent connections of another user, more than every limit, still open
  // while the user's own programs come: each is closed at once, well before
  // the handshake bound, without a byte of TLS.
  auto other = OtherUserSockets::connections(listener->getCurrentPort(), 12, 3);
  const auto connected = other->line("connected ");
  // All twelve connect at the TCP level, since the listener can only judge a connection after
  // accepting it.
  ASSERT_TRUE(connected && connected->rfind("12 ", 0) == 0) << other->output();
  EXPECT_EQ(other->line("closed "), "12") << other->output();
  WsTestClient own[4];
  for (WsTestClient& client : own) EXPECT_EQ(connect(client, *listener), "");
  for (WsTestClient& client : own) EXPECT_TRUE(echoes(client));
  EXPECT_EQ(listener->opened.load(), 4);
  // Twelve refusals give one line, because repeated refusals are held back between reports.
  EXPECT_EQ(capture.count(logger::WARN, "the connecting program belongs to another user (uid " +
                                            std::to_string(kUnprivilegedUid) + ")"),
            1u);
}

TEST_F(ListenerLimits, AConnectionWhoseUserCannotBeFoundIsRefused) {
  LogCapture capture;
  ScopedLoggerLevel level("EchoListener", logger::WARN);
  // With no owner to be found for the socket, the listener has to refuse rather than assume that
  // the client is its own user.
  auto unknown = std::make_shared<FixedSocketOwners>();
  auto listener = listening(WSConnectionLimits{}, unknown);
  EXPECT_THROW(listener->setSocketOwners(unknown), std::logic_error);
  WsTestClient client;
  EXPECT_EQ(connect(client, *listener).rfind("tls: ", 0), 0u);
  EXPECT_EQ(listener->opened.load(), 0);
  EXPECT_EQ(capture.count(logger::WARN, "the user of the connecting socket cannot be found"), 1u);
}

TEST(ConnectionGate, AddressesOfOneHostCountTogether) {
  const struct {
    const char* address;
    const char* countsAs;
  } cases[] = {
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.3.2.1", "127.0.0.0/8"},        // any loopback source the peer binds
      {"::ffff:127.0.0.1", "127.0.0.0/8"},  // IPv4-mapped
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::/64"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"fe80::1%lo", "fe80::/64"},
  };
  // IPv4 loopback counts as one block and other IPv4 addresses singly, while IPv6 keeps its first
  // 64 bits: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64. A mapped address is treated as the
  // IPv4 address it holds, and a zone such as %lo is dropped.
  for (const auto& c : cases) EXPECT_EQ(WSConnectionGate::keyOf(c.address), c.countsAs) << c.address;
  // A peer of this machine counts as its user, whatever address it binds.
  EXPECT_EQ(WSConnectionGate::keyOf("127.3.2.1", 1000), "user 1000");
  EXPECT_EQ(WSConnectionGate::keyOf("::1", 1000), "user 1000");

  WSConnectionLimits limits;
  limits.perAddress = 1;
  WSConnectionGate gate(limits);
  WSConnectionGate::Verdict verdict;
  // The ticket is the place: it counts for as long as it is held, so it stays in a variable while
  // the refusals below are checked.
  auto ticket = gate.admit("127.0.0.1", verdict);
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(gate.admit("127.0.0.2", verdict));
  EXPECT_EQ(verdict, WSConnectionGate::Verdict::addressFull);
  EXPECT_TRUE(gate.admit("::1", verdict));
  auto first = gate.admit("127.0.0.1", verdict, 1000);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.admit("127.0.0.9", verdict, 1000));
  EXPECT_TRUE(gate.admit("127.0.0.1", verdict, 1001));
}

TEST(ConnectionGate, ATicketGivesItsPlaceBackEvenAfterTheGateIsGone) {
  WSConnectionLimits limits;
  limits.total = 1;
  auto gate = std::make_unique<WSConnectionGate>(limits);
  WSConnectionGate::Verdict verdict;
  auto ticket = gate->admit("127.0.0.1", verdict);
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(gate->admit("10.0.0.1", verdict));
  EXPECT_EQ(verdict, WSConnectionGate::Verdict::listenerFull);
  ticket.reset();
  // This ticket is a temporary and gives its place back at the end of the statement, so the next
  // admit finds the place free again.
  EXPECT_TRUE(gate->admit("10.0.0.1", verdict));
  ticket = gate->admit("10.0.0.2", verdict);
  gate.reset();
  ticket.reset();  // the counts it returns to outlive the gate
}
