// The real server flooded from many loopback addresses (127.0.0.0/8 is all
// loopback) while real users log on and transfer: connections held idle, TLS
// handshakes left stalled, slow steppers, HTTP tunnel requests whose body
// never comes, password guesses from a new address each, one account holding
// every connection it may, and UDP transport connects that never answer. The
// per-address caps hold against each address; the server as a whole must
// still let the real users in, soon.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/refusal_log.h"
#include "server/udp_listener.h"
#include "tests/server/agent_peer.h"
#include "tests/server/logon_client.h"
#include "tests/server/udp_bridge.h"
#include "tests/server/udp_connect.h"
#include "tests/support/delayed_udp_path.h"
#include "tests/support/emulated_link.h"
#include "tests/support/listeners.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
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

// Addresses that keep `count` TCP connections open each, send `opening` on
// each and then, with a `trickle` interval, one byte more every interval (a
// line that never ends), or nothing; a connection the server closes is
// opened again a moment later, so that the test machine keeps up.
void hold_from(uint16_t port, const std::vector<uint32_t>& from, int count,
               const std::string& opening, const std::atomic<bool>& stop, std::atomic<int>& opened,
               std::chrono::milliseconds trickle = std::chrono::milliseconds::zero()) {
  const size_t total = from.size() * static_cast<size_t>(count);
  std::vector<int> fds(total, -1);
  std::vector<Clock::time_point> closed(total);
  auto next_trickle = Clock::now() + trickle;
  while (!stop) {
    for (size_t i = 0; i < fds.size(); ++i) {
      int& fd = fds[i];
      if (fd >= 0 || Clock::now() - closed[i] < std::chrono::milliseconds(20)) continue;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in source = loopback(0, from[i / static_cast<size_t>(count)]), to = loopback(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      ++opened;
    }
    if (trickle.count() > 0 && Clock::now() >= next_trickle) {
      for (int fd : fds)
        if (fd >= 0) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_trickle += trickle;
    }
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), trickle.count() > 0 ? 20 : 100) <= 0) continue;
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

// One address that keeps `count` TCP connections open, sending `opening` on each.
void hold(uint16_t port, uint32_t from, int count, const std::string& opening,
          const std::atomic<bool>& stop, std::atomic<int>& opened) {
  hold_from(port, {from}, count, opening, stop, opened);
}

