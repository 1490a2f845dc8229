// A relayed connection: the first server forwards a connect line naming the
// second to it, and the peer's handshake and logon run with the second.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/server/logon_client.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

const std::string kBlock = "os.name=Linux\\n";

class RelayedConnection : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    TransferServerOptions behind;
    behind.server_name = "backend";
    behind.users = {{"bob", "bob-password"}};
    backend_ = new TransferServerFixture(behind);

    TransferServerOptions relay;
    relay.server_name = "front";
    relay.relays = {"backend=127.0.0.1:" + std::to_string(backend_->port()),
                    "ghost=127.0.0.1:" + std::to_string(closed_port())};
    front_ = new TransferServerFixture(relay);
  }
  static void TearDownTestSuite() {
    delete front_;
    delete backend_;
  }

  // A port nothing listens on.
  static uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  const std::string mode = GetParam();
  LogonClient client(front_->port());
  client.send("connect backend pqz " + mode + "\n");
  EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
  // The certificate checked is the backend's, for the backend's name.
  ASSERT_TRUE(client.start_tls(mode, backend_->ca_file(), "backend"));
  std::string answers;
  // bob exists only on the backend.
  EXPECT_EQ(client.log_on("bob", "bob-password", kBlock, &answers), "userdata-ok\n");
  EXPECT_EQ(answers, "user=bob\nversion=24\ndomain=backend\n");
  EXPECT_TRUE(front_->wait_for_log("relaying to backend"));

  // The peer's end passes through the relay to the backend and back.
  client.shutdown_write();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(client.unread(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayedConnection, ::testing::Values("high", "off"));

TEST_F(RelayedConnection, ConnectLineNamingTheRelayItselfIsServedThere) {
  LogonClient client(front_->port());
  client.send("connect front pqz high\n");
  EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
  ASSERT_TRUE(client.start_tls("high", front_->ca_file(), "front"));
  std::string answers;
  EXPECT_EQ(client.log_on("alice", "alice-password", kBlock, &answers), "userdata-ok\n");
  EXPECT_EQ(answers, "user=alice\nversion=24\ndomain=front\n");
}

TEST_F(RelayedConnection, UnreachableServerBehindTheRelayIsReported) {
  LogonClient client(front_->port());
  client.send("connect ghost pqz high\n");
  EXPECT_EQ(client.read_line(), "xvq_pc: cannot reach server 'ghost' through this relay\n");
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace brevanto::test
