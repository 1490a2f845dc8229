// The link emulator between two network namespaces: its delay, rate and loss
// take effect on real sockets. Only lower bounds of time are checked (the
// emulator can never deliver faster than it was told), so a loaded machine
// cannot make these tests fail.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"
#include "tests/support/command_line_answers.h"
#include "tests/support/emulated_link.h"

namespace {

using Clock = std::chrono::steady_clock;

// One emulated link for one test: brought up in the constructor, down in the destructor.
class EmulatedLink : public brevanto::test::EmulatedLink {
 public:
  explicit EmulatedLink(const std::vector<std::string>& settings)
      : brevanto::test::EmulatedLink(BREVANTO_LINK_SCRIPT, BREVANTO_LINK_EMULATOR, settings) {}
};

std::string skip_reason() { return brevanto::test::EmulatedLink::skip_reason(); }

struct sockaddr_in address_of(const std::string& ip, int port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LinkEmulator, DelayAndRateHoldForATcpTransfer) {
  std::string skip = skip_reason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EmulatedLink link({"--rate", "16mbit", "--delay", "30ms"});
  ASSERT_TRUE(link.up());
  int server = link.socket_in("b", SOCK_STREAM);
  int client = link.socket_in("a", SOCK_STREAM);
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  struct sockaddr_in any = address_of(link.address_b(), 0);
  ASSERT_EQ(bind(server, (struct sockaddr*)&any, sizeof any), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof any;
  getsockname(server, (struct sockaddr*)&any, &len);

  const size_t total = 1 << 20;
  size_t received = 0;
  std::thread reader([&] {
    int peer = accept(server, nullptr, nullptr);
    std::vector<char> buffer(65536);
    for (;;) {
      struct pollfd p = {peer, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;  // bounded: a stuck link fails the test
      ssize_t n = read(peer, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += (size_t)n;
    }
    close(peer);
  });
  auto start = Clock::now();
  struct sockaddr_in target = address_of(link.address_b(), ntohs(any.sin_port));
  ASSERT_EQ(connect(client, (struct sockaddr*)&target, sizeof target), 0);
  double handshake = seconds_since(start);
  std::vector<char> data(total, 'x');
  size_t sent = 0;
  start = Clock::now();
  while (sent < total) {
    ssize_t n = write(client, data.data() + sent, total - sent);
    ASSERT_GT(n, 0);
    sent += (size_t)n;
  }
  shutdown(client, SHUT_WR);
  reader.join();
  double transfer = seconds_since(start);
  close(client);
  close(server);
  EXPECT_EQ(received, total);
  // One round trip is two one-way delays.
  EXPECT_GE(handshake, 0.060);
  // 1 MiB at 16 Mbit/s takes at least 0.52 s on the wire.
  EXPECT_GE(transfer, 0.52);
}

TEST(LinkEmulator, LossAppliesPerDirection) {
  std::string skip = skip_reason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EmulatedLink link({"--loss-ab", "100", "--loss-ba", "0", "--delay", "1ms"});
  ASSERT_TRUE(link.up());
  int a = link.socket_in("a", SOCK_DGRAM);
  int b = link.socket_in("b", SOCK_DGRAM);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct sockaddr_in at_a = address_of(link.address_a(), 0), at_b = address_of(link.address_b(), 0);
  ASSERT_EQ(bind(a, (struct sockaddr*)&at_a, sizeof at_a), 0);
  ASSERT_EQ(bind(b, (struct sockaddr*)&at_b, sizeof at_b), 0);
  socklen_t len = sizeof at_a;
  getsockname(a, (struct sockaddr*)&at_a, &len);
  len = sizeof at_b;
  getsockname(b, (struct sockaddr*)&at_b, &len);

  const int count = 20;
  for (int i = 0; i < count; i++) {
    sendto(a, "ab", 2, 0, (struct sockaddr*)&at_b, sizeof at_b);
    sendto(b, "ba", 2, 0, (struct sockaddr*)&at_a, sizeof at_a);
  }
  auto receive_all = [](int fd, int timeout_ms) {
    int got = 0;
    char byte[8];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0 && recv(fd, byte, sizeof byte, 0) > 0) got++;
    return got;
  };
  // b->a arrives in full; a->b is lost on the wire, so b never hears anything.
  EXPECT_EQ(receive_all(a, 2000), count);
  EXPECT_EQ(receive_all(b, 200), 0);
  close(a);
  close(b);
}

}  // namespace

TEST(LinkEmulatorProgram, AnswersHelpAndVersionAndRefusesWhatItDoesNotKnowWithoutRoot) {
  brevanto::test::expect_command_line_answers(
      BREVANTO_LINK_EMULATOR,
      {
          {{"--help"}, 0, "^usage: brevanto-link-emulator --dev-a NAME --dev-b NAME"},
          {{"--version"}, 0, "^brevanto-link-emulator [0-9]+(\\.[0-9]+)*\n$"},
          {{"--colour", "red"}, 2, "^brevanto-link-emulator: bad option --colour red\n"},
      });
}
