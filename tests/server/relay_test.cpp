// A relayed connection: the first server forwards a connect line naming the
// second to it, and the peer's handshake and logon run with the second.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/server/logon_client.h"
#include "tests/support/private_netns.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

// The backslash is escaped, so the block ends in a backslash and the letter n, two characters, and
// holds no line feed.
const std::string kRelayBlock = "os.name=Linux\\n";

// The parameter is the encryption mode. GoogleTest counts the TEST_P cases and the TEST_F cases as
// two suites, so the pair of servers is started and stopped once for each. Within a suite the
// tests share both servers and their logs. A TEST_F case has no parameter and must not call
// GetParam().
class RelayedConnection : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    TransferServerOptions behind;
    behind.server_name = "backend";
    behind.users = {{"bob", "bob-password"}};
    // Needs both modes of the Modes instantiation below, because the handshake runs with this
    // server and not with the front one.
    behind.encryption_modes = {"high", "off"};
    backend_ = new TransferServerFixture(behind);

    TransferServerOptions relay;
    relay.server_name = "front";
    relay.relays = {"backend=127.0.0.1:" + std::to_string(backend_->port()),
                    "ghost=127.0.0.1:" + std::to_string(closed_port())};
    front_ = new TransferServerFixture(relay);
  }
  static void TearDownTestSuite() {
    // Stopped in the reverse order of the start, so the relay is gone before the server it points
    // at.
    delete front_;
    delete backend_;
  }

  // A port nothing listens on.
  static uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port. getsockname then reads
    // back which one it was. There is no listen call, and the socket is closed again before the
    // number is used.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  static TransferServerFixture* backend_;
  static TransferServerFixture* front_;
};
TransferServerFixture* RelayedConnection::backend_ = nullptr;
TransferServerFixture* RelayedConnection::front_ = nullptr;

TEST_P(RelayedConnection, LogsOnWithTheServerBehindTheRelay) {
  // The same mode goes into the connect line and into start_tls, so both ends agree on the
  // handshake.
  const std::string mode = GetParam();
  LogonClient client(front_->port());
  client.send("connect backend pqz " + mode + "\n");
  EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
  // The certificate checked is the backend's, for the backend's name.
  ASSERT_TRUE(client.start_tls(mode, backend_->ca_file(), "backend"));
  std::string answers;
  // bob exists only on the backend.
  EXPECT_EQ(client.log_on("bob", "bob-password", kRelayBlock, &answers), "userdata-ok\n");
  EXPECT_EQ(answers, "user=bob\nversion=24\ndomain=backend\n");
  EXPECT_TRUE(front_->wait_for_log("relaying to backend"));

  // The peer's end passes through the relay to the backend and back.
  client.shutdown_write();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(client.unread(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayedConnection, ::testing::Values("high", "off"));

// The name equals the front's own server_name, so no relay entry is used: the certificate is the
// front's and the answers carry domain=front.
TEST_F(RelayedConnection, ConnectLineNamingTheRelayItselfIsServedThere) {
  LogonClient client(front_->port());
  client.send("connect front pqz high\n");
  EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
  ASSERT_TRUE(client.start_tls("high", front_->ca_file(), "front"));
  std::string answers;
  EXPECT_EQ(client.log_on("alice", "alice-password", kRelayBlock, &answers), "userdata-ok\n");
  EXPECT_EQ(answers, "user=alice\nversion=24\ndomain=front\n");
}

TEST_F(RelayedConnection, UnreachableServerBehindTheRelayIsReported) {
  LogonClient client(front_->port());
  client.send("connect ghost pqz high\n");
  // The refusal comes as a plain line in place of initiateSSLhandshake, so the client reads it
  // without starting TLS.
  EXPECT_EQ(client.read_line(), "xvq_pc: cannot reach server 'ghost' through this relay\n");
  EXPECT_TRUE(client.closed_by_server());
}

TEST(RelayLoop, TargetThatLeadsBackToThisServerIsRefused) {
  struct Case {
    const char* name;
    std::string listen;
    std::string host;  // of the relay target, at this server's port
  } cases[] = {
      {"its own address", "127.0.0.1", "127.0.0.1"},
      {"a name of its own address", "127.0.0.1", "localhost"},
      {"the unspecified address, which goes to loopback", "127.0.0.1", "0.0.0.0"},
      {"loopback while listening on every address", "0.0.0.0", "127.0.0.1"},
      {"another loopback address while listening on every address", "0.0.0.0", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay entry must hold the server's own port before the server starts, so the port is
    // reserved first rather than read from the running fixture.
    ReservedPort port;
    TransferServerOptions options;
    options.listen = c.listen;
    options.port = port.port();
    options.relays = {"other=" + c.host + ":" + std::to_string(port.port())};
    TransferServerFixture server(options);

    LogonClient client(server.port());
    client.send("connect other pqz high\n");
    EXPECT_EQ(client.read_line(), "xvq_pc: the relay for server 'other' leads back to this server\n");
    EXPECT_TRUE(client.closed_by_server());
    // It never connected to itself, and serves its own name as before.
    EXPECT_EQ(server.log().find("relaying to other"), std::string::npos) << server.log();
    auto own = handshaken(server.port(), server.ca_file());
    EXPECT_EQ(own->log_on("alice", "alice-password", kRelayBlock), "userdata-ok\n");
  }
}

TEST(RelayLoop, InterfaceAddressOfAServerListeningEverywhereIsRefused) {
  PrivateNetns netns;
  netns.broadcast_interface = true;  // an interface address besides loopback
  RUN_IN_PRIVATE_NETNS(netns);
  ReservedPort port;
  TransferServerOptions options;
  options.listen = "0.0.0.0";
  options.port = port.port();
  options.relays = {"other=" + std::string(kNetnsAddress) + ":" + std::to_string(port.port())};
  TransferServerFixture server(options);
  LogonClient client(server.port());
  client.send("connect other pqz high\n");
  EXPECT_EQ(client.read_line(), "xvq_pc: the relay for server 'other' leads back to this server\n");
}

TEST(RelayLoop, RelaysPointingAtEachOtherStopAtTheDepthLimit) {
  // Each server needs the other's port. The second's is reserved up front for the first's relay
  // entry, while the first's is read once it runs. Neither is named lost, so both pass the line
  // on, and neither entry points at its own server, so only the depth count ends the circle.
  ReservedPort second_port;
  TransferServerOptions first_options;
  first_options.server_name = "first";
  first_options.relays = {"lost=127.0.0.1:" + std::to_string(second_port.port())};
  first_options.extra_arguments = {"--max-relay-depth", "3"};
  TransferServerFixture first(first_options);
  TransferServerOptions second_options;
  second_options.server_name = "second";
  second_options.port = second_port.port();
  second_options.relays = {"lost=127.0.0.1:" + std::to_string(first.port())};
  second_options.extra_arguments = {"--max-relay-depth", "3"};
  TransferServerFixture second(second_options);

  // first (relay 1), second (2), first (3); second refuses a fourth.
  LogonClient client(first.port());
  client.send("connect lost pqz high\n");
  EXPECT_EQ(client.read_line(), "xvq_pc: too many relays on the way to server 'lost'\n");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(first.wait_for_log("as relay 3"));
  EXPECT_TRUE(second.wait_for_log("too many relays"));
}

}  // namespace
}  // namespace brevanto::test