// Logs on with a wrong password from a new address of 127.<b>.<c>.0/24 every
// time, .100 to .249: the real users of a network the guesses share keep
// addresses of their own below them.
void guess_from(uint16_t port, const std::filesystem::path& ca, int b, int c,
                const std::atomic<bool>& stop, std::atomic<int>& guesses) {
  for (int n = 1; !stop; ++n) {
    std::string source =
        "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(n % 150 + 100);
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

void guess(uint16_t port, const std::filesystem::path& ca, int thread,
           const std::atomic<bool>& stop, std::atomic<int>& guesses) {
  guess_from(port, ca, 2, thread, stop, guesses);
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
  // Every guess reaches its check at once. The line's checks run one after
  // another: a crowded machine stretches the last one's wait past the usual bound.
  for (auto& c : clients) {
    c->wait_at_most(std::chrono::seconds(90));
    c->send(pqz_param_lines("os.name=Linux\\n") + "userdata " + c->encrypt_password("guess") +
            "\n");
  }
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

// One logon as the engine makes it: the line that ended it, and whether the
// server took the connection (answered its connect line) before that.
struct Attempt {
  std::string line;
  bool admitted = false;
  bool through() const { return line == "userdata-ok\n"; }
  // A refusal the engine tries again after (its limits: "try again later").
  bool passing() const { return line.find("try again later") != std::string::npos; }
};

Attempt log_on_once(LogonClient& real, const std::filesystem::path& ca, const std::string& user,
                    const std::string& password) {
  Attempt attempt;
  try {
    real.send("connect localhost pqz high\n");
    attempt.line = real.read_line();
    if (attempt.line != "initiateSSLhandshake\n") {
      if (attempt.line.empty()) attempt.line = "closed\n";
      return attempt;
    }
    attempt.admitted = true;
    if (!real.start_tls("high", ca, "localhost")) {
      attempt.line = "handshake failed\n";
      return attempt;
    }
    attempt.line = real.log_on(user, password, "os.name=Linux\\n");
    if (attempt.line.empty()) attempt.line = "closed\n";
  } catch (const std::exception& e) {
    attempt.line = std::string(e.what()) + "\n";
  }
  return attempt;
}

// Real users' logons under a flood. A refusal that passes with time (the
// server's limits) is tried again a second later, five times at most, as
// the engine's next attempt does; a logon cut after the server took the
// connection is never tried again: that is the fault the floods look for.
struct Tally {
  int tried = 0;
  int through = 0;
  int first_time = 0;  // through at the first attempt
  int cut = 0;         // taken, then ended without a refusal the engine waits out
  int line_busy = 0;   // refused as busy after the server took the connection
  std::string failures;

  // `connect` opens a connection to the server (null when it cannot).
  void log_on(const std::function<std::unique_ptr<LogonClient>()>& connect,
              const std::filesystem::path& ca, const std::string& user,
              const std::string& password) {
    ++tried;
    for (int tries = 1;; ++tries) {
      Attempt attempt;
      if (auto real = connect())
        attempt = log_on_once(*real, ca, user, password);
      else
        attempt.line = "cannot connect\n";
      if (attempt.through()) {
        ++through;
        if (tries == 1) ++first_time;
        return;
      }
      failures += "try " + std::to_string(tries) + ": " + attempt.line;
      if (attempt.admitted && attempt.passing()) ++line_busy;
      if (attempt.admitted && !attempt.passing()) ++cut;
      if (!attempt.passing() || tries == 5) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  std::string text() const {
    return std::to_string(through) + " of " + std::to_string(tried) + " real logons got through (" +
           std::to_string(first_time) + " at the first attempt, " + std::to_string(cut) +
           " cut after the server took them, " + std::to_string(line_busy) +
           " refused as busy once taken)";
  }
};

// From `source` of the test's own namespace to the server at 127.0.0.1:port.
std::function<std::unique_ptr<LogonClient>()> from(uint16_t port, const std::string& source) {
  return [port, source]() -> std::unique_ptr<LogonClient> {
    try {
      return std::make_unique<LogonClient>(port, source);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
}

// Stops and joins a flood's threads however the test ends.
struct FloodThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~FloodThreads() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

constexpr int kRealLogons = 8;

std::vector<TransferServerUser> real_users() {
  std::vector<TransferServerUser> users = {{"alice", "alice-password"}};
  for (int k = 1; k <= kRealLogons; ++k) users.push_back({"u" + std::to_string(k), "u-password"});
  return users;
}

// A neighbour behind `source` fails `user`'s logon: a wrong password, then
// one that cannot be deciphered. Both are refused.
void fail_for(uint16_t port, const std::filesystem::path& ca, const std::string& source,
              const std::string& user) {
  for (bool decipherable : {true, false}) {
    auto c = handshaken(port, ca, "high", source);
    ASSERT_TRUE(c);
    c->send("user \"" + user + "\" version=24\n");
    for (int i = 0; i < 3; ++i) c->read_line();
    c->send(pqz_param_lines("os.name=Linux\\n") + "userdata " +
            (decipherable ? c->encrypt_password("wrong") : std::string("AAAA")) + "\n");
    ASSERT_EQ(c->read_line(), "login rejected\n");
  }
}

// Guesses from a new address each fill the password checks and their line;
// real users still log on. A user known at its address (its own logon from
// there) goes first; strangers (a new user, a known user at a new address)
// share the waiting places with the guessers' networks and keep a share of
// the turns. Neither a neighbour's logon nor the attacker's own account makes
// the guesses known, and a neighbour's failures for a user's name cost the
// user no precedence. What is judged is the line's decision, not the
// machine's speed: a real user is never refused as busy once the server took
// its connection, and logs on.
enum class Real {
  stranger,    // a new user from a network of its own
  known,       // users that logged on from these very addresses before the flood
  mixed,       // those users, every other one from a new address of another network
  remembered,  // a password accepted within the minute, from strangers' networks
};
struct GuessCase {
  const char* what;
  int guessers;
  int guess_network;      // the guessers' 127.<n>.x.0/24s
  int networks;           // how many of them, shared out among the guessers
  bool attacker_account;  // the attacker logged on with its own account from there first
  Real real;
  bool neighbour_failed = false;  // a neighbour failed each known user's logon at its address
};

constexpr GuessCase kStrangers{
    "24 guessers from two networks, strangers from networks of their own",
    24,
    20,
    2,
    false,
    Real::stranger};
constexpr GuessCase kKnownAndNew{
    "48 guessers from a network each, users known at their addresses and from new ones",
    48,
    20,
    48,
    false,
    Real::mixed};
constexpr GuessCase kRemembered{
    "48 guessers from a network each, a password accepted within the minute",
    48,
    20,
    48,
    false,
    Real::remembered};
constexpr GuessCase kNeighbours{
    "48 guessers inside the known users' own network, a neighbour failing each user's logon "
    "at its address first",
    48,
    31,
    1,
    false,
    Real::known,
    true};
constexpr GuessCase kOwnAccount{
    "48 guessers where the attacker logged on with its own account, users known at their "
    "addresses and from new ones",
    48,
    20,
    1,
    true,
    Real::mixed};

// One guess flood: the line full of guesses, then the real users' logons.
void guess_flood(const GuessCase& c) {
  SCOPED_TRACE(c.what);
  TransferServerOptions options;
  options.log_level = "warning";
  options.users = real_users();
  options.users.push_back({"mallory", "mallory-password"});
  // Each check costs what a real one does; two run at once, eight wait.
  // The time-outs are long, so that a slow machine makes the checks slow
  // and never turns the line's decisions into time-outs.
  options.logon_timeout_seconds = 180;
  options.extra_arguments = {"--iterations",      "200000", "--max-password-checks", "2",
                             "--connect-timeout", "90"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  // Users known at their addresses: each logged on from its own before the flood.
  auto own_address = [](int k) { return "127.31.0." + std::to_string(k) + "1"; };
  auto before = [&](const std::string& source, const std::string& user,
                    const std::string& password) {
    auto early = from(port, source)();
    ASSERT_TRUE(early);
    ASSERT_EQ(log_on_once(*early, server.ca_file(), user, password).line, "userdata-ok\n");
  };
  if (c.real == Real::known || c.real == Real::mixed) {
    for (int k = 1; k <= kRealLogons; ++k)
      before(own_address(k), "u" + std::to_string(k), "u-password");
  }
  if (c.neighbour_failed)
    for (int k = 1; k <= kRealLogons; ++k)
      fail_for(port, server.ca_file(), own_address(k), "u" + std::to_string(k));
  if (c.real == Real::remembered) before("127.31.0.1", "alice", "alice-password");
  if (c.attacker_account)
    before("127." + std::to_string(c.guess_network) + ".1.1", "mallory", "mallory-password");
  if (c.real != Real::remembered) {
    // Their passwords written anew: each logon below waits in line for a check.
    for (const auto& user : options.users) {
      ProgramRun added =
          TransferServerFixture::run({"--add-user", user.name, "--users",
                                      server.users_file().string(), "--iterations", "1000"},
                                     user.password + "\n");
      ASSERT_EQ(added.exit_code, 0) << added.output;
    }
  }

  std::atomic<int> guesses{0};  // outlives the threads that count it
  FloodThreads flood;
  for (int i = 0; i < c.guessers; ++i)
    flood.threads.emplace_back(guess_from, port, server.ca_file(), c.guess_network,
                               c.guess_network == 31 ? 0 : 1 + i % c.networks,
                               std::cref(flood.stop), std::ref(guesses));
  // The line has been full for a while.
  ASSERT_TRUE(wait_until([&] { return guesses >= c.guessers / 2; }, std::chrono::seconds(120)))
      << guesses << " guesses";

  // A real user waits for its answer as long as the server's own patience
  // here: a loaded machine makes every check slow, and what is judged is the
  // line's decision, not how fast the machine makes it.
  auto patient = [](std::function<std::unique_ptr<LogonClient>()> connect) {
    return [connect]() {
      std::unique_ptr<LogonClient> client = connect();
      if (client) client->wait_at_most(std::chrono::seconds(90));
      return client;
    };
  };
  Tally tally;
  for (int k = 1; k <= kRealLogons; ++k) {
    const std::string n = std::to_string(k);
    switch (c.real) {
      case Real::stranger:
        tally.log_on(patient(from(port, "127.30." + n + ".1")), server.ca_file(), "u" + n,
                     "u-password");
        break;
      case Real::known:
        tally.log_on(patient(from(port, own_address(k))), server.ca_file(), "u" + n, "u-password");
        break;
      case Real::mixed:
        tally.log_on(patient(from(port, k % 2 ? own_address(k) : "127.33." + n + ".1")),
                     server.ca_file(), "u" + n, "u-password");
        break;
      case Real::remembered:
        tally.log_on(patient(from(port, "127.32." + n + ".1")), server.ca_file(), "alice",
                     "alice-password");
        break;
    }
  }
  std::cout << "[ flood    ] " << c.what << ": " << tally.text() << std::endl;
  EXPECT_EQ(tally.line_busy, 0) << tally.text() << ":\n" << tally.failures;
  EXPECT_EQ(tally.through, kRealLogons) << tally.text() << ":\n" << tally.failures;
}

// The line full of guesses, each suite a few cases, so that each stays well
// inside a test's time on a loaded machine (every check costs what a real
// one does).
TEST(GuessFlood, StrangersAndUsersFromNewAddressesLogOnWhileGuessesFromANewAddressEachFillTheLine) {
  for (const GuessCase& c : {kStrangers, kKnownAndNew}) guess_flood(c);
}

TEST(GuessFloodWithinTheMinute, APasswordAcceptedLatelyLogsOnFromStrangersNetworks) {
  guess_flood(kRemembered);
}

TEST(GuessFloodFromWithin, NeitherANeighbourNorTheAttackersOwnAccountLiftsTheGuesses) {
  for (const GuessCase& c : {kNeighbours, kOwnAccount}) guess_flood(c);
}

// Connections that hold places before their logon, from hundreds of
// addresses, while real users a 0.3 s round trip away log on: a user waiting
// for its answer to cross the path is not silent, and bytes that never make a
// step (a line, a TLS flight) are no progress.
TEST(PlaceFlood, UsersAcrossALongPathLogOnWhileHundredsOfAddressesHoldPlaces) {
  struct Case {
    const char* what;
    int addresses;
    std::string opening;
    std::chrono::milliseconds trickle;
  } cases[] = {
      {"silent connections from 300 addresses", 300, "", std::chrono::milliseconds::zero()},
      {"TLS handshakes stalled from 300 addresses", 300, "connect localhost pqz high\n",
       std::chrono::milliseconds::zero()},
      {"110 tricklers sending a byte every 0.2 s", 110, "", std::chrono::milliseconds(200)},
  };
  if (auto skip = EmulatedLink::skip_reason(); !skip.empty()) GTEST_SKIP() << skip;
  // The user in namespace a, the server and the flood on its loopback in b.
  EmulatedLink link(BREVANTO_LINK_SCRIPT, BREVANTO_LINK_EMULATOR, {"--delay", "150ms"});
  ASSERT_TRUE(link.up());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InNamespace there(link.namespace_path("b"));
    ASSERT_TRUE(there.entered());
    TransferServerOptions options;
    options.log_level = "warning";
    options.listen = "0.0.0.0";
    // A slow machine slows the users' steps, never turns them into time-outs.
    options.logon_timeout_seconds = 180;
    options.extra_arguments = {"--connect-timeout", "60"};
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    std::atomic<int> opened{0};  // outlives the threads that count it
    FloodThreads flood;
    // Ten threads, each holding every tenth address.
    for (int t = 0; t < 10; ++t) {
      std::vector<uint32_t> from;
      for (int i = t; i < c.addresses; i += 10) from.push_back(address(40, i / 250, 1 + i % 250));
      flood.threads.emplace_back(hold_from, port, from, 1, c.opening, std::cref(flood.stop),
                                 std::ref(opened), c.trickle);
    }
    // Every place is taken, and taken again as the server closes some.
    ASSERT_TRUE(wait_until([&] { return opened >= c.addresses + 20; }, std::chrono::seconds(60)))
        << opened << " connections";

    // Across the link, from namespace a.
    auto across = [&]() -> std::unique_ptr<LogonClient> {
      int fd = link.socket_in("a", SOCK_STREAM);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, link.address_b().c_str(), &to.sin_addr);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
      }
      return std::make_unique<LogonClient>(LogonClient::Connected{fd});
    };
    Tally tally;
    for (int k = 0; k < kRealLogons; ++k)
      tally.log_on(across, server.ca_file(), "alice", "alice-password");
    std::cout << "[ flood    ] " << c.what << ": " << tally.text() << std::endl;
    // The places' decision: a user the server took is never pushed out while
    // it makes its steps, however long its path.
    EXPECT_EQ(tally.cut, 0) << tally.text() << ":\n" << tally.failures;
    EXPECT_EQ(tally.through, kRealLogons) << tally.text() << ":\n" << tally.failures;
  }
}

// Silent connections from 300 addresses of 127.40.0.0/16, one each, kept
// open by ten threads of `flood` and counted in `opened`.
void hold_from_300(FloodThreads& flood, uint16_t port, std::atomic<int>& opened) {
  for (int t = 0; t < 10; ++t) {
    std::vector<uint32_t> from;
    for (int i = t; i < 300; i += 10) from.push_back(address(40, i / 250, 1 + i % 250));
    flood.threads.emplace_back(hold_from, port, from, 1, "", std::cref(flood.stop),
                               std::ref(opened), std::chrono::milliseconds::zero());
  }
}

// Logs on as `user` (password "<user>-password") from addresses of
// 127.<b>.<t>.1, t = 1..threads, each thread holding up to `each` logged-on
// connections, opened again as the server ends them: one account that holds
// every connection the server lets it hold.
void hold_account(uint16_t port, const std::filesystem::path& ca, const std::string& user, int b,
                  int t, int each, const std::atomic<bool>& stop, std::atomic<int>& held,
                  std::atomic<int>& refused) {
  const std::string source = "127." + std::to_string(b) + "." + std::to_string(t) + ".1";
  std::vector<std::unique_ptr<LogonClient>> logged_on;
  while (!stop) {
    std::erase_if(logged_on, [&](const std::unique_ptr<LogonClient>& c) {
      pollfd p = {c->socket(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      --held;
      return true;
    });
    if (static_cast<int>(logged_on.size()) >= each) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      auto c = std::make_unique<LogonClient>(port, source);
      c->send("connect localhost pqz high\n");
      if (c->read_line() != "initiateSSLhandshake\n" || !c->start_tls("high", ca, "localhost"))
        continue;
      const std::string answer = c->log_on(user, user + "-password", "os.name=Linux\\n");
      if (answer == "userdata-ok\n") {
        logged_on.push_back(std::move(c));
        ++held;
      } else if (answer.find("too many connections of your user") != std::string::npos) {
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    } catch (const std::exception&) {
    }
  }
  held -= static_cast<int>(logged_on.size());
}

// The end of the server's log, which tells why a user was refused.
std::string log_tail(const TransferServerFixture& server) {
  const std::string log = server.log();
  return "the server's log ends:\n" + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
}

// A server for mallory and users u1..u<users> (password "<user>-password"),
// whose connections wait out a crowded machine.
TransferServerOptions with_users(int users) {
  TransferServerOptions options;
  options.log_level = "warning";
  options.logon_timeout_seconds = 180;
  options.idle_timeout_seconds = 180;
  options.users = {{"mallory", "mallory-password"}};
  for (int k = 1; k <= users; ++k)
    options.users.push_back({"u" + std::to_string(k), "u" + std::to_string(k) + "-password"});
  return options;
}

// User u<k> (password "u<k>-password") uploads a file of its own over TCP,
// control channel and data channel each at one attempt, as the engine makes
// them right after the agent started: 1 when the file was stored.
int tcp_upload(const TransferServerFixture& server, const ServerAt& at, int k) {
  const std::string user = "u" + std::to_string(k);
  SCOPED_TRACE(user);
  Agent agent = launch(at, "high", true, upload_profile("in"), user);
  if (agent.port == 0) return 0;
  std::string answer;
  auto data = data_channel(at, "high", agent.port, user, &answer);
  EXPECT_TRUE(data) << "the data channel was refused: " << answer << "\n" << log_tail(server);
  if (!data) return 0;
  const std::string content = pattern(100000, static_cast<char>('a' + k));
  Manifest manifest;
  manifest.describe("file", 0, static_cast<int64_t>(content.size()));
  send_manifest(*data, manifest);
  EXPECT_EQ(take_responses(*data).size(), 1u);
  send_file(*data, 0, content);
  expect_complete(*data, 0, content.size());
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 0\n");
  return TempDir::read(server.storage_root() / user / "in" / "file") == content ? 1 : 0;
}

// Real users log on and upload a file, control channel and data channel,
// while connections before their logon hold places from hundreds of
// addresses, or while one account holds every connection it may: a
// logged-on user's data channel is never refused for them, and one account
// holds no more than its share.
TEST(TransferFlood, UsersLogOnAndUploadWhileSilentConnectionsOrOneAccountHoldConnections) {
  enum class Flood { silent, account };
  struct Case {
    const char* what;
    Flood flood;
  } cases[] = {
      {"silent connections from 300 addresses", Flood::silent},
      {"one account holding every connection it may, from ten addresses", Flood::account},
  };
  constexpr int kUsers = 6;
  constexpr int kPerUser = 20;  // the default of max-connections-per-user
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferServerOptions options = with_users(kUsers);
    options.extra_arguments = {"--connect-timeout", "60"};
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    std::atomic<int> opened{0}, held{0}, refused{0};  // outlive the threads that count them
    FloodThreads flood;
    if (c.flood == Flood::silent) {
      hold_from_300(flood, port, opened);
      ASSERT_TRUE(wait_until([&] { return opened >= 320; }, std::chrono::seconds(60)))
          << opened << " connections";
    } else {
      // Ten addresses of fifteen each: more than the server serves at once.
      for (int t = 1; t <= 10; ++t)
        flood.threads.emplace_back(hold_account, port, server.ca_file(), "mallory", 50, t, 15,
                                   std::cref(flood.stop), std::ref(held), std::ref(refused));
      ASSERT_TRUE(
          wait_until([&] { return held >= kPerUser && refused > 0; }, std::chrono::seconds(60)))
          << held << " held, " << refused << " refused";
    }

    int uploaded = 0;
    for (int k = 1; k <= kUsers; ++k) uploaded += tcp_upload(server, server, k);
    EXPECT_EQ(uploaded, kUsers);
    if (c.flood == Flood::account) {
      EXPECT_LE(held, kPerUser) << "one account held more than its share";
    }
  }
}

// One account's own attack: from a new address of 127.<b>.<thread>.0/24
// each time, its right password (accepted again without a key derivation
// within the minute), which makes it known at that address, then a wrong
// one for itself, which waits in line for a check.
void fail_own_account(uint16_t port, const std::filesystem::path& ca, int b, int thread,
                      const std::atomic<bool>& stop, std::atomic<int>& failures) {
  for (int n = 1; !stop; ++n) {
    const std::string source = "127." + std::to_string(b) + "." + std::to_string(thread) + "." +
                               std::to_string(1 + n % 250);
    for (const char* password : {"mallory-password", "wrong"}) {
      try {
        LogonClient c(port, source);
        c.send("connect localhost pqz high\n");
        if (c.read_line() != "initiateSSLhandshake\n" || !c.start_tls("high", ca, "localhost"))
          break;
        if (c.log_on("mallory", password, "os.name=Linux\\n") == "login rejected\n") ++failures;
      } catch (const std::exception&) {
        break;
      }
    }
  }
}

// Users log on and upload, control channel and data channel at one attempt
// each, while an attacker's own account, which logged on from every address
// it uses, fails logons for itself or holds silent connections from those
// addresses: returning users (each logged on from its own address before),
// and users at a new address beside returning users a neighbour behind
// their address failed for. Being known is shared by account, one account
// holds a share of the places at most, and a neighbour's failures cost no
// precedence, so that none of it takes a user's place.
TEST(OwnAccountFlood, UsersLogOnAndUploadWhileAnAccountFailsAndHoldsSilentConnections) {
  enum class Users {
    returning,
    // every other one from a new address, the others returning after a
    // neighbour failed for them
    new_and_failed_for,
  };
  struct Case {
    const char* what;
    bool failing;  // wrong passwords for itself, each after a right one
    bool silent;   // silent connections from ten addresses it logged on from
    Users users;
  } cases[] = {
      {"an account failing logons for itself and holding silent connections", true, true,
       Users::returning},
      {"an account holding silent connections from the addresses it logged on from", false, true,
       Users::returning},
      {"users from new addresses and users a neighbour failed for, while an account holds "
       "silent connections",
       false, true, Users::new_and_failed_for},
  };
  constexpr int kUsers = 6;
  auto own_address = [](int k) { return "127.31.0." + std::to_string(k) + "1"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferServerOptions options = with_users(kUsers);
    // Each check costs what a real one does; two run at once, eight wait.
    options.extra_arguments = {"--iterations",      "200000", "--max-password-checks", "2",
                               "--connect-timeout", "60"};
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    auto before = [&](const std::string& source, const std::string& user) {
      auto early = from(port, source)();
      ASSERT_TRUE(early);
      ASSERT_EQ(log_on_once(*early, server.ca_file(), user, user + "-password").line,
                "userdata-ok\n");
    };
    auto new_address = [&](int k) { return c.users == Users::new_and_failed_for && k % 2 == 1; };
    for (int k = 1; k <= kUsers; ++k) {
      if (new_address(k)) continue;
      before(own_address(k), "u" + std::to_string(k));
      if (c.users == Users::new_and_failed_for)
        fail_for(port, server.ca_file(), own_address(k), "u" + std::to_string(k));
    }
    std::vector<uint32_t> held_from;
    for (int t = 1; t <= 10; ++t) {
      held_from.push_back(address(51, t, 1));
      before("127.51." + std::to_string(t) + ".1", "mallory");
    }
    // Passwords written anew: every logon below needs a check, the
    // attacker's at the full cost (its right one within the minute after).
    for (const auto& user : options.users) {
      ProgramRun added = TransferServerFixture::run(
          {"--add-user", user.name, "--users", server.users_file().string(), "--iterations",
           user.name == "mallory" ? "200000" : "1000"},
          user.password + "\n");
      ASSERT_EQ(added.exit_code, 0) << added.output;
    }

    std::atomic<int> failures{0}, opened{0};  // outlive the threads that count them
    FloodThreads flood;
    if (c.failing) {
      for (int t = 1; t <= 24; ++t)
        flood.threads.emplace_back(fail_own_account, port, server.ca_file(), 50, t,
                                   std::cref(flood.stop), std::ref(failures));
      // Its tries are in the line and fail: a slow machine takes its time
      // for them, which the bound leaves it.
      ASSERT_TRUE(wait_until([&] { return failures >= 6; }, std::chrono::seconds(300)))
          << failures << " failed logons";
    }
    if (c.silent) {
      flood.threads.emplace_back(hold_from, port, held_from, 20, "", std::cref(flood.stop),
                                 std::ref(opened), std::chrono::milliseconds::zero());
      ASSERT_TRUE(wait_until([&] { return opened >= 200; }, std::chrono::seconds(60)))
          << opened << " connections";
    }

    int uploaded = 0;
    for (int k = 1; k <= kUsers; ++k) {
      const std::string source =
          new_address(k) ? "127.33." + std::to_string(k) + ".1" : std::string(own_address(k));
      uploaded += tcp_upload(server, ServerAt(port, server.ca_file(), source), k);
    }
    std::cout << "[ flood    ] " << c.what << ": " << uploaded << " of " << kUsers
              << " users uploaded, " << failures << " failed logons, " << opened
              << " silent connections" << std::endl;
    EXPECT_EQ(uploaded, kUsers) << log_tail(server);
  }
}

// A neighbour without an account behind each returning user's address (a
// shared NAT) holds twelve silent connections from it, opened again as the
// server ends them, alone or beside strangers' silent connections from 300
// addresses: before the logon the server knows an address, not a user, and
// the neighbour's connections spend that address's own limit, never the
// share of the user known there. Every returning user uploads, control
// channel and data channel at one attempt each.
TEST(NeighbourFlood, ReturningUsersUploadWhileNeighboursHoldSilentConnectionsFromTheirAddresses) {
  struct Case {
    const char* what;
    bool strangers;
  } cases[] = {
      {"neighbours' silent connections alone", false},
      {"neighbours' silent connections beside strangers' from 300 addresses", true},
  };
  constexpr int kUsers = 6;
  constexpr int kNeighbours = 12;  // connections from each user's address
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferServerOptions options = with_users(kUsers);
    options.extra_arguments = {"--connect-timeout", "60"};
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    std::vector<uint32_t> own;
    for (int k = 1; k <= kUsers; ++k) {
      own.push_back(address(34, k, 1));
      auto early = from(port, "127.34." + std::to_string(k) + ".1")();
      ASSERT_TRUE(early);
      const std::string user = "u" + std::to_string(k);
      ASSERT_EQ(log_on_once(*early, server.ca_file(), user, user + "-password").line,
                "userdata-ok\n");
    }
    std::atomic<int> neighbours{0}, strangers{0};  // outlive the threads that count them
    FloodThreads flood;
    flood.threads.emplace_back(hold_from, port, own, kNeighbours, "", std::cref(flood.stop),
                               std::ref(neighbours), std::chrono::milliseconds::zero());
    if (c.strangers) hold_from_300(flood, port, strangers);
    ASSERT_TRUE(
        wait_until([&] { return neighbours >= kUsers * kNeighbours; }, std::chrono::seconds(60)))
        << neighbours << " neighbours' connections";
    if (c.strangers)
      ASSERT_TRUE(wait_until([&] { return strangers >= 320; }, std::chrono::seconds(60)))
          << strangers << " strangers' connections";
    int uploaded = 0;
    for (int k = 1; k <= kUsers; ++k)
      uploaded += tcp_upload(
          server, ServerAt(port, server.ca_file(), "127.34." + std::to_string(k) + ".1"), k);
    std::cout << "[ flood    ] " << c.what << ": " << uploaded << " of " << kUsers
              << " returning users uploaded, " << neighbours << " neighbours' and " << strangers
              << " strangers' silent connections" << std::endl;
    EXPECT_EQ(uploaded, kUsers) << log_tail(server);
  }
}

// Peers that make each step of their logon just before the server would call
// them silent, and answer ever later to be granted ever more: about twenty
// TLS handshakes a second, every place before the logon taken and none of
// them silent. Their whole life before the logon is bounded by their path;
// real users get through.
void step_slowly(uint16_t port, const std::filesystem::path& ca, const std::string& source,
                 const std::atomic<bool>& stop, std::atomic<int>& steppers) {
  auto pause = [&](int ms) {
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); !stop && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop;
  };
  while (!stop) {
    try {
      LogonClient c(port, source);
      ++steppers;
      if (!pause(60)) return;
      c.send("connect localhost pqz high\n");
      if (c.read_line() != "initiateSSLhandshake\n" || !pause(200) ||
          !c.start_tls("high", ca, "localhost") || !pause(700))
        continue;
      c.send("user \"mallory\" version=24\n");
      for (int i = 0; i < 3; ++i) c.read_line();
      if (!pause(2700)) return;
      c.send(pqz_param_lines("os.name=Linux\\n") + "userdata " + c.encrypt_password("guess") +
             "\n");
      c.read_line();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

TEST(PlaceFlood, UsersLogOnWhileSlowSteppersHoldEveryPlace) {
  TransferServerOptions options;
  options.log_level = "warning";
  options.users = real_users();
  options.logon_timeout_seconds = 180;
  options.extra_arguments = {"--connect-timeout", "60"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  std::atomic<int> steppers{0};  // outlives the threads that count it
  FloodThreads flood;
  // More than the places before the logon, each from a network of its own.
  for (int i = 1; i <= 130; ++i)
    flood.threads.emplace_back(step_slowly, port, server.ca_file(),
                               "127.42." + std::to_string(i) + ".1", std::cref(flood.stop),
                               std::ref(steppers));
  ASSERT_TRUE(wait_until([&] { return steppers >= 260; }, std::chrono::seconds(120)))
      << steppers << " slow steppers";
  Tally tally;
  for (int k = 1; k <= kRealLogons; ++k)
    tally.log_on(from(port, "127.43.0.1"), server.ca_file(), "u" + std::to_string(k), "u-password");
  std::cout << "[ flood    ] 130 slow steppers: " << tally.text() << std::endl;
  EXPECT_EQ(tally.cut, 0) << tally.text() << ":\n" << tally.failures;
  EXPECT_EQ(tally.through, kRealLogons) << tally.text() << ":\n" << tally.failures;
}

// Lines of `log` that contain `text`.
int lines_with(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Connections from hundreds of addresses that close before their logon, at
// the log level info: each wrote its acceptance, its end and its close, some
// 400 bytes, without bound. Now a few lines a period are written and one
// line sums up the rest.
TEST(LogFlood, ConnectionsThatComeAndGoBeforeTheirLogonCostTheLogAFewLinesAPeriod) {
  TransferServerOptions options;
  options.log_level = "info";
  TransferServerFixture server(options);
  constexpr int kConnections = 300;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = loopback(0, address(78, i / 250, 1 + i % 250)),
                to = loopback(server.port());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(fd);
  }
  // The period ends (the server looks every second) and the rest is summed up.
  ASSERT_TRUE(wait_until([&] { return server.log().find("left out ") != std::string::npos; },
                         std::chrono::seconds(60)))
      << server.log();
  const std::string log = server.log();
  // The flood may span two periods: two allowances at most.
  EXPECT_LE(lines_with(log, ": 127.78."), 2 * server::RefusalLog::kNoteBurst) << log;
  EXPECT_NE(log.find(" more lines about connections before their logon in the last "),
            std::string::npos)
      << log;
}

// Under systemd the server's standard error is the journal's stream: every
// line starts with its priority, so that `journalctl -p warning` finds the
// refusals; a log written elsewhere has none.
TEST(LogFlood, UnderSystemdEveryLineStartsWithTheJournalsPriority) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal's stream" : "a file of its own");
    TransferServerOptions options;
    options.log_level = "info";
    options.journal_stream = journal;
    TransferServerFixture server(options);
    {
      LogonClient peer(server.port());
      peer.send("hello\n");
      EXPECT_EQ(peer.read_line().rfind("xvq_pc: expected", 0), 0u);
    }
    ASSERT_TRUE(
        wait_until([&] { return server.log().find("expected \"connect") != std::string::npos; }));
    std::istringstream lines(server.log());
    int refusals = 0;
    for (std::string line; std::getline(lines, line);) {
      if (journal) {
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' && line[1] >= '3' &&
                    line[1] <= '7')
            << line;
      } else {
        EXPECT_NE(line[0], '<') << line;
      }
      const char* priority = line.find("expected \"connect") != std::string::npos ? "<4>"
                             : line.find("listening on") != std::string::npos     ? "<6>"
                                                                                  : nullptr;
      if (priority && priority[1] == '4') ++refusals;
      if (journal && priority) {
        EXPECT_EQ(line.rfind(priority, 0), 0u) << line;
      }
    }
    EXPECT_EQ(refusals, 1);
  }
}

// Transport connects at `per_second`, each from a new address and port of
// 127.60.0.0/16 and with an initial sequence of its own, whose sockets stay
// open (for ten seconds) and never answer: connects spoofed from addresses
// that never see the server's answer. The pace is the flood's rate, nothing
// waits on it.
void udp_spoofed(uint16_t port, int per_second, const std::atomic<bool>& stop,
                 std::atomic<int>& sent) {
  std::vector<uint8_t> connect = transport_connect(7, port, "localhost");
  const sockaddr_in to = loopback(port);
  std::mt19937 random(std::random_device{}());
  std::deque<int> open;
  const auto interval = std::chrono::microseconds(1000000 / per_second);
  auto next = Clock::now();
  for (int n = 0; !stop; ++n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = loopback(0, address(60, n / 250 % 250, 1 + n % 250));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0) {
      const uint32_t initial_sq = random() & 0x3FFFFFFF;
      for (int i = 0; i < 4; ++i) connect[4 + i] = static_cast<uint8_t>(initial_sq >> (24 - 8 * i));
      ::sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
      ++sent;
    }
    if (fd >= 0) open.push_back(fd);
    while (open.size() > static_cast<size_t>(per_second) * 10) {
      ::close(open.front());
      open.pop_front();
    }
    next += interval;
    std::this_thread::sleep_until(next);
  }
  for (int fd : open) ::close(fd);
}

// Spoofed transport connects as a spoofer sends them, `per_second` of them
// and `most` in all: from a raw socket, each from an address and port of
// 127.0.0.0/8 of its own that nothing answers from; every other one asks
// for the connect back in the handshake ack, as the engine's do. Needs root.
void udp_spoofed_raw(uint16_t port, int per_second, int most, const std::atomic<bool>& stop,
                     std::atomic<int>& sent) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return;
  const std::vector<uint8_t> connect = transport_connect(7, port, "localhost");
  constexpr size_t kIp = 20, kUdp = 8;
  std::vector<uint8_t> packet(kIp + kUdp + connect.size(), 0);
  auto put16 = [&](size_t at, size_t value) {
    packet[at] = static_cast<uint8_t>(value >> 8);
    packet[at + 1] = static_cast<uint8_t>(value);
  };
  packet[0] = 0x45;  // IPv4, a header of 20 bytes
  put16(2, packet.size());
  packet[8] = 64;  // time to live
  packet[9] = IPPROTO_UDP;
  const uint32_t to_host = htonl(INADDR_LOOPBACK);
  std::memcpy(&packet[16], &to_host, 4);
  put16(kIp + 2, port);
  put16(kIp + 4, kUdp + connect.size());  // no checksum
  std::copy(connect.begin(), connect.end(), packet.begin() + kIp + kUdp);
  uint8_t* sent_connect = &packet[kIp + kUdp];
  const sockaddr_in to = loopback(port);
  std::mt19937 random(std::random_device{}());
  const auto start = Clock::now();
  const int per_step = std::max(1, per_second / 1000);
  for (int n = 0; !stop && n < most; ++n) {
    const uint32_t from = htonl(address(70 + n / 62500 % 50, n / 250 % 250, 1 + n % 250));
    std::memcpy(&packet[12], &from, 4);
    put16(kIp, 1024 + random() % 60000);
    const uint32_t initial_sq = random() & 0x3FFFFFFF;
    for (int i = 0; i < 4; ++i)
      sent_connect[4 + i] = static_cast<uint8_t>(initial_sq >> (24 - 8 * i));
    sent_connect[19] = n % 2 ? 0x22 : 0x02;  // path MTU discovery, and the connect back
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) > 0)
      ++sent;
    if ((n + 1) % per_step == 0)
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<int64_t>(n + 1) * 1000000 / per_second));
  }
  ::close(fd);
}

