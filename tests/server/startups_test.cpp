// The places of the connections before their logon, in the test process
// (also under ThreadSanitizer): who gets one under pressure, who gives one
// up, and who is refused.

#include "server/startups.h"
#include "tests/support/listeners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace brevanto::test {
namespace {

using server::Startups;
using Place = std::shared_ptr<Startups::Place>;
constexpr std::chrono::hours kNever{1};
constexpr std::chrono::milliseconds kAtOnce{0};

// A connection's socket; its far end tells whether the place was taken away
// (the socket shut down).
class Connection {
 public:
  Connection() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_); }
  ~Connection() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int socket() const { return fds_[0]; }
  // The peer sends a byte the server has not read yet.
  void peer_sends() const { send(fds_[1], "x", 1, MSG_NOSIGNAL); }
  void server_reads() const {
    char c;
    recv(fds_[0], &c, 1, MSG_DONTWAIT);
  }
  bool shut_down() const {
    pollfd p = {fds_[1], POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fds_[1], &c, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fds_[2];
};

struct Peer {
  std::string address;
  Connection connection;
  Place place;
};

// Admits a peer of `address`; its place may be null (refused).
std::unique_ptr<Peer> arrive(Startups& startups, const std::string& address,
                             bool* pushed = nullptr) {
  auto peer = std::make_unique<Peer>();
  peer->address = address;
  peer->place = startups.admit(peer->connection.socket(), address, false, pushed);
  return peer;
}

TEST(Startups, UnderPressureASilentPeerGivesItsPlaceToANewcomer) {
  struct Case {
    const char* what;
    std::chrono::milliseconds min_silence;
    bool busy;
    bool newcomer_admitted;
  } cases[] = {
      {"a silent peer gives way", kAtOnce, false, true},
      {"a peer heard of lately keeps its place", kNever, false, false},
      {"a peer whose password is being checked keeps its place", kAtOnce, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Startups startups(2, 100, 2, c.min_silence);
    auto a = arrive(startups, "10.0.0.1");
    auto b = arrive(startups, "10.0.0.1");
    ASSERT_TRUE(a->place && b->place) << "below start everybody gets a place";
    a->place->set_busy(c.busy);
    b->place->set_busy(c.busy);
    bool pushed = false;
    auto newcomer = arrive(startups, "10.0.0.2", &pushed);
    EXPECT_EQ(newcomer->place != nullptr, c.newcomer_admitted);
    EXPECT_EQ(pushed, c.newcomer_admitted);
    EXPECT_EQ(a->connection.shut_down() || b->connection.shut_down(), c.newcomer_admitted);
    EXPECT_EQ(startups.count(), 2);
  }
}

TEST(Startups, ThePlaceGoesFromTheAddressHoldingTheMost) {
  Startups startups(4, 100, 4, kAtOnce);
  std::vector<std::unique_ptr<Peer>> many;
  for (int i = 0; i < 3; ++i) many.push_back(arrive(startups, "10.0.0.1"));
  auto lone = arrive(startups, "10.0.0.3");
  auto newcomer = arrive(startups, "10.0.0.2");
  ASSERT_TRUE(newcomer->place);
  EXPECT_FALSE(lone->connection.shut_down()) << "its address holds one place only";
  int shut = 0;
  for (auto& p : many) shut += p->connection.shut_down();
  EXPECT_EQ(shut, 1);

  // A newcomer from an address holding places takes one only from an
  // address holding two more: equal flooders never push each other out.
  auto from_lone = arrive(startups, "10.0.0.3");
  EXPECT_FALSE(from_lone->place) << "10.0.0.1 holds 2, 10.0.0.3 holds 1";
  EXPECT_FALSE(lone->connection.shut_down());
}

// Who goes first under pressure, among places of one address each: progress
// is a completed step (what the server answers), never a byte.
TEST(Startups, ThePeerThatSentNothingGoesFirstAndBytesWithoutAStepAreNoProgress) {
  struct Case {
    const char* what;
    void (*a)(Startups::Place&);
    void (*b)(Startups::Place&);
    const char* goes;  // "a", "b" or "" (nobody: the newcomer is refused)
  } cases[] = {
      {"one that sent nothing before one that made a step", [](Startups::Place&) {},
       [](Startups::Place& p) {
         p.heard();
         p.answered();
       },
       "a"},
      {"a trickler's bytes are no step",
       [](Startups::Place& p) {
         p.heard();
         p.stepped();
       },
       [](Startups::Place& p) {
         p.heard();
         p.heard();
         p.heard();
       },
       "b"},
      {"the one longest without a step",
       [](Startups::Place& p) {
         p.heard();
         p.answered();
       },
       [](Startups::Place& p) { p.heard(); }, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Startups startups(2, 100, 2, kAtOnce);
    auto a = arrive(startups, "10.0.0.1");
    auto b = arrive(startups, "10.0.0.2");
    ASSERT_TRUE(a->place && b->place);
    // b's step comes later than a's when both step.
    c.a(*a->place);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.b(*b->place);
    auto newcomer = arrive(startups, "10.0.0.3");
    ASSERT_TRUE(newcomer->place);
    EXPECT_EQ(a->connection.shut_down(), std::string(c.goes) == "a");
    EXPECT_EQ(b->connection.shut_down(), std::string(c.goes) == "b");
  }
}

// A peer answered a moment ago needs a round trip for its next step: it is
// not silent within kSilentRoundTrips of its own round trip, however long.
TEST(Startups, APeerAwaitingItsAnswerAcrossALongPathIsNotSilent) {
  Startups startups(1, 100, 1, std::chrono::milliseconds(1));
  auto far = arrive(startups, "10.0.0.1");
  ASSERT_TRUE(far->place);
  // Its reply to our first answer came 60 ms later (more on a busy
  // machine): its round trip.
  const auto asked = std::chrono::steady_clock::now();
  far->place->answered();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  far->place->heard();
  const auto round_trip = std::chrono::steady_clock::now() - asked;
  far->place->answered();
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool admitted = static_cast<bool>(arrive(startups, "10.0.0.2")->place);
  // Judged only when the look fell inside its patience: a loaded machine
  // may stall this thread past it meanwhile.
  if (std::chrono::steady_clock::now() - since >= Startups::kSilentRoundTrips * round_trip) return;
  EXPECT_FALSE(admitted) << "20 ms into a 60 ms round trip";
  EXPECT_FALSE(far->connection.shut_down());
  // Far beyond its round trips, it is silent.
  std::this_thread::sleep_for(Startups::kSilentRoundTrips * round_trip +
                              std::chrono::milliseconds(20));
  EXPECT_TRUE(arrive(startups, "10.0.0.2")->place);
  EXPECT_TRUE(far->connection.shut_down());
}

// A peer whose step the server is still working on (a TLS flight on a busy
// machine), or whose bytes wait unread while the server's thread has not
// come round to them, waits for the server: it is not silent however long
// that takes, and it is again once the server waits for it with nothing
// unread.
TEST(Startups, APeerWhoseStepTheServerIsStillWorkingOnIsNotSilent) {
  Startups startups(1, 100, 1, std::chrono::milliseconds(1));
  auto peer = arrive(startups, "10.0.0.1");
  ASSERT_TRUE(peer->place);
  peer->place->answered();
  peer->place->heard();
  peer->place->set_awaiting(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(arrive(startups, "10.0.0.2")->place) << "the server works on its step";
  peer->place->set_awaiting(true);
  peer->connection.peer_sends();
  EXPECT_FALSE(arrive(startups, "10.0.0.2")->place) << "its bytes wait unread";
  EXPECT_FALSE(peer->connection.shut_down());
  peer->connection.server_reads();
  EXPECT_TRUE(arrive(startups, "10.0.0.2")->place);
  EXPECT_TRUE(peer->connection.shut_down());
}

// Patience is counted in the peer's own reply times: a peer whose machine
// took long to answer the last step may take as long again, a few times.
TEST(Startups, APeerThatTookLongToReplyIsGivenAsLongAgain) {
  Startups startups(1, 100, 1, std::chrono::milliseconds(1));
  auto slow = arrive(startups, "10.0.0.1");
  ASSERT_TRUE(slow->place);
  slow->place->answered();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slow->place->heard();  // 50 ms to reply
  slow->place->answered();
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const bool admitted = static_cast<bool>(arrive(startups, "10.0.0.2")->place);
  // Its patience is four such replies, 200 ms at the least; judged only
  // when the look fell inside that.
  if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(200)) return;
  EXPECT_FALSE(admitted) << "60 ms into a step it took 50 ms for";
  EXPECT_FALSE(slow->connection.shut_down());
}

// A peer that makes each step well within its patience, never silent, still
// gives way once the time the server waited for it, summed over its steps,
// outruns what its path allows for a whole logon: each step does not buy it
// more.
TEST(Startups, APeerSteppingJustInTimeGivesWayOnceItsLifeOutrunsItsPath) {
  using std::chrono::milliseconds;
  // Steps so short that the path allows no more than `life`.
  const milliseconds life(400), step(20), silence(200);
  Startups startups(1, 100, 1, silence, life);
  auto stepper = arrive(startups, "10.0.0.1");
  ASSERT_TRUE(stepper->place);
  // Awaited by the server, as this side counts it (the place counts less).
  std::chrono::steady_clock::duration awaited{};
  for (int steps = 0; awaited < 2 * life; ++steps) {
    stepper->place->answered();
    const auto since = std::chrono::steady_clock::now();
    stepper->place->set_awaiting(true);
    std::this_thread::sleep_for(step);
    if (awaited + (std::chrono::steady_clock::now() - since) < life) {
      const bool admitted = arrive(startups, "10.0.0.2")->place != nullptr;
      // Judged only when the whole look fell inside the life: a loaded
      // machine may stall this thread past it meanwhile.
      const auto looked = std::chrono::steady_clock::now() - since;
      if (awaited + looked < life && looked < silence) {
        EXPECT_FALSE(admitted) << "step " << steps;
        EXPECT_FALSE(stepper->connection.shut_down()) << "step " << steps;
      } else if (admitted) {
        return;  // it gave way, as it must by now
      }
    }
    stepper->place->heard();
    stepper->place->set_awaiting(false);
    awaited += std::chrono::steady_clock::now() - since;
  }
  stepper->place->answered();
  stepper->place->set_awaiting(true);
  EXPECT_TRUE(arrive(startups, "10.0.0.2")->place);
  EXPECT_TRUE(stepper->connection.shut_down());
}

// A step that waits unread in a TCP socket while a busy server's thread has
// not come round to it was made when it arrived: that wait is the server's,
// and does not shorten the peer's life before its logon.
TEST(Startups, AStepWaitingUnreadOnABusyServerCountsFromItsArrival) {
  using std::chrono::milliseconds;
  const milliseconds life(500);
  Listener listener;
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = loopback(listener.port());
  ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  int served = listener.accept_one();
  ASSERT_GE(served, 0);
  struct Close {
    int fds[2];
    ~Close() {
      for (int fd : fds) close(fd);
    }
  } closing{{peer, served}};

  // Silent only after a life's wait: the life is what is judged.
  Startups startups(1, 100, 1, life, life);
  auto place = startups.admit(served, "10.0.0.1", false);
  ASSERT_TRUE(place);
  place->answered();
  place->set_awaiting(true);
  ASSERT_EQ(send(peer, "step\n", 5, MSG_NOSIGNAL), 5);
  // The server's thread wakes well past the life, to bytes that came at once.
  pollfd readable = {served, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  std::this_thread::sleep_for(life * 2);
  place->set_awaiting(false);
  char line[8];
  ASSERT_EQ(recv(served, line, sizeof line, MSG_DONTWAIT), 5);
  place->heard();
  place->answered();
  place->set_awaiting(true);
  EXPECT_FALSE(arrive(startups, "10.0.0.2")->place) << "the peer's own part was at once";

  // Its own slowness still counts: a reply that comes late ends its life.
  std::this_thread::sleep_for(life * 2);
  ASSERT_EQ(send(peer, "late\n", 5, MSG_NOSIGNAL), 5);
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  place->set_awaiting(false);
  ASSERT_EQ(recv(served, line, sizeof line, MSG_DONTWAIT), 5);
  place->heard();
  place->answered();
  place->set_awaiting(true);
  EXPECT_TRUE(arrive(startups, "10.0.0.2")->place) << "its own waits outran its life";
}

// A known newcomer (an engine's data channel, a user that logged on lately)
// is never refused for places strangers hold, silent or not; known places
// are not taken from each other, and strangers still wait for silence.
TEST(Startups, AKnownNewcomerTakesAStrangersPlaceAndNeverAKnownOne) {
  Startups startups(1, 100, 2, kNever);
  Startups::Newcomer known{};
  known.known = true;
  Connection stranger_socket, known_socket, newcomer_socket, late_socket;
  auto stranger = startups.admit(stranger_socket.socket(), "10.0.0.1", false);
  auto first_known = startups.admit(known_socket.socket(), "10.0.0.2", false, nullptr, known);
  ASSERT_TRUE(stranger && first_known);
  stranger->answered();  // it makes its steps: not silent
  bool pushed_out = false;
  auto newcomer = startups.admit(newcomer_socket.socket(), "10.0.0.2", false, &pushed_out, known);
  EXPECT_TRUE(newcomer) << "its address holds a place: no refusal by chance for it";
  EXPECT_TRUE(pushed_out);
  EXPECT_TRUE(stranger_socket.shut_down());
  EXPECT_FALSE(known_socket.shut_down());
  Startups::Refusal refusal = Startups::Refusal::none;
  EXPECT_FALSE(startups.admit(late_socket.socket(), "10.0.0.3", false, nullptr, known, &refusal))
      << "only known places are left";
  EXPECT_EQ(refusal, Startups::Refusal::no_room);
  EXPECT_FALSE(arrive(startups, "10.0.0.4")->place) << "nobody silent for a stranger";
  EXPECT_FALSE(known_socket.shut_down());
  EXPECT_FALSE(newcomer_socket.shut_down());
}

// A returning user's connection keeps its place while her machine is slow
// for a step: a stranger takes it only once its life before the logon has
// outrun its path, never for a moment's silence.
TEST(Startups, AStrangerTakesAKnownPlaceOnlyOnceItOutlivedItsPath) {
  const struct {
    const char* what;
    std::chrono::milliseconds min_life;
    bool taken;
  } cases[] = {
      {"silent, its life not outrun", kNever, false},
      {"its life outrun", kAtOnce, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Startups startups(1, 100, 2, kAtOnce, c.min_life);
    Startups::Newcomer known{};
    known.known = true;
    Connection user_socket, stranger_socket, newcomer_socket;
    auto user = startups.admit(user_socket.socket(), "10.0.0.2", false, nullptr, known);
    auto stranger = startups.admit(stranger_socket.socket(), "10.0.0.1", false);
    ASSERT_TRUE(user && stranger);
    stranger->set_busy(true);  // the server works for it: it is no candidate
    bool pushed_out = false;
    auto newcomer = startups.admit(newcomer_socket.socket(), "10.0.0.3", false, &pushed_out);
    EXPECT_EQ(newcomer != nullptr, c.taken);
    EXPECT_EQ(pushed_out, c.taken);
    EXPECT_EQ(user_socket.shut_down(), c.taken);
    EXPECT_FALSE(stranger_socket.shut_down());
  }
}

// Being known counts by account: one account's silent places, from as many
// addresses as it likes, give way to a returning user of another account,
// never to that account itself, and an account holding one place keeps it.
TEST(Startups, KnownPlacesGiveWayByAccountToAnotherAccountHoldingTwoFewer) {
  Startups startups(0, 100, 3, kAtOnce);
  auto known_as = [](const std::string& account) {
    Startups::Newcomer newcomer{};
    newcomer.known = true;
    newcomer.account = account;
    return newcomer;
  };
  Connection alice_socket, own[3], mallory_socket, bob_socket;
  auto alice = startups.admit(alice_socket.socket(), "10.0.0.9", false, nullptr, known_as("alice"));
  std::vector<Place> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(startups.admit(own[i].socket(), "10.0.1." + std::to_string(i), false, nullptr,
                                  known_as("mallory")));
  ASSERT_TRUE(alice && held[0] && held[1]);
  Startups::Refusal refusal = Startups::Refusal::none;
  EXPECT_FALSE(startups.admit(mallory_socket.socket(), "10.0.1.7", false, nullptr,
                              known_as("mallory"), &refusal))
      << "neither its own places nor an account holding fewer give way";
  EXPECT_EQ(refusal, Startups::Refusal::no_room);
  bool pushed_out = false;
  auto bob = startups.admit(bob_socket.socket(), "10.0.2.1", false, &pushed_out, known_as("bob"));
  EXPECT_TRUE(bob);
  EXPECT_TRUE(pushed_out);
  EXPECT_TRUE(own[0].shut_down() || own[1].shut_down()) << "the account holding two gave one";
  EXPECT_FALSE(alice_socket.shut_down());
}

// One account holds its share of the places as known at most: beyond it,
// its newcomer has no precedence over strangers, while a returning user of
// another account keeps it.
TEST(Startups, AnAccountBeyondItsShareOfThePlacesHasNoPrecedence) {
  constexpr int kFull = 16;
  Startups startups(0, 100, kFull, kNever);
  auto known_as = [](const std::string& account) {
    Startups::Newcomer newcomer{};
    newcomer.known = true;
    newcomer.account = account;
    return newcomer;
  };
  Connection own[3], strangers[kFull], alice_socket;
  std::vector<Place> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(startups.admit(own[i].socket(), "10.0.1." + std::to_string(i), false, nullptr,
                                  known_as("mallory")));
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_EQ(startups.known_room("mallory", "10.0.1.2"), 0);
  EXPECT_EQ(startups.known_room("alice", "10.0.2.1"), 2);
  for (int i = 0; startups.count() < kFull; ++i) {
    held.push_back(startups.admit(strangers[i].socket(), "10.0.0." + std::to_string(i), false));
    ASSERT_TRUE(held.back());
    held.back()->answered();
  }
  Startups::Refusal refusal = Startups::Refusal::none;
  EXPECT_FALSE(
      startups.admit(own[2].socket(), "10.0.1.2", false, nullptr, known_as("mallory"), &refusal))
      << "no stranger's place for it";
  EXPECT_EQ(refusal, Startups::Refusal::no_room);
  bool pushed_out = false;
  EXPECT_TRUE(
      startups.admit(alice_socket.socket(), "10.0.2.1", false, &pushed_out, known_as("alice")));
  EXPECT_TRUE(pushed_out) << "a returning user takes the latest stranger's place";
  EXPECT_TRUE(strangers[kFull - 3].shut_down());
}

// Before its logon a connection shows its address, not its user: a
// neighbour behind a returning user's address (a shared NAT) holding
// connections there spends that address's own limit, never the account's
// share, so the user's next connection from there keeps her precedence.
// The share bounds what the account holds at its other addresses.
TEST(Startups, ANeighboursConnectionsAtAUsersAddressLeaveHerPrecedenceThere) {
  constexpr int kFull = 16;  // a share of two known places
  auto known_as = [](const std::string& account) {
    Startups::Newcomer newcomer{};
    newcomer.known = true;
    newcomer.account = account;
    return newcomer;
  };
  struct Case {
    const char* what;
    const char* address;  // the returning user's newcomer
    bool precedence;
  } cases[] = {
      {"from the address the neighbour's connections hold", "10.0.1.1", true},
      {"from another of her addresses, beyond her share there", "10.0.1.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Startups startups(0, 100, kFull, kNever);
    Connection neighbour[4], strangers[kFull], alice_socket;
    std::vector<Place> held;
    // The neighbour's connections come from alice's address, known by her logon.
    for (auto& connection : neighbour) {
      held.push_back(
          startups.admit(connection.socket(), "10.0.1.1", false, nullptr, known_as("alice")));
      ASSERT_TRUE(held.back());
    }
    for (int i = 0; startups.count() < kFull; ++i) {
      held.push_back(startups.admit(strangers[i].socket(), "10.0.0." + std::to_string(i), false));
      ASSERT_TRUE(held.back());
      held.back()->answered();
    }
    EXPECT_EQ(startups.known_room("alice", "10.0.1.1"), 2) << "its own address spends none";
    EXPECT_EQ(startups.known_room("alice", "10.0.1.2"), -2);
    bool pushed_out = false;
    Startups::Refusal refusal = Startups::Refusal::none;
    auto alice = startups.admit(alice_socket.socket(), c.address, false, &pushed_out,
                                known_as("alice"), &refusal);
    EXPECT_EQ(alice != nullptr, c.precedence);
    EXPECT_EQ(pushed_out, c.precedence) << "a known newcomer takes the latest stranger's place";
    EXPECT_EQ(strangers[kFull - 5].shut_down(), c.precedence);
    if (!c.precedence) EXPECT_EQ(refusal, Startups::Refusal::no_room);
    for (auto& connection : neighbour) EXPECT_FALSE(connection.shut_down());
  }
}

// The first step, a connect line, comes with the connection: a connection
// that has not made it gives way within a tenth of a second (twice the
// path's round trip), where one that made a step keeps its place for a
// quarter of a second at least, its peer's own part of the next step.
TEST(Startups, AConnectionWithoutItsFirstStepGivesWaySoonerThanOneThatMadeIt) {
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "made a step" : "made none");
    Startups startups(1, 100, 1);
    auto peer = arrive(startups, "10.0.0.1");
    ASSERT_TRUE(peer->place);
    if (stepped) peer->place->answered();
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(Startups::kFirstStepGrace + std::chrono::milliseconds(50));
    const bool admitted = static_cast<bool>(arrive(startups, "10.0.0.2")->place);
    // A stepped peer is judged only when the look fell inside its quarter
    // second: a loaded machine may stall this thread past it meanwhile.
    if (stepped && std::chrono::steady_clock::now() - since >= Startups::kMinSilence) continue;
    EXPECT_EQ(admitted, !stepped);
    EXPECT_EQ(peer->connection.shut_down(), !stepped);
  }
}

// Nobody gives a place up for a newcomer that would have been admitted
// anyway: below `full`, a newcomer from an address without a place.
TEST(Startups, BelowFullANewcomerWithoutAPlacePushesNobodyOut) {
  Startups startups(1, 100, 3, kAtOnce);
  auto first = arrive(startups, "10.0.0.1");
  auto second = arrive(startups, "10.0.0.2");
  ASSERT_TRUE(first->place && second->place);
  EXPECT_FALSE(first->connection.shut_down());
  auto third = arrive(startups, "10.0.0.3");
  ASSERT_TRUE(third->place);
  EXPECT_FALSE(first->connection.shut_down());
  EXPECT_FALSE(second->connection.shut_down());
  // At full the next one takes a silent place.
  auto fourth = arrive(startups, "10.0.0.4");
  ASSERT_TRUE(fourth->place);
  EXPECT_TRUE(first->connection.shut_down() || second->connection.shut_down() ||
              third->connection.shut_down());
}

TEST(Startups, EarlyRefusalsSpareAddressesWithoutAPlace) {
  // rate 100: from start on, an address that holds a place is refused.
  Startups startups(1, 100, 3, kNever);
  auto first = arrive(startups, "10.0.0.1");
  ASSERT_TRUE(first->place);
  EXPECT_FALSE(arrive(startups, "10.0.0.1")->place) << "its address holds a place";
  auto other = arrive(startups, "10.0.0.2");
  EXPECT_TRUE(other->place) << "an address without a place is refused only at full";
  auto third = arrive(startups, "10.0.0.3");
  EXPECT_TRUE(third->place);
  EXPECT_FALSE(arrive(startups, "10.0.0.4")->place) << "full, and nobody silent";

  // A place given back is no longer counted and never taken away.
  third->place->leave();
  EXPECT_TRUE(third->place->left());
  EXPECT_EQ(startups.count(), 2);
  EXPECT_TRUE(arrive(startups, "10.0.0.4")->place);
}

TEST(Startups, OnlySilentUdpSessionsGiveWayForANewUdpSession) {
  Startups startups(2, 100, 10, kAtOnce);
  Connection tcp, udp;
  auto tcp_place = startups.admit(tcp.socket(), "10.0.0.1", false);
  EXPECT_FALSE(startups.push_out_udp(false)) << "no pressure below start";
  auto udp_place = startups.admit(udp.socket(), "10.0.0.2", true);
  ASSERT_TRUE(tcp_place && udp_place);
  EXPECT_TRUE(startups.push_out_udp(false));
  EXPECT_FALSE(startups.push_out_udp(false)) << "below start again, and no UDP session left";
  EXPECT_TRUE(udp.shut_down());
  EXPECT_FALSE(tcp.shut_down());
  EXPECT_FALSE(udp_place->left()) << "pushed out, not given back";
  EXPECT_FALSE(udp_place->made_room()) << "silent: it gave way for its silence";
}

// With every UDP session taken and none silent, a known newcomer (a returning
// user, a transfer's data channel) takes the latest stranger's UDP session
// before its logon, even one whose password is being checked; a stranger
// takes none, and no known or TCP place goes.
TEST(Startups, AKnownUdpNewcomerTakesTheLatestStrangersUdpSessionWhenNoneIsSilent) {
  Startups startups(2, 100, 10, kNever);
  Connection tcp, returning, first, latest;
  // A TCP stranger, a known UDP peer, then two UDP strangers in their password check.
  std::vector<Place> places;
  for (auto [connection, udp, known] : {std::tuple{&tcp, false, false}, {&returning, true, true},
                                        {&first, true, false}, {&latest, true, false}}) {
    places.push_back(startups.admit(connection->socket(),
                                    "10.0.0." + std::to_string(places.size() + 1), udp, nullptr,
                                    Startups::Newcomer{known, false, ""}));
    ASSERT_TRUE(places.back());
    if (udp && !known) places.back()->set_busy(true);
  }
  EXPECT_EQ(startups.udp_strangers(), 2);
  EXPECT_FALSE(startups.push_out_udp(false)) << "nobody silent gives way to a stranger";
  EXPECT_TRUE(startups.push_out_udp(true));
  EXPECT_TRUE(latest.shut_down());
  EXPECT_TRUE(places[3]->made_room()) << "pushed out while not silent: no fault of its own";
  EXPECT_FALSE(first.shut_down());
  EXPECT_TRUE(startups.push_out_udp(true));
  EXPECT_TRUE(first.shut_down());
  EXPECT_EQ(startups.udp_strangers(), 0);
  EXPECT_FALSE(startups.push_out_udp(true)) << "a known UDP place and a TCP one stay";
  EXPECT_FALSE(returning.shut_down());
  EXPECT_FALSE(tcp.shut_down());
}

// Connections come, are pushed out and go from many threads at once; in the
// end every place is given back.
TEST(Startups, PlacesComeAndGoFromManyThreads) {
  Startups startups(4, 50, 8, kAtOnce);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Connection connection;
        auto place =
            startups.admit(connection.socket(), "10.0." + std::to_string(t % 3) + ".1", t % 2);
        if (!place) continue;
        ++admitted;
        place->heard();
        place->set_busy(i % 3 == 0);
        place->set_busy(false);
        place->leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(admitted, 0);
  EXPECT_EQ(startups.count(), 0);
}

}  // namespace
}  // namespace brevanto::test
