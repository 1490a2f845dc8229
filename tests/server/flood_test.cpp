// The real server flooded from many loopback addresses (127.0.0.0/8 is all
// loopback) while a real user logs on: connections held idle, TLS handshakes
// left stalled, HTTP tunnel requests whose body never comes, password
// guesses from a new address each, and UDP transport connects that never
// answer. The per-address caps hold against each address; the server as a
// whole must still let the real user in, soon.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/logon_client.h"
#include "tests/server/udp_connect.h"
#include "tests/support/listeners.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

using Clock = std::chrono::steady_clock;

// 127.<b>.<c>.<d> as a number.
uint32_t address(int b, int c, int d) {
  return (127u << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
         static_cast<uint32_t>(d);
}

// One address that keeps `count` TCP connections open, sends `opening` on
// each and nothing more, and opens a new one whenever the server closes one
// (a moment later, so that the test machine keeps up).
void hold(uint16_t port, uint32_t from, int count, const std::string& opening,
          const std::atomic<bool>& stop, std::atomic<int>& opened) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<Clock::time_point> closed(fds.size());
  while (!stop) {
    for (size_t i = 0; i < fds.size(); ++i) {
      int& fd = fds[i];
      if (fd >= 0 || Clock::now() - closed[i] < std::chrono::milliseconds(20)) continue;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in source = loopback(0, from), to = loopback(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      ++opened;
    }
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      char scratch[4096];
      if (::recv(fds[i], scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
      ::close(fds[i]);
      fds[i] = -1;
      closed[i] = Clock::now();
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Logs on with a wrong password from a new address every time.
void guess(uint16_t port, const std::filesystem::path& ca, int thread,
           const std::atomic<bool>& stop, std::atomic<int>& guesses) {
  for (int n = 1; !stop; ++n) {
    std::string source = "127.2." + std::to_string(thread) + "." + std::to_string(n % 250 + 1);
    try {
      LogonClient c(port, source);
      c.send("connect localhost pqz high\n");
      if (c.read_line() != "initiateSSLhandshake\n" || !c.start_tls("high", ca, "localhost"))
        continue;
      c.log_on("mallory" + std::to_string(n), "guess", "os.name=Linux\\n");
      ++guesses;
    } catch (const std::exception&) {
    }
  }
}

// UDP transport connects from `count` addresses whose sockets stay open and
// never answer, sent again every half second.
void udp_silent(uint16_t port, int count, const std::atomic<bool>& stop) {
  const std::vector<uint8_t> connect = transport_connect(7, port, "localhost");
  std::vector<int> fds;
  for (int i = 1; i <= count; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = loopback(0, address(3, 0, i));
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    fds.push_back(fd);
  }
  sockaddr_in to = loopback(port);
  while (!stop) {
    for (int fd : fds)
      ::sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Answers are read and dropped, never answered.
    auto next = Clock::now() + std::chrono::milliseconds(500);
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    while (!stop && Clock::now() < next) {
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (auto& p : polled) {
        uint8_t scratch[2048];
        if (p.revents) ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      }
    }
  }
  for (int fd : fds) ::close(fd);
}

TEST(Flood, ARealUserLogsOnWhileManyAddressesHoldStallAndGuess) {
  TransferServerOptions options;
  options.log_level = "warning";
  // Checking an unknown user costs what a real password check costs.
  options.extra_arguments = {"--iterations", "200000"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, guesses{0};
  std::vector<std::thread> flood;
  const std::string stalled_tls = "connect localhost pqz high\n";
  const std::string bodiless_post =
      "POST /brevanto/tunnel/v2/http?unique=1 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
  // Ten addresses at their cap of 20: twice what the server serves at once.
  for (int i = 1; i <= 5; ++i)
    flood.emplace_back(hold, port, address(1, 1, i), 20, "", std::cref(stop), std::ref(opened));
  for (int i = 1; i <= 3; ++i)
    flood.emplace_back(hold, port, address(1, 2, i), 20, stalled_tls, std::cref(stop),
                       std::ref(opened));
  for (int i = 1; i <= 2; ++i)
    flood.emplace_back(hold, port, address(1, 3, i), 20, bodiless_post, std::cref(stop),
                       std::ref(opened));
  for (int i = 1; i <= 4; ++i)
    flood.emplace_back(guess, port, server.ca_file(), i, std::cref(stop), std::ref(guesses));
  flood.emplace_back(udp_silent, port, 64, std::cref(stop));
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::thread>& flood;
    ~Stop() {
      stop = true;
      for (auto& t : flood) t.join();
    }
  } stopper{stop, flood};
  // The flood has taken every place a few addresses could hold, and more.
  ASSERT_TRUE(wait_until([&] { return opened >= 200; })) << opened << " connections";

  // The real user, from an address of its own, tries again a second after a
  // refusal, as the engine does, five times at most.
  const auto started = Clock::now();
  std::string outcome, refusals;
  int tries = 0;
  while (outcome != "userdata-ok\n" && tries < 5) {
    if (tries++ > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    try {
      LogonClient real(port);
      real.send("connect localhost pqz high\n");
      outcome = real.read_line();
      if (outcome == "initiateSSLhandshake\n")
        outcome = real.start_tls("high", server.ca_file(), "localhost")
                      ? real.log_on("alice", "alice-password", "os.name=Linux\\n")
                      : "handshake failed\n";
    } catch (const std::exception& e) {
      outcome = std::string(e.what()) + "\n";
    }
    if (outcome != "userdata-ok\n") refusals += outcome;
  }
  const auto took = Clock::now() - started;
  EXPECT_EQ(outcome, "userdata-ok\n") << tries << " tries:\n" << refusals;
  // Its password check waits its turn behind the guesses, bounded.
  EXPECT_LT(took, std::chrono::seconds(20))
      << tries << " tries in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms:\n"
      << refusals;

  // A UDP session of the real user's is answered too.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::vector<uint8_t> connect = transport_connect(7, port, "localhost");
  sockaddr_in to = loopback(port);
  bool answered = false;
  // The engine repeats its connect until answered.
  for (int i = 0; i < 10 && !answered; ++i) {
    ::sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p = {fd, POLLIN, 0};
    uint8_t answer[2048];
    answered = ::poll(&p, 1, 1000) == 1 && ::recv(fd, answer, sizeof answer, 0) >= 344 &&
               answer[0] == 0x80;
  }
  ::close(fd);
  EXPECT_TRUE(answered) << "no UDP session for the real user";
  // The guesses are checked meanwhile, a few at a time.
  EXPECT_TRUE(wait_until([&] { return guesses >= 4; })) << guesses << " guesses";
}

// A new address for every guess is not slowed by the failed logons of its
// address: the server bounds the checks as a whole. Beyond the checks
// running and the few waiting their turn, a check is refused at once, and
// that refusal costs the address no try.
TEST(Flood, PasswordChecksBeyondTheLineAreRefusedAtOnceWithoutCostingATry) {
  TransferServerOptions options;
  // Room for every guess before its logon: the places are not what is tried here.
  options.extra_arguments = {"--iterations",        "300000", "--max-password-checks", "1",
                             "--max-failed-logons", "1",      "--max-startups",        "50"};
  TransferServerFixture server(options);
  constexpr int kGuesses = 12;
  constexpr int kLine = 1 + 4;  // one running, four waiting (PasswordChecks::kWaitingPerSlot)
  std::vector<std::unique_ptr<LogonClient>> clients;
  std::vector<std::string> sources;
  for (int i = 1; i <= kGuesses; ++i) {
    sources.push_back("127.5.0." + std::to_string(i));
    clients.push_back(handshaken(server.port(), server.ca_file(), "high", sources.back()));
    clients.back()->send("user \"mallory\" version=24\n");
    for (int answer = 0; answer < 3; ++answer) clients.back()->read_line();
  }
  // Every guess reaches its check at once.
  for (auto& c : clients)
    c->send(pqz_param_lines("os.name=Linux\\n") + "userdata " + c->encrypt_password("guess") +
            "\n");
  int rejected = 0;
  std::vector<size_t> busy;
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string result = clients[i]->read_line();
    if (result == "login rejected\n") {
      ++rejected;
    } else {
      EXPECT_EQ(result, "xvq_pc: the server is busy; try again later\n");
      busy.push_back(i);
    }
  }
  EXPECT_LE(rejected, kLine);
  EXPECT_GE(static_cast<int>(busy.size()), kGuesses - kLine);
  // The address refused as busy still has its one try.
  ASSERT_FALSE(busy.empty());
  auto again = handshaken(server.port(), server.ca_file(), "high", sources[busy.front()]);
  EXPECT_EQ(again->log_on("alice", "alice-password", "os.name=Linux\\n"), "userdata-ok\n");
}

}  // namespace
}  // namespace brevanto::test