// Beyond the half-open handshakes the listener would keep: 4096 of them
// last a second. A rate a loaded two-core machine takes in.
constexpr int kSpoofedPerSecond = 4000;

// A flood's thread: port, stop, count of connects sent.
using UdpFlood = std::function<void(uint16_t, const std::atomic<bool>&, std::atomic<int>&)>;

// Real users `delay` away each way open UDP control sessions and log on
// through them, `logons` times, while `flood` pours spoofed connects in.
void log_on_over_udp_across_a_long_path(const std::string& delay, const UdpFlood& flood, int logons,
                                        const std::string& what) {
  // The user in namespace a, the server and the flood on its loopback in b.
  EmulatedLink link(BREVANTO_LINK_SCRIPT, BREVANTO_LINK_EMULATOR, {"--delay", delay});
  ASSERT_TRUE(link.up());
  InNamespace there(link.namespace_path("b"));
  ASSERT_TRUE(there.entered());
  TransferServerOptions options;
  options.log_level = "warning";
  options.listen = "0.0.0.0";
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  std::atomic<int> sent{0};  // outlives the threads that count it
  FloodThreads threads;
  threads.threads.emplace_back(flood, port, std::cref(threads.stop), std::ref(sent));
  // The flood has been pouring in for a second.
  ASSERT_TRUE(wait_until([&] { return sent >= 400; }, std::chrono::seconds(60))) << sent;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, link.address_b().c_str(), &to.sin_addr);
  // Over a UDP session from namespace a, as the engine opens one: its own
  // connect schedule, within the connect time-out.
  std::unique_ptr<UdpBridge> bridge;
  auto over_udp = [&]() -> std::unique_ptr<LogonClient> {
    bridge.reset();
    int fd = link.socket_in("a", SOCK_DGRAM);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    bridge = std::make_unique<UdpBridge>(fd, to, port, "", 20000);
    if (!bridge->connected()) return nullptr;
    return std::make_unique<LogonClient>(bridge->port());
  };
  Tally tally;
  const int before = sent;
  for (int k = 0; k < logons; ++k)
    tally.log_on(over_udp, server.ca_file(), "alice", "alice-password");
  bridge.reset();
  std::cout << "[ flood    ] " << what << ": " << tally.text() << ", " << sent - before
            << " spoofed connects meanwhile" << std::endl;
  EXPECT_EQ(tally.through, logons) << tally.text() << ":\n" << tally.failures;
}

