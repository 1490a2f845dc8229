// Limits per peer address of the real server: connections per address, the
// time given for the connect line, and failed logons.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/server/logon_client.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

const std::string kPassword = "alice-password";
const std::string kBlock = "os.name=Linux\\n";
const std::string kOutOfTries = "xvq_pc: too many failed logons from your address; try again later\n";

TEST(ConnectionLimits, AddressAtItsCapIsRefusedBeforeTheGlobalLimitCountsIt) {
  TransferServerOptions options;
  options.max_connections = 3;
  options.extra_arguments = {"--max-connections-per-address", "2"};
  TransferServerFixture server(options);
  auto first = handshaken(server.port(), server.ca_file());
  auto second = handshaken(server.port(), server.ca_file());
  // Logged on: none of them gives way for a newcomer.
  EXPECT_EQ(first->log_on("alice", kPassword, kBlock), "userdata-ok\n");
  EXPECT_EQ(second->log_on("alice", kPassword, kBlock), "userdata-ok\n");

  // Sending the connect line at once must not cost the peer the refusal line.
  LogonClient third(server.port());
  third.send("connect localhost pqz high\n");
  EXPECT_EQ(third.read_line(), "xvq_pc: too many connections from your address; try again later\n");
  EXPECT_TRUE(third.closed_by_server());

  // The refused connection took no place: another address gets the last one.
  auto other = handshaken(server.port(), server.ca_file(), "high", "127.0.0.2");
  EXPECT_EQ(other->log_on("alice", kPassword, kBlock), "userdata-ok\n");
  LogonClient beyond(server.port(), "127.0.0.3");
  beyond.send("connect localhost pqz high\n");
  EXPECT_EQ(beyond.read_line(), "xvq_pc: the server is busy; try again later\n");
  EXPECT_TRUE(beyond.closed_by_server());

  // A place given back is taken again.
  first.reset();
  EXPECT_TRUE(wait_until([&] {
    LogonClient again(server.port());
    again.send("connect localhost pqz high\n");
    return again.read_line() == "initiateSSLhandshake\n";
  }));
}

TEST(ConnectTimeout, SilentConnectionIsClosedSoonWhileAStartedLogonGoesOn) {
  TransferServerOptions options;
  options.logon_timeout_seconds = 60;
  options.extra_arguments = {"--connect-timeout", "1"};
  TransferServerFixture server(options);
  auto started = handshaken(server.port(), server.ca_file());

  LogonClient silent(server.port());
  EXPECT_EQ(silent.read_line(), "xvq_pc: timed out waiting for the connect line\n");
  EXPECT_TRUE(silent.closed_by_server());
  // Accepted before the silent one, it has had more than the connect time-out.
  EXPECT_EQ(started->log_on("alice", kPassword, kBlock), "userdata-ok\n");
}

// A handshake that stalls held its place for the whole logon time-out (a
// minute): it has the connect time-out, like the connect line.
TEST(ConnectTimeout, StalledHandshakeIsEndedAfterTheConnectTimeout) {
  TransferServerOptions options;
  options.logon_timeout_seconds = 60;
  options.extra_arguments = {"--connect-timeout", "1"};
  TransferServerFixture server(options);
  LogonClient stalled(server.port());
  stalled.send("connect localhost pqz high\n");
  ASSERT_EQ(stalled.read_line(), "initiateSSLhandshake\n");
  // Half a ClientHello, then nothing.
  stalled.send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(FailedLogons, AddressOutOfTriesIsRefusedWithoutACheckWhileOthersLogOn) {
  TransferServerOptions options;
  options.extra_arguments = {"--max-failed-logons", "2", "--failed-logon-window", "3600"};
  TransferServerFixture server(options);
  // Logons that succeed take no try away.
  for (int i = 0; i < 3; ++i) {
    auto good = handshaken(server.port(), server.ca_file());
    EXPECT_EQ(good->log_on("alice", kPassword, kBlock), "userdata-ok\n") << i;
  }
  // A peer that got as far as the user line before the tries ran out.
  auto waiting = handshaken(server.port(), server.ca_file());
  waiting->send("user \"alice\" version=24\n");
  for (int i = 0; i < 3; ++i) waiting->read_line();

  for (const char* user : {"alice", "nobody"}) {
    auto failing = handshaken(server.port(), server.ca_file());
    EXPECT_EQ(failing->log_on(user, "guess", kBlock), "login rejected\n") << user;
  }
  // The right password no longer gets a check.
  waiting->send("userdata " + waiting->encrypt_password(kPassword) + "\n");
  EXPECT_EQ(waiting->read_line(), kOutOfTries);
  EXPECT_TRUE(waiting->closed_by_server());
  // A new connection from there is refused at its connect line, before TLS.
  LogonClient late(server.port());
  late.send("connect localhost pqz high\n");
  EXPECT_EQ(late.read_line(), kOutOfTries);
  EXPECT_TRUE(late.closed_by_server());

  auto other = handshaken(server.port(), server.ca_file(), "high", "127.0.0.2");
  EXPECT_EQ(other->log_on("alice", kPassword, kBlock), "userdata-ok\n");
}

TEST(FailedLogons, TriesComeBackWithTime) {
  TransferServerOptions options;
  options.extra_arguments = {"--max-failed-logons", "1", "--failed-logon-window", "0.2"};
  TransferServerFixture server(options);
  auto failing = handshaken(server.port(), server.ca_file());
  EXPECT_EQ(failing->log_on("alice", "guess", kBlock), "login rejected\n");
  EXPECT_TRUE(wait_until([&] {
    LogonClient client(server.port());
    client.send("connect localhost pqz high\n");
    if (client.read_line() != "initiateSSLhandshake\n" ||
        !client.start_tls("high", server.ca_file(), "localhost")) {
      return false;
    }
    return client.log_on("alice", kPassword, kBlock) == "userdata-ok\n";
  }));
}

}  // namespace
}  // namespace brevanto::test
