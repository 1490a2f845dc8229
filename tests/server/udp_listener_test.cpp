// The server's UDP side as a peer sees it from outside: which transport
// connects it answers, which it refuses with a transport reset, and the UDP
// data ports that only the address of their agent's control channel may take.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/data_ports.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A version-7 transport connect naming target host and port.
Bytes transport_connect(int version, int target_port, const std::string& target_host,
                        size_t size = 344) {
  Bytes b(344, 0);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>(version);
  b[2] = 1024 >> 8;  // payload 1024
  b[3] = 1024 & 0xff;
  b[7] = 1;    // initial sequence 1
  b[11] = 64;  // window 64
  b[19] = 0x02;
  b[22] = static_cast<uint8_t>(target_port >> 8);
  b[23] = static_cast<uint8_t>(target_port);
  memcpy(&b[152], target_host.data(), std::min<size_t>(target_host.size(), 127));
  memcpy(&b[280], "tag", 3);
  b.resize(size);
  return b;
}

// A raw UDP socket of 127.0.0.1 that sends one datagram to the server and
// reports the first answer (empty when none came within the bound).
Bytes first_answer(uint16_t server_port, const Bytes& datagram, int bound_ms = 3000) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_port);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Bytes answer(2048);
  pollfd p = {fd, POLLIN, 0};
  ssize_t n = poll(&p, 1, bound_ms) > 0 ? recv(fd, answer.data(), answer.size(), 0) : -1;
  close(fd);
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

TEST(UdpListener, AnswersOnlyConnectsForItsOwnPort) {
  TransferServerOptions options;
  options.relays = {"far.example=127.0.0.1:9"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  const int other = port == 65535 ? 65534 : port + 1;
  struct Case {
    const char* what;
    Bytes datagram;
    bool answered_with_connect;  // else a one-byte transport reset
  } cases[] = {
      {"its own port: the process controller answers", transport_connect(7, port, "localhost"), true},
      {"a port no agent announced", transport_connect(7, other, "localhost"), false},
      {"a server reached through a relay", transport_connect(7, port, "far.example"), false},
      {"an unsupported protocol version", transport_connect(2, port, "localhost", 3), false},
  };
  for (const Case& c : cases) {
    Bytes answer = first_answer(port, c.datagram);
    if (c.answered_with_connect) {
      ASSERT_GE(answer.size(), 344u) << c.what;
      EXPECT_EQ(answer[0], 0x80) << c.what;
      EXPECT_EQ(answer[19] & 0x01, 0x01) << c.what << ": the accepting side's flag";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[280])), "tag") << c.what;
    } else {
      EXPECT_EQ(answer, Bytes{0x86}) << c.what;
    }
  }
}

TEST(UdpListener, AShortConnectGetsNoAnswerAtAll) {
  TransferServerFixture server;
  EXPECT_TRUE(first_answer(server.port(), transport_connect(7, server.port(), "localhost", 343), 300)
                  .empty());
}

// A UDP data channel never logs on: only the address of the agent's control
// channel may take the port, once.
TEST(UdpDataPorts, OnlyTheControlChannelsAddressTakesAPortAndOnlyOnce) {
  server::DataPorts ports(1024, 1025);
  auto ticket = std::make_shared<server::TransferTicket>("alice", "/nowhere", server::TransferProfile{});
  ticket->set_peer("127.0.0.1", server::EncryptionMode::high);
  // The server's own port is never announced.
  int port = ports.announce(ticket, 1024);
  EXPECT_EQ(port, 1025);
  std::string why;
  EXPECT_EQ(ports.claim_from_peer(port, "127.0.0.2", &why), nullptr);
  EXPECT_NE(why.find("1025"), std::string::npos) << why;
  EXPECT_TRUE(ports.has(port)) << "a wrong address must not use the port up";
  EXPECT_EQ(ports.claim_from_peer(port, "127.0.0.1", &why), ticket);
  EXPECT_FALSE(ports.has(port));
  EXPECT_EQ(ports.claim_from_peer(port, "127.0.0.1", &why), nullptr);
}

}  // namespace
}  // namespace brevanto::test