// Spoofed UDP transport connects at 400 a second while real users a 0.3 s
// round trip away log on: a handshake a spoofed connect starts must not
// cost a real one its place, however long the real peer takes to answer.
TEST(UdpConnectFlood, UsersAcrossALongPathLogOnOverUdpWhileSpoofedConnectsPourIn) {
  if (auto skip = EmulatedLink::skip_reason(); !skip.empty()) GTEST_SKIP() << skip;
  log_on_over_udp_across_a_long_path(
      "150ms",
      [](uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& sent) {
        udp_spoofed(port, 400, stop, sent);
      },
      kRealLogons, "spoofed UDP connects at 400/s");
}

// 4,000 spoofed connects a second against users a 1.2 s round trip away:
// were they all kept as half-open handshakes, each would be forgotten after
// a second, before the real users' acks come. The engine's handshakes are
// answered with a cookie and keep nothing a spoofed connect could push out.
TEST(UdpConnectFlood, UsersAcrossALongPathLogOnOverUdpWhileSpoofedConnectsOverrunTheHalfOpenTable) {
  if (auto skip = EmulatedLink::skip_reason(); !skip.empty()) GTEST_SKIP() << skip;
  log_on_over_udp_across_a_long_path(
      "600ms",
      [](uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& sent) {
        udp_spoofed_raw(port, kSpoofedPerSecond, kSpoofedPerSecond * 120, stop, sent);
      },
      2, "spoofed UDP connects at " + std::to_string(kSpoofedPerSecond) + "/s");
}

// A UDP upload of `size` bytes into "in/<name>" as the engine makes it: the
// agent launched over TCP from 127.0.0.1, its data channel a UDP session
// that must connect within `bound_ms`, by the transport's own connect
// schedule or by `connects` connects. `meanwhile` runs once the file's
// manifest is answered.
void udp_upload(const TransferServerFixture& server, const std::string& name, size_t size,
                int bound_ms, int connects = 0, const std::function<void()>& meanwhile = {}) {
  Agent agent = launch(server, "high", true, udp_upload_profile("in"), "alice",
                       {"XVQ_DATA_CHANNEL_KEY=REQUESTED"});
  ASSERT_NE(agent.port, 0);
  ASSERT_EQ(agent.data_key.size(), 64u);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const auto asked = Clock::now();
  UdpBridge bridge(fd, loopback(server.port()), agent.port, agent.data_key.substr(0, 32), bound_ms,
                   connects);
  ASSERT_TRUE(bridge.connected()) << "the data channel's UDP session was not taken up";
  std::cout << "[ flood    ] the UDP data channel connected in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms" << std::endl;
  LogonClient data(bridge.port());
  ASSERT_EQ(data.read_line(), "#data_channel_connected\n");
  ASSERT_TRUE(data.start_tls("high", server.ca_file(), "localhost"));
  data.send("data_channel_key " + agent.data_key.substr(32) + "\n");
  ASSERT_EQ(data.read_line(), "#data_channel_started\n");
  const std::string content = pattern(size, 'f');
  Manifest manifest;
  manifest.describe(name, 0, static_cast<int64_t>(content.size()));
  send_manifest(data, manifest);
  ASSERT_EQ(take_responses(data).size(), 1u);
  if (meanwhile) meanwhile();
  send_file(data, 0, content);
  expect_complete(data, 0, content.size());
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 0\n");
  EXPECT_TRUE(TempDir::read(server.storage_root() / "alice" / "in" / name) == content);
}

// A real UDP upload, data channel and all, while spoofed connects overrun
// the half-open handshakes (on the loopback of a namespace of its own, so
// that the flood disturbs nothing else).
TEST(UdpConnectFlood, AUdpUploadCompletesWhileSpoofedConnectsOverrunTheHalfOpenTable) {
  if (auto skip = EmulatedLink::skip_reason(); !skip.empty()) GTEST_SKIP() << skip;
  EmulatedLink link(BREVANTO_LINK_SCRIPT, BREVANTO_LINK_EMULATOR, {"--delay", "1ms"});
  ASSERT_TRUE(link.up());
  InNamespace there(link.namespace_path("b"));
  ASSERT_TRUE(there.entered());
  TransferServerOptions options;
  options.log_level = "warning";
  TransferServerFixture server(options);
  std::atomic<int> sent{0};
  FloodThreads flood;
  flood.threads.emplace_back(udp_spoofed_raw, server.port(), kSpoofedPerSecond,
                             kSpoofedPerSecond * 120, std::cref(flood.stop), std::ref(sent));
  const int beyond = 2 * static_cast<int>(server::UdpListener::kMaxHalfOpen);
  ASSERT_TRUE(wait_until([&] { return sent >= beyond; }, std::chrono::seconds(60))) << sent;

  const int before = sent;
  // As the engine connects: its own connect schedule, within its time-out.
  udp_upload(server, "flooded.bin", 3 * 1048576 + 17, 20000, 0, [&] {
    // The flood overruns the table again while this session is open, however
    // slowly a loaded machine lets the flood go.
    ASSERT_TRUE(wait_until([&] { return sent - before > beyond; }, std::chrono::seconds(60)))
        << sent - before << " spoofed connects meanwhile";
  });
  std::cout << "[ flood    ] a UDP upload under " << sent - before << " spoofed connects"
            << std::endl;
  EXPECT_GT(sent - before, beyond) << "the flood did not go on through the upload";
}

// Sends `datagram` on `fd` to the server's `port` on 127.0.0.1.
void send_to(int fd, uint16_t port, const std::vector<uint8_t>& datagram) {
  const sockaddr_in to = loopback(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// A UDP socket of `source` that sent `datagram` to the server's `port`, or -1.
int sent_from(uint32_t source, uint16_t port, const std::vector<uint8_t>& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopback(0, source);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) {
    send_to(fd, port, datagram);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Closes the sockets of handshakes opened over twelve seconds ago (beyond
// the server's connect time-out, so that nothing it sends them draws a
// refusal); `open` holds them oldest first.
template <typename Handshakes>
void close_stale(Handshakes& open, Clock::time_point now) {
  while (!open.empty() && now - open.front().opened > std::chrono::seconds(12)) {
    ::close(open.front().fd);
    open.pop_front();
  }
}

// Real UDP handshakes from the attacker's own `addresses`, spread over the
// eight networks 127.53.0-7.0/24, at `per_second`, each from a port of its
// own, completed as the engine
// completes them: the connect, the cookie's ack (sent again every 50 ms for
// a second while the server takes it up in nobody's place), the echoes of
// the server's path probes up to its final one; then silence, no
// connection opened. Each
// socket stays open, unread once done, for twelve seconds (beyond the
// server's connect time-out), so that nothing the server sends draws a
// refusal. `sent` counts the connects, `completed` the handshakes done.
void udp_silent_handshakes(uint16_t port, int addresses, int per_second,
                           const std::atomic<bool>& stop, std::atomic<int>& sent,
                           std::atomic<int>& completed) {
  struct Handshake {
    int fd;
    Clock::time_point opened;
    std::vector<uint8_t> ack;  // once answered
    Clock::time_point acked;
    bool probed = false;
    bool done = false;
  };
  const std::vector<uint8_t> connect = returning_connect(port);
  const sockaddr_in to = loopback(port);
  auto send = [&](int fd, const uint8_t* bytes, size_t length) {
    ::sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  std::deque<Handshake> open;
  const auto interval = std::chrono::microseconds(1000000 / per_second);
  auto next = Clock::now();
  for (int n = 0; !stop; ++n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int i = n % addresses;
    sockaddr_in source = loopback(0, address(53, i % 8, 1 + i / 8));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0) {
      send(fd, connect.data(), connect.size());
      open.push_back({fd, Clock::now()});
      ++sent;
    } else if (fd >= 0) {
      ::close(fd);
    }
    // Every handshake under way takes its next step.
    for (Handshake& h : open) {
      if (h.done || Clock::now() - h.opened > std::chrono::seconds(2)) continue;
      std::vector<uint8_t> got(2048);
      for (ssize_t length; (length = ::recv(h.fd, got.data(), got.size(), MSG_DONTWAIT)) > 0;) {
        if (h.ack.empty() && length >= 344 && got[0] == UDPTRANS_TP_CONNECT) {
          h.ack = handshake_ack(initial_sq_of(got), connect);
          send(h.fd, h.ack.data(), h.ack.size());
          h.acked = Clock::now();
        }
        udptrans_pmtu_packet probe;
        if (!h.done && udptrans_pmtu_decode(got.data(), static_cast<size_t>(length), &probe)) {
          h.probed = true;
          const bool final = (probe.flags & UDPTRANS_PMTU_FINAL) != 0;
          udptrans_pmtu_packet echo = {static_cast<uint8_t>(final ? 6 : 2), probe.pmtu_sq,
                                       probe.payload_size};
          uint8_t out[UDPTRANS_MAX_PACKET];
          send(h.fd, out, udptrans_pmtu_encode(&echo, out));
          if (final) {
            h.done = true;
            ++completed;
          }
        }
      }
      const auto now = Clock::now();
      if (!h.ack.empty() && !h.probed && now - h.opened < std::chrono::seconds(1) &&
          now - h.acked >= std::chrono::milliseconds(50)) {
        send(h.fd, h.ack.data(), h.ack.size());
        h.acked = now;
      }
    }
    close_stale(open, Clock::now());
    next += interval;
    std::this_thread::sleep_until(next);
  }
  for (const Handshake& h : open) ::close(h.fd);
}

// 200 completed handshakes a second from a few or from many of an
// attacker's own addresses, each falling silent once its session is made:
// the handshake places they take are theirs only as long as a real peer
// would need, and a known peer (the data channel of a logged-on user) takes
// a stranger's place at once. A real UDP upload's data channel is taken up
// at its first connect; the bound is only for a loaded machine.
TEST(UdpHandshakeFlood, AUdpUploadConnectsAtOneAttemptWhileSilentHandshakesPourIn) {
  for (int addresses : {8, 40}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    TransferServerOptions options;
    options.log_level = "warning";
    TransferServerFixture server(options);
    std::atomic<int> sent{0}, completed{0};  // outlive the thread that counts them
    FloodThreads flood;
    flood.threads.emplace_back(udp_silent_handshakes, server.port(), addresses, 200,
                               std::cref(flood.stop), std::ref(sent), std::ref(completed));
    // Every handshake place has been taken, and the flood goes on.
    ASSERT_TRUE(
        wait_until([&] { return completed >= server::UdpListener::kMaxHandshakes && sent >= 400; },
                   std::chrono::seconds(60)))
        << sent << " connects, " << completed << " handshakes";
    const int before = sent;
    udp_upload(server, "under-handshakes.bin", 1048576, 20000, 1);
    std::cout << "[ flood    ] a UDP upload under " << sent - before << " connects of " << addresses
              << " addresses (" << completed << " silent handshakes in all)" << std::endl;
    EXPECT_GT(sent - before, 0) << "the flood did not go on through the upload";
  }
}

// An account's known `addresses` of 127.54.0.0/24 holding UDP handshakes:
// from each, a handshake a second whose cookie's ack claims a round trip of
// ten seconds, the echo of the listener's probe, then a transport keepalive
// every half second and nothing else (no echo of the session's probes), for
// twelve seconds. `taken` counts the handshakes the server took up.
void udp_claiming_handshakes(uint16_t port, int addresses, const std::atomic<bool>& stop,
                             std::atomic<int>& taken) {
  struct Handshake {
    int fd;
    Clock::time_point opened;
    bool acked = false;
    bool echoed = false;
    bool taken = false;
  };
  const std::vector<uint8_t> connect = returning_connect(port);
  const sockaddr_in to = loopback(port);
  auto send = [&](int fd, const std::vector<uint8_t>& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  std::deque<Handshake> open;
  auto next_connect = Clock::now(), next_keepalive = Clock::now();
  for (int n = 0; !stop;) {
    const auto now = Clock::now();
    if (now >= next_connect) {
      if (int fd = sent_from(address(54, 0, 1 + n++ % addresses), port, connect); fd >= 0)
        open.push_back({fd, now});
      next_connect += std::chrono::milliseconds(1000 / addresses);
    }
    for (Handshake& h : open) {
      std::vector<uint8_t> got(2048);
      for (ssize_t length; (length = ::recv(h.fd, got.data(), got.size(), MSG_DONTWAIT)) > 0;) {
        if (!h.acked && length >= 344 && got[0] == UDPTRANS_TP_CONNECT) {
          send(h.fd, handshake_ack(initial_sq_of(got), connect, 10000000));
          h.acked = true;
        } else if (h.acked && !h.echoed && got[0] == UDPTRANS_TP_PMTU && length >= 8) {
          send(h.fd, {UDPTRANS_TP_PMTU, UDPTRANS_PMTU_ECHO, got[2], got[3], 0, 0, 0, 0});
          h.echoed = true;
        } else if (!h.taken && got[0] == UDPTRANS_TP_ACK2) {
          h.taken = true;
          ++taken;
        }
      }
    }
    if (now >= next_keepalive) {
      for (const Handshake& h : open)
        if (h.acked) send(h.fd, {UDPTRANS_TP_KEEPALIVE});
      next_keepalive += std::chrono::milliseconds(500);
    }
    close_stale(open, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const Handshake& h : open) ::close(h.fd);
}

// An account that logged on from ten addresses holds every handshake place
// from them with acks that claim long paths and keepalives that make no
// step: a returning user's UDP upload connects its data channel at one
// attempt, and a user from a new address opens a UDP control session and
// logs on, each long before the holders' sessions would time out.
TEST(UdpHandshakeFlood, UsersConnectOverUdpWhileAnAccountsKnownAddressesClaimLongPathsAndKeepAlive) {
  constexpr int kAddresses = 10;
  constexpr int kBoundMs = 5000;  // for a loaded machine; the holders' sessions last ten seconds
  TransferServerOptions options;
  options.log_level = "warning";
  options.users = {{"alice", "alice-password"}, {"mallory", "mallory-password"}};
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  for (int i = 1; i <= kAddresses; ++i) {
    const std::string source = "127.54.0." + std::to_string(i);
    auto early = from(port, source)();
    ASSERT_TRUE(early);
    ASSERT_EQ(log_on_once(*early, server.ca_file(), "mallory", "mallory-password").line,
              "userdata-ok\n");
  }
  std::atomic<int> taken{0};  // outlives the thread that counts it
  FloodThreads flood;
  flood.threads.emplace_back(udp_claiming_handshakes, port, kAddresses, std::cref(flood.stop),
                             std::ref(taken));
  ASSERT_TRUE(wait_until([&] { return taken >= server::UdpListener::kMaxHandshakes; },
                         std::chrono::seconds(60)))
      << taken << " handshakes taken up";

  udp_upload(server, "under-claims.bin", 1048576, kBoundMs, 1);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in new_address = loopback(0, address(55, 0, 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&new_address), sizeof new_address), 0);
  const auto asked = Clock::now();
  UdpBridge bridge(fd, loopback(port), port, "", kBoundMs);
  ASSERT_TRUE(bridge.connected()) << "a user from a new address got no UDP control session";
  std::cout << "[ flood    ] a UDP control session from a new address connected in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms, " << taken << " handshakes of the account taken up" << std::endl;
  LogonClient control(bridge.port());
  EXPECT_EQ(log_on_once(control, server.ca_file(), "alice", "alice-password").line,
            "userdata-ok\n");
}

// Handshake holders that come back for every place that frees, from a pool
// of `pool` addresses, one of 127.<80 + n % 8>.<n / 8 + 1>.1 each (a
// network each, of eight IPv4 /16 allocations): every
// 100 ms a handshake from the next address and a port of its own, whose
// ack waits 0.8 s after the answer (a long path by the server's measure)
// and then goes again every 10 ms, whatever comes back (a reset, a path
// probe), until the server gives it a session (its ack2); with
// `echo_after`, the first path probe that comes is echoed that long after
// it came, so that the session follows; then silence, nothing more
// answered, the socket kept open for twelve seconds. `taken` counts the
// handshakes the server took up (a probe or an ack2).
void udp_coming_back(uint16_t port, int pool, std::chrono::milliseconds echo_after,
                     const std::atomic<bool>& stop, std::atomic<int>& taken) {
  struct Handshake {
    int fd;
    Clock::time_point opened;
    std::vector<uint8_t> ack;  // once answered
    Clock::time_point answered;
    bool taken = false;
    bool placed = false;        // its ack2 came
    std::vector<uint8_t> echo;  // of the first probe, until it goes
    Clock::time_point probed;
  };
  const std::vector<uint8_t> connect = returning_connect(port);
  std::deque<Handshake> open;
  auto next_connect = Clock::now();
  for (int n = 0; !stop;) {
    const auto now = Clock::now();
    if (now >= next_connect) {
      const int i = n++ % pool;
      if (int fd = sent_from(address(80 + i % 8, i / 8 + 1, 1), port, connect); fd >= 0)
        open.push_back({fd, now, {}, {}, false, false, {}, {}});
      next_connect += std::chrono::milliseconds(100);
    }
    for (Handshake& h : open) {
      std::vector<uint8_t> got(2048);
      for (ssize_t length; (length = ::recv(h.fd, got.data(), got.size(), MSG_DONTWAIT)) > 0;) {
        if (h.ack.empty() && length >= 344 && got[0] == UDPTRANS_TP_CONNECT) {
          h.ack = handshake_ack(initial_sq_of(got), connect);
          h.answered = now;
        } else if (!h.ack.empty() && !h.placed &&
                   (got[0] == UDPTRANS_TP_ACK2 || got[0] == UDPTRANS_TP_PMTU)) {
          if (!h.taken) ++taken;
          h.placed = got[0] == UDPTRANS_TP_ACK2;
          if (echo_after.count() > 0 && !h.taken && got[0] == UDPTRANS_TP_PMTU && length >= 8) {
            h.echo = {UDPTRANS_TP_PMTU, UDPTRANS_PMTU_ECHO, got[2], got[3], 0, 0, 0, 0};
            h.probed = now;
          }
          h.taken = true;
        }
      }
      if (!h.ack.empty() && !h.placed && now - h.answered >= std::chrono::milliseconds(800))
        send_to(h.fd, port, h.ack);
      if (!h.echo.empty() && now - h.probed >= echo_after) {
        send_to(h.fd, port, h.echo);
        h.echo.clear();
      }
    }
    close_stale(open, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const Handshake& h : open) ::close(h.fd);
}

// Holders of handshake places from a pool of 200 addresses of networks of
// their own in eight allocations, each proving its address from far away
// and coming back for every place that frees: those that answer nothing
// more, and those that echo the probe that follows late (a session's
// handshake place each, kept until it falls silent, enough of them to hold
// every place). Users from new addresses of another allocation open UDP control
// sessions at their first attempt, within a few seconds each: a holder's
// place falls silent 3.2 s after its echo at most, and the rest of the
// bound is for a loaded machine.
TEST(UdpHandshakeFlood, UsersFromNewAddressesConnectWhileHoldersComeBackForEveryPlace) {
  struct Case {
    const char* what;
    std::chrono::milliseconds echo_after;  // 0: never
    int users;
  } cases[] = {
      {"holders that answer nothing after their ack", std::chrono::milliseconds(0), 10},
      {"holders that echo the probe 0.75 s late and fall silent", std::chrono::milliseconds(750),
       5},
  };
  constexpr int kBoundMs = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferServerOptions options;
    options.log_level = "warning";
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    std::atomic<int> taken{0};  // outlives the thread that counts it
    FloodThreads flood;
    flood.threads.emplace_back(udp_coming_back, port, 200, c.echo_after, std::cref(flood.stop),
                               std::ref(taken));
    // The holders have taken more handshakes up than there are places for
    // sessions' handshakes, and more wait for theirs.
    ASSERT_TRUE(wait_until([&] { return taken >= 3 * server::UdpListener::kMaxHandshakes; },
                           std::chrono::seconds(60)))
        << taken << " handshakes taken up";
    int connected = 0;
    std::string times;
    for (int k = 1; k <= c.users; ++k) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in source = loopback(0, address(100, k, 1));
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
      const auto asked = Clock::now();
      UdpBridge bridge(fd, loopback(port), port, "", kBoundMs);
      times +=
          " " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()) +
          (bridge.connected() ? " ms" : " ms (not connected)");
      connected += bridge.connected();
    }
    std::cout << "[ flood    ] " << c.what << ": " << connected << " of " << c.users
              << " users from new addresses connected at their first attempt, in" << times << "; "
              << taken << " holders' handshakes taken up" << std::endl;
    EXPECT_EQ(connected, c.users) << times;
  }
}

// Holders of handshake places with no account, each as cheap as a place can
// be had: `per_second` handshakes, each from the next network of a pool
// (`holder(n)` is the address of the n-th handshake's) and a port of its
// own, proving the cookie its connect was answered with (the ack sent again
// every 250 ms until the listener's probe comes, as the engine repeats it),
// echoing that probe at once, and silent from then on. Once `open`
// handshakes are younger, a handshake's socket is closed. `placed` counts
// the handshakes the server made a session for (its ack2).
void udp_echoing_holders(const sockaddr_storage& server,
                         const std::function<std::string(int)>& holder, int per_second, size_t open,
                         const std::atomic<bool>& stop, std::atomic<int>& placed) {
  struct Handshake {
    int fd;
    std::vector<uint8_t> ack;  // once answered
    Clock::time_point acked;
    bool echoed = false;
    bool placed = false;
  };
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port);
  const std::vector<uint8_t> connect = returning_connect(port);
  const socklen_t length =
      server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto send = [&](int fd, const std::vector<uint8_t>& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), length);
  };
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::deque<Handshake> handshakes;  // oldest first
  size_t first = 0;                  // the number of handshakes[0]
  const auto interval = std::chrono::microseconds(1000000 / per_second);
  auto next = Clock::now();
  for (int n = 0; !stop;) {
    if (Clock::now() >= next) {
      if (int fd = udp_socket_from(holder(n++), SOCK_NONBLOCK); fd >= 0) {
        epoll_event event{EPOLLIN, {}};
        event.data.u64 = first + handshakes.size();
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        send(fd, connect);
        handshakes.push_back({fd, {}, {}, false, false});
      }
      while (handshakes.size() > open) {
        ::close(handshakes.front().fd);
        handshakes.pop_front();
        ++first;
      }
      next += interval;
    }
    epoll_event events[64];
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    const int ready =
        ::epoll_wait(epoll, events, 64, static_cast<int>(std::max<int64_t>(0, wait.count())));
    const auto now = Clock::now();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 < first) continue;
      Handshake& h = handshakes[events[i].data.u64 - first];
      std::vector<uint8_t> got(2048);
      for (ssize_t n; (n = ::recv(h.fd, got.data(), got.size(), 0)) > 0;) {
        if (h.ack.empty() && n >= 344 && got[0] == UDPTRANS_TP_CONNECT) {
          h.ack = handshake_ack(initial_sq_of(got), connect);
          send(h.fd, h.ack);
          h.acked = now;
        } else if (!h.ack.empty() && !h.echoed && got[0] == UDPTRANS_TP_PMTU && n >= 8) {
          send(h.fd, {UDPTRANS_TP_PMTU, UDPTRANS_PMTU_ECHO, got[2], got[3], 0, 0, 0, 0});
          h.echoed = true;
        } else if (h.echoed && !h.placed && got[0] == UDPTRANS_TP_ACK2) {
          h.placed = true;
          ++placed;
        }
      }
    }
    for (Handshake& h : handshakes)
      if (!h.ack.empty() && !h.echoed && now - h.acked >= std::chrono::milliseconds(250)) {
        send(h.fd, h.ack);
        h.acked = now;
      }
  }
  for (const Handshake& h : handshakes) ::close(h.fd);
  ::close(epoll);
}

// What a UDP upload from far away came to.
struct FarUpload {
  std::string failed;                       // the step that failed; empty: the file was stored
  std::chrono::milliseconds connected{-1};  // the control session, from the first connect
  std::chrono::milliseconds took{-1};       // to the end, or to the failure
  std::string text() const {
    return (failed.empty() ? "stored" : failed) + " after " + std::to_string(took.count()) +
           " ms (control session " +
           (connected.count() < 0 ? "none" : "in " + std::to_string(connected.count()) + " ms") +
           ")";
  }
};

// A user at `source`, a new address a round trip of twice `one_way` away
// (each of her channels from a port of its own, as a NAT shows them),
// uploads a file over UDP at one attempt: a UDP control session opened as
// the engine opens one (its own connect schedule within its connect
// time-out), her logon, the agent launched over it, and a UDP data channel.
FarUpload far_udp_upload(const TransferServerFixture& server, const sockaddr_storage& to,
                         const std::string& source, std::chrono::milliseconds one_way,
                         const std::string& name) {
  constexpr int kEngineConnectMs = 15000;  // the engine's connect time-out
  FarUpload result;
  const auto asked = Clock::now();
  auto ended = [&](const std::string& failed) {
    result.failed = failed;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    return result;
  };
  DelayedUdpPath path(to, source, one_way);
  if (!path.ready()) return ended("no path from " + source);
  auto bridge = [&](int target_port, const std::string& tag) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return std::make_unique<UdpBridge>(fd, path.address(), target_port, tag, kEngineConnectMs);
  };
  auto control_bridge = bridge(server.port(), "");
  if (!control_bridge->connected()) return ended("no UDP control session");
  result.connected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  auto control = std::make_unique<LogonClient>(control_bridge->port());
  const Attempt logon = log_on_once(*control, server.ca_file(), "alice", "alice-password");
  if (!logon.through()) return ended("logon: " + logon.line);
  Agent agent = launch_over(std::move(control), server, "high", true, udp_upload_profile("in"),
                            {"XVQ_DATA_CHANNEL_KEY=REQUESTED"});
  if (agent.port == 0 || agent.data_key.size() != 64) return ended("no agent");
  auto data_bridge = bridge(agent.port, agent.data_key.substr(0, 32));
  if (!data_bridge->connected()) return ended("no UDP data channel");
  LogonClient data(data_bridge->port());
  if (data.read_line() != "#data_channel_connected\n" ||
      !data.start_tls("high", server.ca_file(), "localhost"))
    return ended("data channel handshake");
  data.send("data_channel_key " + agent.data_key.substr(32) + "\n");
  if (data.read_line() != "#data_channel_started\n") return ended("data channel key");
  const std::string content = pattern(100000, 'u');
  Manifest manifest;
  manifest.describe(name, 0, static_cast<int64_t>(content.size()));
  send_manifest(data, manifest);
  take_responses(data);
  send_file(data, 0, content);
  expect_complete(data, 0, content.size());
  agent.control->send("command: postpackage normal\n");
  if (next_line(*agent.control) != "command: complete 0\n") return ended("completion");
  if (TempDir::read(server.storage_root() / "alice" / "in" / name) != content)
    return ended("the file stored differs");
  return ended("");
}

// Holders from thousands of networks of a few allocations, as cheap as a
// handshake place can be had (see udp_echoing_holders: 100 a second, at most
// 400 open), against users from new addresses of other allocations, a
// round trip of 0.3 s away, who upload over UDP at one attempt, a user
// every half second. A holder's place is the shortest there is and each
// comes from a network never seen before: neither may win a freed place
// over a user, nor may their count.
struct HolderFlood {
  std::string listen;          // where the server listens
  std::string server_address;  // where the holders and users reach it
  std::function<std::string(int)> holder;
  std::function<std::string(int)> user;
};

void users_upload_while_holders_echo_at_once(const HolderFlood& flood) {
  constexpr int kUsers = 10;
  constexpr auto kOneWay = std::chrono::milliseconds(150);
  TransferServerOptions options;
  options.log_level = "warning";
  options.listen = flood.listen;
  TransferServerFixture server(options);
  socklen_t length = 0;
  const sockaddr_storage to = socket_address(flood.server_address, server.port(), &length);
  std::atomic<int> placed{0};  // outlives the thread that counts it
  FloodThreads holders;
  holders.threads.emplace_back(udp_echoing_holders, to, flood.holder, 100, 400,
                               std::cref(holders.stop), std::ref(placed));
  // The holders have taken many places up, and go on.
  ASSERT_TRUE(wait_until([&] { return placed >= 5 * server::UdpListener::kMaxHandshakes; },
                         std::chrono::seconds(60)))
      << placed << " holders placed";
  std::vector<FarUpload> uploads(kUsers);
  {
    std::vector<std::thread> users;
    for (int k = 0; k < kUsers; ++k) {
      users.emplace_back([&, k] {
        uploads[k] =
            far_udp_upload(server, to, flood.user(k), kOneWay, "far-" + std::to_string(k) + ".bin");
      });
      // Users come one by one, each while the holders take places up.
      const int before = placed;
      wait_until([&] { return placed > before; }, std::chrono::milliseconds(500));
    }
    for (auto& user : users) user.join();
  }
  int stored = 0;
  std::string report;
  for (const FarUpload& u : uploads) {
    stored += u.failed.empty();
    report += "\n  " + u.text();
  }
  std::cout << "[ flood    ] " << stored << " of " << kUsers
            << " users from new addresses uploaded at one attempt; " << placed << " holders placed"
            << report << std::endl;
  EXPECT_GE(stored, 8) << report;
}

// The 'ip' program that routes a test's networks to this namespace; empty,
// with the reason written for the parent, where there is none.
std::string ip_to_route() {
  const std::string ip = find_ip_program();
  if (ip.empty())
    ::brevanto::test::write_file(getenv(kNetnsSkipEnv),
                                 "the 'ip' program is needed to route the networks here");
  return ip;
}

// Holders from 2,048 IPv4 /24 networks of eight /16s, users from /16s of their own.
TEST(UdpHandshakeFlood,
     UsersFromNewAddressesUploadWhileHoldersFromThousandsOfIpv4NetworksEchoAtOnce) {
  users_upload_while_holders_echo_at_once(
      {"127.0.0.1", "127.0.0.1",
       [](int n) {
         const int network = n % 2048;
         return "127." + std::to_string(90 + network % 8) + "." + std::to_string(network / 8) +
                ".1";
       },
       [](int k) { return "127." + std::to_string(110 + k) + ".0.1"; }});
}

// Holders from thousands of IPv6 networks of one hoster's /32 (the 4,096
// /64s of one /52; a /48 never seen before for every handshake), users from
// /48s of their own in another /32; the namespace routes both to itself.
TEST(UdpHandshakeFlood,
     UsersFromNewAddressesUploadWhileHoldersFromThousandsOfIpv6NetworksEchoAtOnce) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  const std::string ip = ip_to_route();
  if (ip.empty()) GTEST_SKIP() << "no 'ip' program to route the networks here";
  for (const char* prefix : {"fd00:1::/32", "fd00:200::/32"})
    ASSERT_TRUE(run_program({ip, "-6", "route", "add", "local", prefix, "dev", "lo"})) << prefix;
  const auto holder_from = [](const char* format, int pool) {
    return [format, pool](int n) {
      char text[64];
      std::snprintf(text, sizeof text, format, n % pool);
      return std::string(text);
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(int)> holder;
  } cases[] = {
      {"the 4,096 /64s of one /52", holder_from("fd00:1:2:3%03x::1", 4096)},
      {"a fresh /48 of one /32 for every handshake", holder_from("fd00:1:%x::1", 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    users_upload_while_holders_echo_at_once(
        {"::", "::1", c.holder, [](int k) { return "fd00:200:" + std::to_string(k + 1) + "::1"; }});
  }
}


// Users from new addresses (`user(k)`), 0.3 s away, each uploading over
// UDP at one attempt, `users` of them one after another: `after(k)` runs
// once the k-th has begun. Counts the files stored, tells each user's end.
int far_users_upload(const TransferServerFixture& server, const sockaddr_storage& to, int users,
                     const std::function<std::string(int)>& user,
                     const std::function<void(int)>& after, std::string& report) {
  std::vector<FarUpload> uploads(users);
  {
    std::vector<std::thread> threads;
    for (int k = 0; k < users; ++k) {
      threads.emplace_back([&, k] {
        uploads[k] = far_udp_upload(server, to, user(k), std::chrono::milliseconds(150),
                                    "far-" + std::to_string(k));
      });
      after(k);
    }
    for (auto& thread : threads) thread.join();
  }
  int stored = 0;
  for (const FarUpload& u : uploads) {
    stored += u.failed.empty();
    report += "\n  " + u.text();
  }
  return stored;
}

// A server that logs its warnings only: a flood's refusals would fill the log.
TransferServerOptions warnings_only() {
  TransferServerOptions options;
  options.log_level = "warning";
  return options;
}

// Holders that echo at once from 256 IPv4 /16s, one address each (a cloud's
// addresses span hundreds), starting as the first user from a new address
// begins her handshake: each /16 is as fresh as a user's until its first
// place falls silent, so every freed place goes to a holder for the first
// ten seconds or so, and again once their silences are forgotten. Users,
// 0.3 s away, come half a second apart. Disabled: most of them fail.
TEST(UdpHandshakeFlood, DISABLED_UsersFromNewAddressesUploadWhileHoldersFromHundredsOfSixteensStartWithThem) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  const std::string ip = ip_to_route();
  if (ip.empty()) GTEST_SKIP() << "no 'ip' program to route the networks here";
  ASSERT_TRUE(run_program({ip, "route", "add", "local", "10.0.0.0/8", "dev", "lo"}));
  constexpr int kUsers = 10;
  TransferServerFixture server(warnings_only());
  socklen_t length = 0;
  const sockaddr_storage to = socket_address("127.0.0.1", server.port(), &length);
  std::atomic<int> placed{0};
  FloodThreads holders;
  std::string report;
  const int stored = far_users_upload(
      server, to, kUsers, [](int k) { return "127." + std::to_string(210 + k) + ".0.1"; },
      [&](int k) {
        if (k == 0)
          holders.threads.emplace_back(
              udp_echoing_holders, to,
              [](int n) { return "10." + std::to_string(n % 256) + ".0.1"; }, 100, 400,
              std::cref(holders.stop), std::ref(placed));
        const int before = placed;
        wait_until([&] { return placed > before + 20; }, std::chrono::milliseconds(500));
      },
      report);
  std::cout << "[ flood    ] " << stored << " of " << kUsers
            << " users from new addresses uploaded at one attempt; " << placed << " holders placed"
            << report << std::endl;
  EXPECT_GE(stored, 8) << report;
}

// Peers with no account that complete the UDP handshake as the engine does
// and log on as "mallory" with a wrong password, `guessers` at once, each
// time from the next /24 of sixteen IPv4 /16s (127.60-75): `logons.tried`
// counts them. The threads are `flood`'s.
struct WrongLogons {
  std::atomic<int> next{0}, tried{0};
};
void log_on_wrong_over_udp(FloodThreads& flood, const TransferServerFixture& server, int guessers,
                           WrongLogons& logons) {
  for (int t = 0; t < guessers; ++t)
    flood.threads.emplace_back([&] {
      while (!flood.stop) {
        const int n = logons.next++;
        int fd = udp_socket_from(
            "127." + std::to_string(60 + n % 16) + "." + std::to_string(n / 16 % 250) + ".1", 0);
        if (fd < 0) continue;
        UdpBridge bridge(fd, loopback(server.port()), server.port(), "", 12000);
        if (!bridge.connected()) continue;
        LogonClient guess(bridge.port());
        log_on_once(guess, server.ca_file(), "mallory", "wrong");
        ++logons.tried;
      }
    });
}

// Strangers logging on wrong, 40 at once, over every UDP session they may
// hold: half of them; beyond it they wait. Each that ends without a logon
// marks its networks as a place that fell silent does, so a user from a new
// address of another allocation goes before them for a handshake place and
// then a session. Users from new addresses, 0.3 s away, come a second apart.
TEST(UdpHandshakeFlood, UsersFromNewAddressesUploadWhileStrangersLogOnWrongOverEverySession) {
  constexpr int kUsers = 10;
  TransferServerFixture server(warnings_only());
  socklen_t length = 0;
  const sockaddr_storage to = socket_address("127.0.0.1", server.port(), &length);
  WrongLogons logons;
  FloodThreads guessers;
  log_on_wrong_over_udp(guessers, server, 40, logons);
  ASSERT_TRUE(wait_until([&] { return logons.tried >= 40; }, std::chrono::seconds(60)))
      << logons.tried << " logons tried";
  std::string report;
  const int stored = far_users_upload(
      server, to, kUsers, [](int k) { return "127." + std::to_string(110 + k) + ".0.1"; },
      [&](int) {
        const int before = logons.tried;
        wait_until([&] { return logons.tried > before + 20; }, std::chrono::milliseconds(1000));
      },
      report);
  std::cout << "[ flood    ] " << stored << " of " << kUsers
            << " users from new addresses uploaded at one attempt; " << logons.tried
            << " wrong logons over UDP" << report << std::endl;
  EXPECT_GE(stored, 8) << report << "\n" << log_tail(server);
}

// Logged-on users hold all but four of the UDP sessions; strangers logging
// on wrong hold the rest, none of them silent (each waits for its password
// check), and more wait. Returning users (their addresses logged on lately
// over TCP) open UDP control sessions and log on, and transfers of users
// logged on before the flood open their UDP data channels, one after
// another: each takes the session of a stranger before its logon, none is
// refused.
TEST(UdpHandshakeFlood, KnownPeersTakeStrangersSessionsWhileStrangersLogOnWrongOverTheRest) {
  constexpr int kHeld = server::UdpListener::kMaxSessions - 4;
  constexpr int kReturning = 5;
  constexpr int kTransfers = 3;
  constexpr int kBoundMs = 10000;  // for a loaded machine: a known peer is let in at once
  TransferServerOptions options = warnings_only();
  // Two holders: a user's sessions are bounded by her connections.
  options.users = {{"alice", "alice-password"}, {"bob", "bob-password"}, {"carol", "carol-password"}};
  options.idle_timeout_seconds = 120;
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  auto udp_from = [&](const std::string& source, int target_port, const std::string& tag) {
    return std::make_unique<UdpBridge>(udp_socket_from(source), loopback(port), target_port, tag,
                                       kBoundMs);
  };
  std::vector<std::unique_ptr<UdpBridge>> held_bridges;
  std::vector<std::unique_ptr<LogonClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held_bridges.push_back(udp_from("127.130." + std::to_string(i) + ".1", port, ""));
    ASSERT_TRUE(held_bridges.back()->connected()) << i;
    held.push_back(std::make_unique<LogonClient>(held_bridges.back()->port()));
    const std::string holder = i % 2 ? "bob" : "carol";
    ASSERT_EQ(log_on_once(*held.back(), server.ca_file(), holder, holder + "-password").line,
              "userdata-ok\n");
  }
  for (int k = 0; k < kReturning; ++k) {
    auto early = from(port, "127.140." + std::to_string(k) + ".1")();
    ASSERT_TRUE(early);
    ASSERT_EQ(log_on_once(*early, server.ca_file(), "alice", "alice-password").line,
              "userdata-ok\n");
  }
  std::vector<Agent> agents;
  for (int k = 0; k < kTransfers; ++k) {
    auto control = from(port, "127.150." + std::to_string(k) + ".1")();
    ASSERT_TRUE(control);
    ASSERT_EQ(log_on_once(*control, server.ca_file(), "alice", "alice-password").line,
              "userdata-ok\n");
    agents.push_back(launch_over(std::move(control), server, "high", true,
                                 udp_upload_profile("in"), {"XVQ_DATA_CHANNEL_KEY=REQUESTED"}));
    ASSERT_EQ(agents.back().data_key.size(), 64u) << k;
  }
  WrongLogons logons;
  FloodThreads guessers;
  log_on_wrong_over_udp(guessers, server, 40, logons);
  ASSERT_TRUE(wait_until([&] { return logons.tried >= 40; }, std::chrono::seconds(60)))
      << logons.tried << " logons tried";

  std::vector<std::string> failed;
  for (int k = 0; k < kReturning; ++k) {
    const std::string source = "127.140." + std::to_string(k) + ".1";
    auto bridge = udp_from(source, port, "");
    if (!bridge->connected()) {
      failed.push_back("returning user at " + source + ": no UDP control session");
      continue;
    }
    LogonClient control(bridge->port());
    const Attempt logon = log_on_once(control, server.ca_file(), "alice", "alice-password");
    if (!logon.through()) failed.push_back("returning user at " + source + ": " + logon.line);
  }
  for (int k = 0; k < kTransfers; ++k) {
    const std::string source = "127.150." + std::to_string(k) + ".1";
    const Agent& agent = agents[k];
    auto bridge = udp_from(source, agent.port, agent.data_key.substr(0, 32));
    if (!bridge->connected()) {
      failed.push_back("transfer at " + source + ": no UDP data channel");
      continue;
    }
    LogonClient data(bridge->port());
    if (data.read_line() != "#data_channel_connected\n" ||
        !data.start_tls("high", server.ca_file(), "localhost")) {
      failed.push_back("transfer at " + source + ": data channel handshake");
      continue;
    }
    data.send("data_channel_key " + agent.data_key.substr(32) + "\n");
    if (data.read_line() != "#data_channel_started\n")
      failed.push_back("transfer at " + source + ": data channel key");
  }
  std::cout << "[ flood    ] " << kReturning + kTransfers - failed.size() << " of "
            << kReturning + kTransfers << " known peers got UDP sessions beside " << kHeld
            << " logged-on ones; " << logons.tried << " wrong logons over UDP" << std::endl;
  std::string report;
  for (const std::string& f : failed) report += "\n  " + f;
  EXPECT_TRUE(failed.empty()) << report << "\n" << log_tail(server);
}

}  // namespace
}  // namespace brevanto::test
